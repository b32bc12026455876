// SPDX-License-Identifier: Apache-2.0
#include "at_start.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../src/confinement.h"

#include "dry_run_summary.h"
#include "handed_over.h"
#include "library_checks.h"
#include "own_descriptors.h"
#include "record.h"
#include "rules.h"

namespace {

// What one access outside the machine's given paths gave: "ok", or the
// error's name. A confined machine gets EACCES for each.
const char *outcome(int error) { return error == 0 ? "ok" : strerrorname_np(error); }

int open_error(const char *path, int flags)
{
    const int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

int execute_error(const char *path)
{
    char *const argv[] = {const_cast<char *>(path), nullptr};
    char *const envp[] = {nullptr};
    // The child holds no descriptor of the machine's: a socket it held, the
    // launcher's hold on its vsock path among them, would outlive a machine
    // killed meanwhile.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return errno;
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = -1;
    const int error = posix_spawn(&child, path, &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return error;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

// The Landlock ABI the launcher confined the machine with: what the kernel
// offers, up to what the launcher knows, where an access outside was refused.
int confinement_abi(bool refused)
{
    if (!refused)
        return 0;
    const long offered = syscall(444, nullptr, 0, 1U);  // landlock_create_ruleset(VERSION)
    if (offered <= 0)
        return 0;
    return offered < LANDLOCK_ABI_KNOWN ? static_cast<int>(offered) : LANDLOCK_ABI_KNOWN;
}

// What a machine started now would inherit from this process, as the
// at-start lines.
void describe_inherited_state(text_buffer &out)
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        out.appendf("at-start rlimit_nofile=%" PRIu64 ":%" PRIu64 "\n", static_cast<uint64_t>(limit.rlim_cur),
                    static_cast<uint64_t>(limit.rlim_max));
    int signal_number = 0;
    prctl(PR_GET_PDEATHSIG, &signal_number);
    out.appendf("at-start pdeathsig=%d\n", signal_number);

    // The signals blocked: a machine inherits its mask, and a blocked SIGTERM never stops it.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    out.append("at-start blocked_signals=");
    bool first = true;
    for (int number = 1; number < NSIG; ++number) {
        if (sigismember(&blocked, number) != 1)
            continue;
        out.appendf(first ? "%d" : ",%d", number);
        first = false;
    }
    out.append("\n");

    out.append("at-start fds=");
    append_machine_descriptors(out);
    out.append("\n");

    // A host file outside the machine's paths read and written, a program executed.
    const int read_error = open_error("/dev/null", O_RDONLY);
    const int write_error = open_error("/dev/null", O_WRONLY);
    const int execute = execute_error("/bin/true");
    out.appendf("at-start landlock_abi=%d\n", confinement_abi(read_error == EACCES || write_error == EACCES ||
                                                                execute == EACCES));
    out.appendf("at-start outside=read:%s,write:%s,execute:%s\n", outcome(read_error), outcome(write_error),
                outcome(execute));

    text_buffer changed;
    append_changed_regions(changed);
    if (changed.length == 0)
        out.append("at-start handed_over=unchanged\n");
    else
        out.appendf("at-start handed_over=changed: %s\n", changed.data);
    changed.release();
}

}  // namespace

int32_t record_start(uint32_t ctx_id)
{
    const start_action action = configured_start();
    int32_t value = action.value;
    // Found out before the start call's line is written: a test that waits
    // for that line finds the machine past its probes, their child gone.
    text_buffer inherited;
    describe_inherited_state(inherited);
    {
        call_record call("krun_start_enter");
        call.unsigned_argument("ctx_id", ctx_id);
        if (action.behaviour == start_behaviour::returns) {
            value = result_for(call.function(), call.occurrence(), value);
            call.finish(value);
        } else if (action.behaviour == start_behaviour::exits) {
            char ending[32];
            snprintf(ending, sizeof ending, " exits %" PRId32, value);
            call.finish_with(ending);
        } else {
            call.finish_with(" blocks");
        }
    }
    write_record_line(inherited.data, inherited.length);
    inherited.release();

    if (is_dry_run())
        print_dry_run_summary();
    // A machine that runs binds its vsock socket; one whose start fails does not.
    if (action.behaviour != start_behaviour::returns)
        bind_vsock_listener();
    if (action.behaviour == start_behaviour::exits)
        _exit(value);
    if (action.behaviour == start_behaviour::blocks)
        for (;;)
            pause();
    return value;
}

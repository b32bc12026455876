// SPDX-License-Identifier: Apache-2.0
#include "at_start.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "dry_run_summary.h"
#include "handed_over.h"
#include "library_checks.h"
#include "record.h"
#include "rules.h"

namespace {

// The open descriptors, ascending, without the one that lists them.
void append_open_descriptors(text_buffer &out)
{
    DIR *directory = opendir("/proc/self/fd");
    if (directory == nullptr)
        return;
    // Descriptors beyond this many are left out of the line without a mark.
    constexpr size_t MAX_LISTED = 1024;
    int fds[MAX_LISTED];
    size_t fd_count = 0;
    for (dirent *entry = readdir(directory); entry != nullptr; entry = readdir(directory)) {
        // Skips "." and "..", which strtol would turn into descriptor 0.
        if (entry->d_name[0] == '.')
            continue;
        const int fd = static_cast<int>(strtol(entry->d_name, nullptr, 10));
        if (fd != dirfd(directory) && fd_count < MAX_LISTED)
            fds[fd_count++] = fd;
    }
    closedir(directory);
    // readdir promises no order, so the numbers are sorted to make records comparable. The
    // subtraction cannot overflow, as descriptors are not negative.
    qsort(fds, fd_count, sizeof fds[0], [](const void *left, const void *right) {
        return *static_cast<const int *>(left) - *static_cast<const int *>(right);
    });
    for (size_t i = 0; i < fd_count; ++i)
        out.appendf(i == 0 ? "%d" : ",%d", fds[i]);
}

// What a machine started now would inherit from this process.
void record_inherited_state()
{
    text_buffer out;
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
    // With a null new set the mask is only read, and SIG_BLOCK has no effect.
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    out.append("at-start blocked_signals=");
    bool first = true;
    for (int number = 1; number < NSIG; ++number) {
        // sigismember gives -1 for a number it does not accept; comparing with 1 skips those along
        // with the unblocked ones.
        if (sigismember(&blocked, number) != 1)
            continue;
        out.appendf(first ? "%d" : ",%d", number);
        first = false;
    }
    out.append("\n");

    out.append("at-start fds=");
    append_open_descriptors(out);
    out.append("\n");

    text_buffer changed;
    // Hashes the remembered memory again at the last moment before the start takes effect, so a
    // change made after any earlier call shows up.
    append_changed_regions(changed);
    if (changed.length == 0)
        out.append("at-start handed_over=unchanged\n");
    else
        out.appendf("at-start handed_over=changed: %s\n", changed.data);
    // The at-start lines are gathered in one buffer and handed over in a single call.
    write_record_line(out.data, out.length);
    out.release();
    changed.release();
}

}  // namespace

// Keeps a fixed order: the call's own record, the inherited state, the summary, the socket, then
// the configured ending. The endings come last because exiting or blocking leaves no later chance
// to record anything.
int32_t record_start(uint32_t ctx_id)
{
    const start_action action = configured_start();
    // Holds the result for "returns" and the exit status for "exits"; a rule can replace it only
    // in the first case.
    int32_t value = action.value;
    {
        // The inner scope ends the call's record object before the at-start lines are written.
        call_record call("krun_start_enter");
        call.unsigned_argument("ctx_id", ctx_id);
        if (action.behaviour == start_behaviour::returns) {
            value = result_for(call.function(), call.occurrence(), value);
            call.finish(value);
        } else if (action.behaviour == start_behaviour::exits) {
            // The longest text, " exits -2147483648", takes 18 characters and the null, so 32 are
            // enough.
            char ending[32];
            snprintf(ending, sizeof ending, " exits %" PRId32, value);
            call.finish_with(ending);
        } else {
            call.finish_with(" blocks");
        }
    }
    record_inherited_state();

    if (is_dry_run())
        print_dry_run_summary();
    // A machine that runs binds its vsock socket; one whose start fails does not.
    if (action.behaviour != start_behaviour::returns)
        bind_vsock_listener();
    // _exit runs no exit handlers and flushes no stdio buffers.
    if (action.behaviour == start_behaviour::exits)
        _exit(value);
    // pause returns after every handled signal, so the loop goes back to waiting; only a signal
    // that ends the process gets out.
    if (action.behaviour == start_behaviour::blocks)
        for (;;)
            pause();
    return value;
}

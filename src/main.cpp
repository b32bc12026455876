// SPDX-License-Identifier: Apache-2.0
// velnor-krun: boots one libkrun machine and runs one program inside it.
//
// The run goes through its phases in a fixed order and never back: guard
// against the parent's death, unblock every signal, make sure the standard
// descriptors exist, raise the open-file limit, check the argument count,
// parse, hold the root, check what the guest would make of it, choose how
// EXEC reaches the guest, assemble the machine, start it.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "failure.h"
#include "guest_checks.h"
#include "guest_config.h"
#include "help.h"
#include "host_paths.h"
#include "launch_options.h"
#include "machine.h"
#include "status_channel.h"

namespace {

// From here on the kernel kills the launcher when its parent ends. A parent
// that ended before prctl took effect shows as a changed parent id. Without
// the signal a machine could outlive its supervisor: then it does not start.
void arm_parent_death_guard()
{
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        report_failure("prctl(PR_SET_PDEATHSIG)", -errno);
    if (getppid() != parent)
        _exit(EXIT_PARENT_GONE);
}

// A supervisor that blocks signals in its threads (the signalfd way) hands
// its mask on through fork and exec: a blocked SIGTERM would never stop the
// machine. What it ignores stays ignored, as it chose.
void unblock_every_signal()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A descriptor 0, 1 or 2 left closed by the caller would be taken by the next
// file opened (a host file, or one of the library's), and a started machine's
// console would then read or write it. Each missing one is opened on the null
// device, in ascending order, so the open takes exactly that number.
void open_missing_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) < 0)
            fail_null_device(errno);
    }
}

// A machine may hold many host files open; give it the whole hard limit.
void raise_open_file_limit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    arm_parent_death_guard();
    unblock_every_signal();
    open_missing_standard_descriptors();
    raise_open_file_limit();

    if (argc < 2) {
        write_usage_line();
        return EXIT_USAGE;
    }
    if (asks_for_help_or_version(argc, argv))
        return write_help_or_version(argv[1]);

    // A scan that stops after --status-fd has been read reports there too.
    launch_options options;
    const bool parsed = parse_launch_options(argc, argv, options);
    set_status_fd(options.status_fd);
    if (!parsed)
        return end_with_usage();
    // Held before anything looks inside it, and from then on only through
    // the descriptor; a root that cannot be held is refused at its check.
    hold_root(options.root_dir);
    if (!check_for_the_guest(options))
        return end_with_usage();
    // Decided once, from what the kernel's line carries and what the held
    // root holds.
    const exec_handover handover = choose_exec_handover(options);
    if (!check_config_file_inject(options, handover))
        return end_with_usage();

    assemble_and_start(options, handover);
}

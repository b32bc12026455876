// velnor-krun: boots one libkrun machine and runs one program inside it.
//
// The run goes through its phases in a fixed order and never back: guard
// against the parent's death, raise the open-file limit, check the argument
// count, parse, assemble the machine, start it.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "exit_status.h"
#include "launch_options.h"
#include "machine.h"

void report_failure(const char *label, int32_t code)
{
    fprintf(stderr, "velnor-krun: %s failed: %d\n", label, code);
    exit(EXIT_LAUNCH_FAILURE);
}

namespace {

// From here on the kernel kills the launcher when its parent ends. A parent
// that ended before prctl took effect shows as a changed parent id.
void arm_parent_death_guard()
{
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(EXIT_PARENT_GONE);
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
    raise_open_file_limit();

    if (argc < 2) {
        write_usage_line();
        return EXIT_USAGE;
    }

    launch_options options;
    if (!parse_launch_options(argc, argv, options))
        return EXIT_USAGE;

    return assemble_and_start(options, argv);
}

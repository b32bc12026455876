// SPDX-License-Identifier: Apache-2.0
#include "failure.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

#include "status_channel.h"
#include "stderr_line.h"

// Puts a failed run's line on stderr, repeats it on the status channel and ends with the matching
// exit status. The reports take their text from last_line(), so the stderr line has to be written
// before them.
void write_usage_line()
{
    std::string_view usage = USAGE_LINE;
    // USAGE_LINE ends in a newline, which the other lines written here leave out.
    usage.remove_suffix(1);
    stderr_line().text(usage).write();
}

int end_with_usage()
{
    report_status_failure(failure_kind::usage, EXIT_USAGE, last_line());
    return EXIT_USAGE;
}

void exit_with_usage() { exit(end_with_usage()); }

void exit_with_launch_failure(failure_kind kind)
{
    report_status_failure(kind, EXIT_LAUNCH_FAILURE, last_line());
    exit(EXIT_LAUNCH_FAILURE);
}

void exit_with_missing_library(const char *entry_point)
{
    report_status_missing_library(last_line(), entry_point);
    exit(EXIT_LAUNCH_FAILURE);
}

void report_failure(const char *label, int32_t code)
{
    stderr_line().text("velnor-krun: ").text(label).text(" failed: ").signed_number(code).write();
    // Label and code also go as separate values, beside the line that already holds them.
    report_status_failure(failure_kind::library, EXIT_LAUNCH_FAILURE, last_line(), label, code);
    exit(EXIT_LAUNCH_FAILURE);
}

void fail_out_of_memory()
{
    stderr_line().text("velnor-krun: out of memory").write();
    exit_with_launch_failure(failure_kind::memory);
}

void fail_null_device(int error)
{
    // With descriptor 2 itself missing there is nowhere to say why.
    if (fcntl(2, F_GETFD) != -1)
        stderr_line().text("velnor-krun: /dev/null: ").text(strerror(error)).write();
    // Exits directly: this end sends no report on the status channel.
    exit(EXIT_LAUNCH_FAILURE);
}

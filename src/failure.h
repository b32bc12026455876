// SPDX-License-Identifier: Apache-2.0
// How a run of velnor-krun ends when the machine does not start: its
// status, and the one line that each such end writes on stderr (which the
// status channel then repeats).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exit_status.h"
#include "stderr_line.h"


// The usage line, written whole and unformatted.
inline constexpr char USAGE_LINE[] =
    "usage: velnor-krun --root DIR --vsock-port N --vsock-sock PATH [--share TAG=DIR]... "
    "[--env K=V]... -- EXEC [ARG]...\n";

void write_usage_line();

// A usage fault's line has been written: reports it on the status channel
// and gives EXIT_USAGE.
int end_with_usage();

// The same, during assembly: exits with EXIT_USAGE.
[[noreturn]] void exit_with_usage();

// A launch failure's line has been written: reports it on the status
// channel as of its kind and exits with EXIT_LAUNCH_FAILURE.
[[noreturn]] void exit_with_launch_failure(failure_kind kind);

// The library's line has been written: reports it on the status channel as
// of kind library, with the entry point that is missing (none where the
// library itself is), and exits with EXIT_LAUNCH_FAILURE.
[[noreturn]] void exit_with_missing_library(const char *entry_point);

// Writes "velnor-krun: LABEL failed: CODE" and exits with EXIT_LAUNCH_FAILURE.
// The only way a refused libkrun call is reported.
[[noreturn]] void report_failure(const char *label, int32_t code);

// Every configuring libkrun call succeeds with 0; anything else ends the run.
inline void require_success(const char *label, int32_t result)
{
    if (result != 0)
        report_failure(label, result);
}

// No memory to copy a spec: "velnor-krun: out of memory", EXIT_LAUNCH_FAILURE.
[[noreturn]] void fail_out_of_memory();

// A missing standard descriptor could not be opened on the null device.
[[noreturn]] void fail_null_device(int error);

// SPDX-License-Identifier: Apache-2.0
// How a run of velnor-krun ends when the machine does not start: its
// status, and the one line that each such end writes on stderr (which the
// status channel then repeats).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "status_channel.h"

inline constexpr int EXIT_USAGE = 2;             // malformed command line or spec
inline constexpr int EXIT_LAUNCH_FAILURE = 125;  // refused call, start returned, host file, no memory
inline constexpr int EXIT_PARENT_GONE = 137;     // parent ended while the guard was armed

// The usage line, written whole and unformatted.
inline constexpr char USAGE_LINE[] =
    "usage: velnor-krun --root DIR --vsock-port N --vsock-sock PATH [--share TAG=DIR]... "
    "[--env K=V]... -- EXEC [ARG]...\n";

// One diagnostic line, put together piece by piece and written whole with
// one write (continued only after a short one): a reader never sees half a
// line, and launchers that share a pipe never mix their lines. Text taken
// from outside the launcher (the command line, a host file name) goes in
// through echoed(), so that no byte of it can break the line or drive the
// reader's terminal. The line is also kept, without its newline, for the
// status channel. One line is built at a time.
struct line_block;

class stderr_line {
public:
    stderr_line();
    stderr_line(const stderr_line &) = delete;
    stderr_line &operator=(const stderr_line &) = delete;

    stderr_line &text(std::string_view fixed);
    stderr_line &echoed(std::string_view outside);
    stderr_line &number(uint64_t value);
    stderr_line &signed_number(int64_t value);
    // Ends the line with a newline and writes it.
    void write();

private:
    void put(char byte);

    line_block *block_;  // the one block every line is built in
};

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

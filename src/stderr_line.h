// SPDX-License-Identifier: Apache-2.0
// The launcher's own line on stderr: the one line that a run which does not
// start the machine writes, which the status channel then repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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

// The last line written, without its newline: the status channel's message.
std::string_view last_line();

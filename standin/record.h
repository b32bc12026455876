// SPDX-License-Identifier: Apache-2.0
// The record: one line per call, "NAME(ARG=VALUE, ...) = RESULT", appended to
// the file named by KRUN_RECORDER_FILE under the header "krun-recorder 3",
// each run's lines under its line "run N pid P".
#pragma once

#include <cstddef>
#include <cstdint>

#include "text_buffer.h"

// Appends a whole line (or several) to the record and to the lines kept for
// the dry-run summary.
void write_record_line(const char *line, size_t length);

// Every line recorded so far, and the number of calls among them.
const text_buffer &recorded_lines();
unsigned recorded_call_count();

// One call being recorded: its arguments are appended in order, then its
// result ends the line. Texts, lists, MACs and buffers are remembered as
// handed over, to be compared when the machine starts.
class call_record {
public:
    explicit call_record(const char *name);
    call_record(const call_record &) = delete;
    call_record &operator=(const call_record &) = delete;
    ~call_record();

    [[nodiscard]] const char *function() const { return function_; }
    [[nodiscard]] unsigned occurrence() const { return occurrence_; }

    void unsigned_argument(const char *name, uint64_t value);
    void signed_argument(const char *name, int64_t value);
    void octal_argument(const char *name, uint32_t value);
    void bool_argument(const char *name, bool value);
    void text_argument(const char *name, const char *text);
    // A text that names a directory; where it is a launcher's held
    // descriptor (/proc/self/fd/N/), followed by held="DIR", the directory
    // the descriptor holds now, or held=NULL where it holds none.
    void directory_argument(const char *name, const char *path);
    void list_argument(const char *name, const char *const *list);
    void mac_argument(const char *name, const uint8_t *mac);
    // Up to 256 bytes quoted, longer ones as their hash; all of them quoted
    // when whole is set.
    void data_argument(const char *name, const uint8_t *data, size_t length, bool whole = false);

    // Ends the line with " = RESULT" and writes it; returns the result.
    int32_t finish(int32_t result);
    // The same with the result a KRUN_RECORDER_FAIL rule gives this call, or
    // else the real library's (0, or the code of one of its refusals).
    int32_t finish_as_configured(int32_t library_result = 0);
    // Ends the line with the text given (" exits 3", " blocks") and writes it.
    void finish_with(const char *ending);

private:
    void name_argument(const char *name);
    void remember(const void *address, size_t length, const char *argument, const char *suffix = "");

    text_buffer line_;
    const char *function_;
    unsigned occurrence_;
    bool first_argument_ = true;
};

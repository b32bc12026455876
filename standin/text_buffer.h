// SPDX-License-Identifier: Apache-2.0
// A growable text, and what the stand-in does when memory runs out.
#pragma once

#include <cstddef>

// Writes "krun-recorder: out of memory" and aborts: a test tool that cannot
// record must not go on as if it had.
[[noreturn]] void fail_out_of_memory();

// Memory for count elements of size bytes, or the process ends.
void *reallocate_or_fail(void *block, size_t count, size_t size);

struct text_buffer {
    char *data = nullptr;  // NUL-terminated once anything is appended
    size_t length = 0;
    size_t capacity = 0;

    void append(const char *bytes, size_t count);
    void append(const char *text);
    // printf-style, as the record's lines are made of C types.
    __attribute__((format(printf, 2, 3))) void appendf(const char *format, ...);  // NOLINT(cert-dcl50-cpp)
    void release();

private:
    void reserve(size_t extra);
};

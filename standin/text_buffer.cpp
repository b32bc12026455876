// SPDX-License-Identifier: Apache-2.0
#include "text_buffer.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Grows one block of text by doubling and ends the process with a fixed line when memory cannot be
// had, so no caller handles a failed allocation. Each append first has reserve make room for the
// new bytes and a closing NUL, then writes and moves length forward; release returns the buffer to
// its empty state.
void fail_out_of_memory()
{
    // Written without stdio, which may itself need memory.
    constexpr char LINE[] = "krun-recorder: out of memory\n";
    (void)!write(2, LINE, sizeof LINE - 1);
    abort();
}

void *reallocate_or_fail(void *block, size_t count, size_t size)
{
    // Tested by division, since count * size could wrap round unnoticed and give a block that is
    // too small.
    if (size != 0 && count > static_cast<size_t>(-1) / size)
        fail_out_of_memory();
    void *grown = realloc(block, count * size);
    if (grown == nullptr)
        fail_out_of_memory();
    return grown;
}

void text_buffer::reserve(size_t extra)
{
    if (length + extra + 1 <= capacity)
        return;
    size_t wanted = capacity == 0 ? 256 : capacity;
    // With 250 bytes held and 600 coming, wanted goes 256, 512, 1024: the first to hold 851.
    while (wanted < length + extra + 1)
        wanted *= 2;
    data = static_cast<char *>(reallocate_or_fail(data, wanted, 1));
    capacity = wanted;
}

void text_buffer::append(const char *bytes, size_t count)
{
    reserve(count);
    memcpy(data + length, bytes, count);
    length += count;
    data[length] = '\0';
}

void text_buffer::append(const char *text) { append(text, strlen(text)); }

void text_buffer::appendf(const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
    va_list arguments;
    va_start(arguments, format);
    // The analyzer loses track of va_start in a member function.
    const int needed = vsnprintf(nullptr, 0, format, arguments);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(arguments);
    if (needed < 0)
        abort();
    reserve(static_cast<size_t>(needed));
    // The measuring pass has used the argument list up, so it is started afresh.
    va_start(arguments, format);
    vsnprintf(data + length, static_cast<size_t>(needed) + 1, format, arguments);
    va_end(arguments);
    length += static_cast<size_t>(needed);
}

void text_buffer::release()
{
    free(data);
    *this = text_buffer{};
}

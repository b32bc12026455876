// SPDX-License-Identifier: Apache-2.0
#include "failure.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

stderr_line &stderr_line::text(std::string_view fixed)
{
    for (const char byte : fixed)
        put(byte);
    return *this;
}

stderr_line &stderr_line::echoed(std::string_view outside)
{
    constexpr char HEX_DIGITS[] = "0123456789abcdef";
    for (const char byte : outside) {
        const auto value = static_cast<unsigned char>(byte);
        if (value < 0x20 || value == 0x7f) {
            put('\\');
            put('x');
            put(HEX_DIGITS[value >> 4]);
            put(HEX_DIGITS[value & 0xf]);
        } else {
            put(byte);
        }
    }
    return *this;
}

stderr_line &stderr_line::number(uint64_t value)
{
    std::array<char, 20> digits{};
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        put(digits[--count]);
    return *this;
}

void stderr_line::write()
{
    put('\n');
    flush();
}

void stderr_line::put(char byte)
{
    if (used_ == buffer_.size())
        flush();
    buffer_[used_++] = byte;
}

void stderr_line::flush()
{
    fwrite(buffer_.data(), 1, used_, stderr);
    used_ = 0;
}

void write_usage_line() { fwrite(USAGE_LINE, 1, sizeof USAGE_LINE - 1, stderr); }

void report_failure(const char *label, int32_t code)
{
    fprintf(stderr, "velnor-krun: %s failed: %d\n", label, code);
    exit(EXIT_LAUNCH_FAILURE);
}

void fail_host_file(const char *host_name, int error)
{
    stderr_line line;
    if (*host_name != '\0')
        line.echoed(host_name).text(": ");
    line.text(strerror(error)).write();
    exit(EXIT_LAUNCH_FAILURE);
}

void fail_out_of_memory()
{
    stderr_line().text("velnor-krun: out of memory").write();
    exit(EXIT_LAUNCH_FAILURE);
}

void fail_null_device(int error)
{
    // With descriptor 2 itself missing there is nowhere to say why.
    if (fcntl(2, F_GETFD) != -1)
        stderr_line().text("velnor-krun: /dev/null: ").text(strerror(error)).write();
    exit(EXIT_LAUNCH_FAILURE);
}

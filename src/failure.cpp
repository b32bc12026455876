// SPDX-License-Identifier: Apache-2.0
#include "failure.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "status_channel.h"
#include "write_whole.h"

namespace {

constexpr size_t FIRST_BLOCK_SIZE = 4096;
std::array<char, FIRST_BLOCK_SIZE> first_block;

}  // namespace

// The line being built, and once written the last line, newline included:
// one block that grows with the line and is never released.
struct line_block {
    char *data = first_block.data();
    size_t capacity = FIRST_BLOCK_SIZE;
    size_t length = 0;
    bool on_the_heap = false;

    // Room for one byte more. Without memory the line so far is written at
    // once and the rest follows it in further writes: cut into parts, not lost.
    void make_room_for_a_byte()
    {
        if (length < capacity)
            return;
        const size_t grown_capacity = std::max(capacity * 2, FIRST_BLOCK_SIZE);
        char *grown = nullptr;
        if (on_the_heap) {
            grown = static_cast<char *>(realloc(data, grown_capacity));
        } else {
            grown = static_cast<char *>(malloc(grown_capacity));
            if (grown != nullptr)
                memcpy(grown, first_block.data(), length);
        }
        if (grown == nullptr) {
            write_whole(2, data, length);
            length = 0;
            return;
        }
        data = grown;
        capacity = grown_capacity;
        on_the_heap = true;
    }
};

namespace {

line_block the_line_block;

std::string_view kept_line()
{
    std::string_view kept(the_line_block.data, the_line_block.length);
    if (!kept.empty() && kept.back() == '\n')
        kept.remove_suffix(1);
    return kept;
}

// Line separators beyond the control bytes, as UTF-8: U+0085, U+2028 and
// U+2029 end a line for some readers (Python's str.splitlines(), for one).
size_t line_separator_length(std::string_view text, size_t at)
{
    const std::string_view rest(text.data() + at, text.size() - at);
    if (rest.starts_with("\xc2\x85"))
        return 2;
    if (rest.starts_with("\xe2\x80\xa8") || rest.starts_with("\xe2\x80\xa9"))
        return 3;
    return 0;
}

}  // namespace

stderr_line::stderr_line() : block_(&the_line_block) { block_->length = 0; }

stderr_line &stderr_line::text(std::string_view fixed)
{
    for (const char byte : fixed)
        put(byte);
    return *this;
}

stderr_line &stderr_line::echoed(std::string_view outside)
{
    constexpr char HEX_DIGITS[] = "0123456789abcdef";
    size_t escaped_run = 0;
    for (size_t at = 0; at < outside.size(); ++at) {
        const auto value = static_cast<unsigned char>(outside[at]);
        if (escaped_run == 0)
            escaped_run = line_separator_length(outside, at);
        if (value < 0x20 || value == 0x7f || escaped_run > 0) {
            put('\\');
            put('x');
            put(HEX_DIGITS[value >> 4]);
            put(HEX_DIGITS[value & 0xf]);
        } else {
            put(outside[at]);
        }
        if (escaped_run > 0)
            --escaped_run;
    }
    return *this;
}

stderr_line &stderr_line::signed_number(int64_t value)
{
    if (value < 0)
        put('-');
    return number(value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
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
    write_whole(2, block_->data, block_->length);
}

void stderr_line::put(char byte)
{
    block_->make_room_for_a_byte();
    block_->data[block_->length++] = byte;
}

void write_usage_line()
{
    std::string_view usage = USAGE_LINE;
    usage.remove_suffix(1);
    stderr_line().text(usage).write();
}

int end_with_usage()
{
    report_status_failure(failure_kind::usage, EXIT_USAGE, kept_line());
    return EXIT_USAGE;
}

void exit_with_launch_failure(failure_kind kind)
{
    report_status_failure(kind, EXIT_LAUNCH_FAILURE, kept_line());
    exit(EXIT_LAUNCH_FAILURE);
}

void report_failure(const char *label, int32_t code)
{
    stderr_line().text("velnor-krun: ").text(label).text(" failed: ").signed_number(code).write();
    report_status_failure(failure_kind::library, EXIT_LAUNCH_FAILURE, kept_line(), label, code);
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
    exit(EXIT_LAUNCH_FAILURE);
}

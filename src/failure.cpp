// SPDX-License-Identifier: Apache-2.0
#include "failure.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json_text.h"

namespace {

int status_fd = -1;

// The last line written on stderr, without its newline: grown as it is
// written, never released.
char *last_line = nullptr;
size_t last_line_length = 0;
size_t last_line_capacity = 0;

// Keeps what it can: without memory the status line's message is cut short.
void keep_line_part(const char *bytes, size_t length)
{
    if (last_line_length + length > last_line_capacity) {
        const size_t capacity = (last_line_length + length) * 2;
        auto *grown = static_cast<char *>(realloc(last_line, capacity));
        if (grown == nullptr)
            return;
        last_line = grown;
        last_line_capacity = capacity;
    }
    memcpy(last_line + last_line_length, bytes, length);
    last_line_length += length;
}

std::string_view kept_line()
{
    std::string_view line(last_line == nullptr ? "" : last_line, last_line_length);
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    return line;
}

constexpr std::string_view FAILURE_KIND_NAMES[] = {"usage", "host", "library", "memory"};

}  // namespace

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
    if (!flushed_before_)
        last_line_length = 0;
    flushed_before_ = true;
    keep_line_part(buffer_.data(), used_);
    fwrite(buffer_.data(), 1, used_, stderr);
    used_ = 0;
}

void write_usage_line()
{
    std::string_view usage = USAGE_LINE;
    usage.remove_suffix(1);
    stderr_line().text(usage).write();
}

void set_status_fd(int fd) { status_fd = fd; }

void report_status_failure(failure_kind kind, int status, const char *call, int32_t code)
{
    if (status_fd < 0)
        return;
    json_writer json(status_fd);
    json.raw(R"({"event":"failed","status":)");
    json.number(status);
    json.raw(",\"kind\":");
    json.string(FAILURE_KIND_NAMES[static_cast<size_t>(kind)]);
    if (call != nullptr) {
        json.raw(",\"call\":");
        json.string(call);
        json.raw(",\"code\":");
        json.number(code);
    }
    json.raw(",\"message\":");
    json.string(kept_line());
    json.raw("}\n");
    json.flush();
}

void report_status_starting()
{
    if (status_fd < 0)
        return;
    json_writer json(status_fd);
    json.raw(R"({"event":"starting","pid":)");
    json.number(getpid());
    json.raw("}\n");
    json.flush();
}

int end_with_usage()
{
    report_status_failure(failure_kind::usage, EXIT_USAGE);
    return EXIT_USAGE;
}

void report_failure(const char *label, int32_t code)
{
    stderr_line().text("velnor-krun: ").text(label).text(" failed: ").signed_number(code).write();
    report_status_failure(failure_kind::library, EXIT_LAUNCH_FAILURE, label, code);
    exit(EXIT_LAUNCH_FAILURE);
}

void fail_host_file(const char *host_name, int error)
{
    stderr_line line;
    if (*host_name != '\0')
        line.echoed(host_name).text(": ");
    line.text(strerror(error)).write();
    report_status_failure(failure_kind::host, EXIT_LAUNCH_FAILURE);
    exit(EXIT_LAUNCH_FAILURE);
}

void fail_out_of_memory()
{
    stderr_line().text("velnor-krun: out of memory").write();
    report_status_failure(failure_kind::memory, EXIT_LAUNCH_FAILURE);
    exit(EXIT_LAUNCH_FAILURE);
}

void fail_null_device(int error)
{
    // With descriptor 2 itself missing there is nowhere to say why.
    if (fcntl(2, F_GETFD) != -1)
        stderr_line().text("velnor-krun: /dev/null: ").text(strerror(error)).write();
    exit(EXIT_LAUNCH_FAILURE);
}

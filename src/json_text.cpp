// SPDX-License-Identifier: Apache-2.0
#include "json_text.h"

#include <array>

#include "guest_text.h"
#include "write_whole.h"

void json_writer::raw(std::string_view text)
{
    for (const char byte : text)
        put(byte);
}

void json_writer::string(std::string_view text)
{
    constexpr char HEX_DIGITS[] = "0123456789abcdef";
    put('"');
    for (size_t at = 0; at < text.size();) {
        const char byte = text[at];
        const auto value = static_cast<unsigned char>(byte);
        const size_t length = utf8_sequence_length(text, at);
        if (byte == '"' || byte == '\\') {
            put('\\');
            put(byte);
        } else if (value < 0x20 || length == 0) {
            raw("\\u00");
            put(HEX_DIGITS[value >> 4]);
            put(HEX_DIGITS[value & 0xf]);
        } else {
            raw(std::string_view(text.data() + at, length));
            at += length;
            continue;
        }
        ++at;
    }
    put('"');
}

void json_writer::number(int64_t value)
{
    std::array<char, 20> digits{};
    size_t count = 0;
    // Subtracting in unsigned arithmetic gives INT64_MIN its magnitude, 9223372036854775808, where
    // negating the signed value would overflow. Digits come out lowest first and are put in
    // reverse; do-while gives zero its one digit.
    auto magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        put('-');
    while (count > 0)
        put(digits[--count]);
}

void json_writer::flush()
{
    if (fd_ >= 0)
        write_whole(fd_, buffer_, buffered_);
    buffered_ = 0;
}

void json_writer::put(char byte)
{
    // With a descriptor, the last bytes stay in the buffer until the caller calls flush(). Without
    // one, bytes past the capacity are dropped but still counted, so length() is the full size
    // needed, also with no block at all.
    if (fd_ >= 0) {
        if (buffered_ == sizeof buffer_)
            flush();
        buffer_[buffered_++] = byte;
    } else if (out_ != nullptr && length_ < capacity_) {
        out_[length_] = static_cast<uint8_t>(byte);
    }
    ++length_;
}

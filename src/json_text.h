// SPDX-License-Identifier: Apache-2.0
// JSON text, for the guest init's config file and the status lines a
// supervisor reads (--status-fd).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>


// Writes JSON text: counts it, writes it into a block of exactly that many
// bytes, or writes it through a small buffer to a descriptor.
class json_writer {
public:
    json_writer() = default;
    json_writer(uint8_t *out, size_t capacity) : out_(out), capacity_(capacity) {}
    explicit json_writer(int fd) : fd_(fd) {}
    json_writer(const json_writer &) = delete;
    json_writer &operator=(const json_writer &) = delete;

    void raw(std::string_view text);
    // A JSON string: '"' and '\' behind a backslash, bytes below 0x20 as
    // \u00XX, UTF-8 as it is. A byte that is no part of valid UTF-8 (only
    // echoed text holds one) is written as \u00XX too, so that the text
    // stays JSON: its code point is the byte's value.
    void string(std::string_view text);
    void number(int64_t value);
    // Writes what is still buffered to the descriptor.
    void flush();

    [[nodiscard]] size_t length() const { return length_; }

private:
    void put(char byte);

    uint8_t *out_ = nullptr;
    size_t capacity_ = 0;
    int fd_ = -1;
    char buffer_[512]{};
    size_t buffered_ = 0;
    size_t length_ = 0;
};

// SPDX-License-Identifier: Apache-2.0
#include "stderr_line.h"

#include <algorithm>
#include <array>

#include "guest_text.h"
#include "write_whole.h"

// The line being built, and once written the last line, newline included.
// A line and its status line each fit one write to a pipe (PIPE_BUF, 4,096
// bytes), which no other writer's bytes can enter.
struct line_block {
    static constexpr size_t CAPACITY = 4096;
    std::array<char, CAPACITY> data;  // left uninitialised: only the part filled is read
    size_t length = 0;
    // The line's bytes, and once more each '"' and '\' that its status
    // line's JSON escapes: what the status line's message takes.
    size_t weight = 0;
};

namespace {

line_block the_line_block;

// What a line may weigh, so that its status line fits in CAPACITY beside
// the status line's own fields; and the room that echoed text leaves for
// the fixed text after it (": " and the system's reason, at most).
constexpr size_t LINE_WEIGHT_LIMIT = 3840;
constexpr size_t TAIL_RESERVE = 160;
// "...[N bytes cut]", N up to 20 digits.
constexpr size_t CUT_MARK_RESERVE = 36;


// One character of echoed text, or one byte that is no part of one: its
// length, and whether each of its bytes is written as \xHH.
struct echo_unit {
    size_t length;
    bool escaped;
};

// Escaped: control bytes and DEL, the C1 controls U+0080 to U+009F (U+009B
// is a terminal's CSI, U+0085 a line break to some readers), U+2028 and
// U+2029 (line breaks to some readers), and every byte that is no part of
// valid UTF-8. The rest, UTF-8 included, as it is.
echo_unit echo_unit_at(std::string_view text, size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x20 || lead == 0x7f)
        return {1, true};
    if (lead < 0x80)
        return {1, false};
    const size_t length = utf8_sequence_length(text, at);
    if (length == 0)
        return {1, true};
    const std::string_view sequence(text.data() + at, length);
    const bool c1_control = lead == 0xc2 && static_cast<unsigned char>(sequence[1]) < 0xa0;
    const bool line_separator = sequence == "\xe2\x80\xa8" || sequence == "\xe2\x80\xa9";
    return {length, c1_control || line_separator};
}

// What a unit adds to the line's weight: \xHH weighs 5, its backslash twice.
size_t echo_weight(std::string_view text, size_t at, echo_unit unit)
{
    if (unit.escaped)
        return 5 * unit.length;
    return unit.length + (text[at] == '"' || text[at] == '\\' ? 1 : 0);
}

}  // namespace

stderr_line::stderr_line() : block_(&the_line_block)
{
    block_->length = 0;
    block_->weight = 0;
}

stderr_line &stderr_line::text(std::string_view fixed)
{
    for (const char byte : fixed)
        put(byte);
    return *this;
}

stderr_line &stderr_line::echoed(std::string_view outside)
{
    // Whole where it fits; otherwise cut before the character that would
    // not, and the bytes left out counted.
    size_t whole_weight = 0;
    for (size_t at = 0; at < outside.size();) {
        const echo_unit unit = echo_unit_at(outside, at);
        whole_weight += echo_weight(outside, at, unit);
        at += unit.length;
    }
    const size_t room = LINE_WEIGHT_LIMIT - TAIL_RESERVE - std::min(block_->weight, LINE_WEIGHT_LIMIT - TAIL_RESERVE);
    const size_t budget = whole_weight <= room ? room : room - std::min(room, CUT_MARK_RESERVE);

    constexpr char HEX_DIGITS[] = "0123456789abcdef";
    size_t at = 0;
    size_t spent = 0;
    while (at < outside.size()) {
        const echo_unit unit = echo_unit_at(outside, at);
        const size_t weight = echo_weight(outside, at, unit);
        if (spent + weight > budget)
            break;
        for (size_t k = at; k < at + unit.length; ++k) {
            const auto value = static_cast<unsigned char>(outside[k]);
            if (unit.escaped) {
                put('\\');
                put('x');
                put(HEX_DIGITS[value >> 4]);
                put(HEX_DIGITS[value & 0xf]);
            } else {
                put(outside[k]);
            }
        }
        spent += weight;
        at += unit.length;
    }
    if (at < outside.size())
        text("...[").number(outside.size() - at).text(" bytes cut]");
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
    block_->data[block_->length++] = '\n';
    write_whole(2, block_->data.data(), block_->length);
}

// The echoed text's budget keeps a line well within the block; a byte
// that would take the newline's place is never written.
void stderr_line::put(char byte)
{
    if (block_->length + 1 >= line_block::CAPACITY)
        return;
    block_->data[block_->length++] = byte;
    block_->weight += byte == '"' || byte == '\\' ? 2 : 1;
}

std::string_view last_line()
{
    std::string_view kept(the_line_block.data.data(), the_line_block.length);
    if (!kept.empty() && kept.back() == '\n')
        kept.remove_suffix(1);
    return kept;
}

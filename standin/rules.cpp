// SPDX-License-Identifier: Apache-2.0
#include "rules.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "text_buffer.h"

namespace {

// Turns four environment variables into one settings object and answers the recorder's questions
// from it: where to record, which result a call gets, how the start behaves and whether the
// library's refusals apply. Loading happens once, on the first question, and a malformed value
// ends the process there. For each call, next_occurrence gives its number and result_for then
// matches that number against the rules. Rules bound to a launch match only after
// set_launch_number has been called, so that has to come before the first result.
constexpr char RECORD_VARIABLE[] = "KRUN_RECORDER_FILE";
constexpr char FAIL_VARIABLE[] = "KRUN_RECORDER_FAIL";
constexpr char START_VARIABLE[] = "KRUN_RECORDER_START";
constexpr char CHECKS_VARIABLE[] = "KRUN_RECORDER_LIBRARY_CHECKS";

constexpr size_t ENTRY_POINT_COUNT = std::size(ENTRY_POINTS);
constexpr size_t MAX_RULES = 64;

struct fail_rule {
    unsigned launch;  // 0: every launch
    // Index into ENTRY_POINTS, the same one that occurrences uses.
    size_t entry_point;
    unsigned occurrence;  // 0: every occurrence
    int32_t code;
};

// The initial values are what holds for a variable that is not set.
struct loaded_settings {
    bool loaded = false;
    // Points into the environment, not to a copy, so the variable must not be changed while this
    // is in use.
    const char *record_path = nullptr;
    bool dry_run = false;
    bool library_checks = true;
    // Kept in the order given, which result_for relies on.
    std::array<fail_rule, MAX_RULES> rules{};
    size_t rule_count = 0;
    start_action start{start_behaviour::exits, 0};
    std::array<unsigned, ENTRY_POINT_COUNT> occurrences{};
    bool has_launch_rule = false;
    unsigned launch = 0;  // this run's number in the record file
};

loaded_settings settings;

// One line on stderr, the faulty text with its control bytes escaped, then
// an abort: a test that mistyped a rule must not pass without testing.
[[noreturn]] void fail_setting(const char *head, std::string_view text, const char *tail)
{
    text_buffer line;
    line.append("krun-recorder: ");
    line.append(head);
    for (const char byte : text) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could compare below 0x20
        // and be escaped as control bytes.
        const auto value = static_cast<unsigned char>(byte);
        if (value < 0x20 || value == 0x7f)
            line.appendf("\\x%02x", value);
        else
            line.append(&byte, 1);
    }
    line.append(tail);
    line.append("\n");
    fwrite(line.data, 1, line.length, stderr);
    abort();
}

[[noreturn]] void fail_empty(const char *variable)
{
    fail_setting(variable, "", " is set but empty");
}

// Decimal digits only, at most max.
bool parse_unsigned(std::string_view text, uint64_t max, uint64_t &value)
{
    if (text.empty())
        return false;
    uint64_t result = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9')
            return false;
        result = result * 10 + static_cast<uint64_t>(digit - '0');
        // Checked after each digit, so result is at most max before the next multiplication and
        // cannot overflow 64 bits with the 32-bit limits used here. With max 255, "256" goes 2,
        // 25, 256 and fails. value is written only on success.
        if (result > max)
            return false;
    }
    value = result;
    return true;
}

// An optional "-" and decimal digits, within a 32-bit signed integer.
bool parse_code(std::string_view text, int32_t &code)
{
    const bool negative = !text.empty() && text.front() == '-';
    uint64_t magnitude = 0;
    // The negative range reaches one further, to 2147483648. A lone "-" leaves empty text, which
    // parse_unsigned refuses.
    if (!parse_unsigned(negative ? text.substr(1) : text, negative ? 2147483648U : 2147483647U, magnitude))
        return false;
    // Negated in 64 bits, because 2147483648 does not fit an int32_t until it carries its sign.
    code = static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude));
    return true;
}

size_t entry_point_index(std::string_view name)
{
    for (size_t i = 0; i < ENTRY_POINT_COUNT; ++i)
        if (name == ENTRY_POINTS[i])
            return i;
    // One past the last index means that the name is unknown; callers compare with it before they
    // use the result as an index.
    return ENTRY_POINT_COUNT;
}

[[noreturn]] void fail_rule_text(std::string_view rule, const char *reason)
{
    text_buffer tail;
    tail.appendf(" (%s)", reason);
    fail_setting("bad rule in KRUN_RECORDER_FAIL: ", rule, tail.data);
}

constexpr std::string_view LAUNCH_PREFIX = "launch#";

// [launch#L:]NAME=CODE or [launch#L:]NAME#N=CODE, and nothing else.
void load_rule(const std::string_view whole_rule)
{
    // Cut down from the left as parts are read, while whole_rule stays intact for the messages.
    // "launch#2:NAME#3=-22" gives launch 2, then "NAME#3=-22", then occurrence 3, the name "NAME"
    // and code -22.
    std::string_view rule = whole_rule;
    uint64_t launch = 0;
    if (rule.starts_with(LAUNCH_PREFIX)) {
        const size_t colon = rule.find(':');
        // Zero is refused here, and for N below, because a stored 0 means every launch or every
        // occurrence.
        if (colon == std::string_view::npos ||
            !parse_unsigned(rule.substr(LAUNCH_PREFIX.size(), colon - LAUNCH_PREFIX.size()), UINT32_MAX, launch) ||
            launch == 0)
            fail_rule_text(whole_rule, "launch#L: takes L, a decimal number from 1 to 4294967295, and a colon");
        rule = rule.substr(colon + 1);
        settings.has_launch_rule = true;
    }
    const size_t equals = rule.find('=');
    if (equals == std::string_view::npos)
        fail_rule_text(whole_rule, "expected NAME=CODE or NAME#N=CODE");
    std::string_view name = rule.substr(0, equals);
    uint64_t occurrence = 0;
    if (const size_t hash = name.find('#'); hash != std::string_view::npos) {
        if (!parse_unsigned(name.substr(hash + 1), UINT32_MAX, occurrence) || occurrence == 0)
            fail_rule_text(whole_rule, "N is a decimal number from 1 to 4294967295");
        name = name.substr(0, hash);
    }
    const size_t entry_point = entry_point_index(name);
    if (entry_point == ENTRY_POINT_COUNT)
        fail_rule_text(whole_rule, "NAME is none of the stand-in's entry points");
    int32_t code = 0;
    if (!parse_code(rule.substr(equals + 1), code))
        fail_rule_text(whole_rule, "CODE is a decimal 32-bit signed integer");
    // Checked before the store, so a 65th rule ends the process instead of running past the array.
    if (settings.rule_count == MAX_RULES)
        fail_rule_text(whole_rule, "at most 64 rules");
    settings.rules[settings.rule_count++] = {static_cast<unsigned>(launch), entry_point,
                                             static_cast<unsigned>(occurrence), code};
}

void load_fail_rules(const char *rules)
{
    if (*rules == '\0')
        fail_empty(FAIL_VARIABLE);
    std::string_view rest = rules;
    for (;;) {
        const size_t comma = rest.find(',');
        // Without a comma, npos makes substr take all that is left. A trailing or doubled comma
        // yields an empty rule, which load_rule rejects for want of "=". Spaces are not trimmed
        // and count as part of the name.
        load_rule(rest.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
    }
}

start_action parse_start(const char *text)
{
    if (*text == '\0')
        fail_empty(START_VARIABLE);
    const std::string_view action = text;
    uint64_t status = 0;
    int32_t value = 0;
    // A right prefix with a bad number, such as "exit:256", falls through the other forms to the
    // error at the end.
    if (action.starts_with("exit:") && parse_unsigned(action.substr(5), 255, status))
        return {start_behaviour::exits, static_cast<int32_t>(status)};
    if (action.starts_with("return:") && parse_code(action.substr(7), value))
        return {start_behaviour::returns, value};
    if (action == "block")
        return {start_behaviour::blocks, 0};
    fail_setting("bad KRUN_RECORDER_START: ", action,
                 " (expected exit:N with N from 0 to 255, return:CODE with a 32-bit signed CODE, or block)");
}

}  // namespace

void load_rules()
{
    if (settings.loaded)
        return;
    settings.loaded = true;
    const char *path = getenv(RECORD_VARIABLE);
    const char *rules = getenv(FAIL_VARIABLE);
    const char *start = getenv(START_VARIABLE);
    if (path != nullptr && *path == '\0')
        fail_empty(RECORD_VARIABLE);
    settings.record_path = path;
    if (rules != nullptr)
        load_fail_rules(rules);
    if (start != nullptr)
        settings.start = parse_start(start);
    // Any one of the three variables ends the dry run; KRUN_RECORDER_LIBRARY_CHECKS has no say in
    // it.
    settings.dry_run = path == nullptr && rules == nullptr && start == nullptr;
    if (const char *checks = getenv(CHECKS_VARIABLE); checks != nullptr) {
        const std::string_view value = checks;
        if (value != "on" && value != "off")
            fail_setting("bad KRUN_RECORDER_LIBRARY_CHECKS: ", value, " (expected on or off)");
        settings.library_checks = value == "on";
    }
    // Launches are counted in the record file, the one thing that the
    // launches of one test share.
    if (settings.has_launch_rule && path == nullptr)
        fail_setting("", FAIL_VARIABLE, " has launch#L: rules, which count launches in KRUN_RECORDER_FILE, and it is not set");
}

// Called by the call_record constructor with the run's number from the record file. Until then
// launch is 0, which no launch#L: rule matches, since L starts at 1.
void set_launch_number(unsigned launch) { settings.launch = launch; }

const char *record_path()
{
    load_rules();
    return settings.record_path;
}

bool library_checks_on()
{
    load_rules();
    return settings.library_checks;
}

bool is_dry_run()
{
    load_rules();
    return settings.dry_run;
}

unsigned next_occurrence(const char *function)
{
    load_rules();
    const size_t entry_point = entry_point_index(function);
    if (entry_point == ENTRY_POINT_COUNT)
        abort();  // an exported call missing from ENTRY_POINTS
    // Counted separately for each entry point, from 1, within this process. Every call to this
    // function advances the count, so it is to be asked once per recorded call and the number
    // kept.
    return ++settings.occurrences[entry_point];
}

int32_t result_for(const char *function, unsigned occurrence, int32_t success)
{
    load_rules();
    const size_t entry_point = entry_point_index(function);
    // The first match wins, so a narrow rule belongs before a broad one: with "NAME#2=-22,NAME=-5"
    // the second call gets -22 and the others -5, while the reverse order gives -5 to all. A
    // matching rule also replaces a library refusal passed as success, even with code 0.
    for (size_t i = 0; i < settings.rule_count; ++i) {
        const fail_rule &rule = settings.rules[i];
        if ((rule.launch == 0 || rule.launch == settings.launch) && rule.entry_point == entry_point &&
            (rule.occurrence == 0 || rule.occurrence == occurrence))
            return rule.code;
    }
    return success;
}

start_action configured_start()
{
    load_rules();
    return settings.start;
}

// SPDX-License-Identifier: Apache-2.0
#include "launch_options.h"

#include <fcntl.h>

#include <span>
#include <string_view>

#include "failure.h"
#include "guest_text.h"

namespace {

// A number is an optional sign and one or more ASCII digits, nothing else,
// and must lie in [0, max]: a value the library would see changed is refused.
bool parse_number(const char *text, uint64_t max, uint64_t &value)
{
    const char *digit = text;
    bool negative = false;
    if (*digit == '+' || *digit == '-') {
        negative = *digit == '-';
        ++digit;
    }
    // An empty word and a lone sign both end here, since neither has a digit.
    if (*digit == '\0')
        return false;
    uint64_t result = 0;
    for (; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return false;
        result = result * 10 + static_cast<uint64_t>(*digit - '0');
        // Testing after each digit keeps result at or below max before the next multiplication, so
        // max must be small enough that max * 10 + 9 fits in 64 bits. With max 255, "256" goes 2,
        // 25, 256 and is refused at the last digit.
        if (result > max)  // stops before the product can overflow
            return false;
    }
    // "-0" passes as 0, while "-1" is refused. The caller's value is written only after every test
    // has passed.
    if (negative && result != 0)
        return false;
    value = result;
    return true;
}

// Appends to a list while it has room; a full list makes the option unknown.
bool append_entry(std::span<const char *, MAX_LIST_ENTRIES> list, int32_t &count, const char *value)
{
    if (count >= MAX_LIST_ENTRIES)
        return false;
    list[static_cast<size_t>(count)] = value;
    ++count;
    return true;
}

// Splits a spec at its first '=' and appends it while the list has room.
bool append_spec(std::span<name_value_spec, MAX_LIST_ENTRIES> list, int32_t &count, const char *value)
{
    if (count >= MAX_LIST_ENTRIES)
        return false;
    const std::string_view name = text_before_equals(value);
    list[static_cast<size_t>(count)] = {value, name, value[name.size()] == '=' ? value + name.size() + 1 : nullptr};
    ++count;
    return true;
}

bool append_share(launch_options &options, const char *value, uint8_t read_only)
{
    const int32_t slot = options.share_count;
    if (!append_spec(options.shares, options.share_count, value))
        return false;
    options.share_read_only[static_cast<size_t>(slot)] = read_only;
    return true;
}

// parse_launch_options turns each failure into its own line on stderr, and either one ends the
// parse.
enum class option_result { applied, unknown_flag, invalid_value };

template <class Field>
option_result number_option(const char *value, uint64_t max, Field &field)
{
    uint64_t number = 0;
    if (!parse_number(value, max, number))
        return option_result::invalid_value;
    // The cast does not check the range: max must itself fit in Field. On a refused value the
    // field keeps what it held.
    field = static_cast<Field>(number);
    return option_result::applied;
}

option_result log_level_option(std::string_view value, int32_t &field)
{
    for (size_t level = 0; level < LOG_LEVEL_NAMES.size(); ++level) {
        // The level is the name's index in LOG_LEVEL_NAMES, so reordering that table changes the
        // number stored. Only an exact match counts, case included.
        if (value == LOG_LEVEL_NAMES[level]) {
            field = static_cast<int32_t>(level);
            return option_result::applied;
        }
    }
    return option_result::invalid_value;
}

// A descriptor number, open for writing now, and none of the standard
// three: stdout is the guest's console, and stderr's last line is the
// launcher's own.
option_result status_fd_option(const char *value, uint64_t max, int32_t &field)
{
    // Parsed into a local first, so that a number failing the later tests never reaches the
    // options.
    int32_t fd = -1;
    if (number_option(value, max, fd) != option_result::applied || fd <= 2)
        return option_result::invalid_value;
    // F_GETFL fails for a number that is not an open descriptor. Write-only and read-write
    // descriptors pass the access mode test.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        return option_result::invalid_value;
    field = fd;
    return option_result::applied;
}

// A full list is reported as an unknown flag, not as an invalid value.
option_result list_option(bool appended) { return appended ? option_result::applied : option_result::unknown_flag; }

option_result text_option(const char *value, const char *&field)
{
    // Only the pointer is kept, so the argv text must outlive the options. A repeated option
    // overwrites the earlier value.
    field = value;
    return option_result::applied;
}

// Checked where it stands, as a number is: the guest must receive it as written.
option_result workdir_option(const char *value, const char *&field)
{
    if (!is_guest_workdir(value))
        return option_result::invalid_value;
    return text_option(value, field);
}

option_result env_option(const char *value, launch_options &options)
{
    // The entry is checked before the list's room, so a malformed entry is an invalid value even
    // when the list is full.
    if (!is_guest_env_entry(value))
        return option_result::invalid_value;
    // The span covers just MAX_LIST_ENTRIES slots of env. The count can therefore reach
    // MAX_LIST_ENTRIES, and the null that parse_launch_options writes behind the last entry needs
    // one slot more.
    return list_option(append_entry(std::span<const char *, MAX_LIST_ENTRIES>(options.env.data(), MAX_LIST_ENTRIES),
                                    options.env_count, value));
}

// The row whose name is the whole word, or null.
const option_row *find_option(std::string_view word)
{
    for (const option_row &row : OPTION_TABLE)
        if (word == row.name)
            return &row;
    return nullptr;
}

option_result apply_option(const option_row &row, const char *value, launch_options &options)
{
    switch (row.id) {
    case option_id::root:
        return text_option(value, options.root_dir);
    case option_id::root_ro:
        options.root_read_only = true;
        return option_result::applied;
    case option_id::vsock_sock:
        return text_option(value, options.vsock_socket);
    case option_id::vsock_port:
        return number_option(value, row.max, options.vsock_port);
    case option_id::net_sock:
        return text_option(value, options.net_socket);
    case option_id::cpus:
        return number_option(value, row.max, options.cpus);
    case option_id::mem:
        return number_option(value, row.max, options.mem_mib);
    case option_id::workdir:
        return workdir_option(value, options.workdir);
    case option_id::log_level:
        return log_level_option(value, options.log_level);
    case option_id::status_fd:
        return status_fd_option(value, row.max, options.status_fd);
    case option_id::share:
        return list_option(append_share(options, value, 0));
    case option_id::share_ro:
        return list_option(append_share(options, value, 1));
    case option_id::env:
        return env_option(value, options);
    case option_id::overlay_dir:
        return list_option(append_entry(options.overlay_dirs, options.overlay_dir_count, value));
    case option_id::inject:
        return list_option(append_spec(options.injects, options.inject_count, value));
    }
    return option_result::unknown_flag;
}

}  // namespace

bool parse_launch_options(int argc, char *const argv[], launch_options &options)
{
    options = launch_options{};
    int position = 1;
    while (position < argc) {
        const char *argument = argv[position];
        const std::string_view name = argument;
        if (name == "--") {
            const int first = position + 1;
            options.exec = {argv + first, static_cast<size_t>(argc - first)};
            break;
        }
        const option_row *row = find_option(name);
        if (row != nullptr && row->value == option_value::none) {
            apply_option(*row, nullptr, options);
            position += 1;
            continue;
        }
        // Tested before the name is recognised: a last word of any text has no value.
        if (position + 1 >= argc) {
            stderr_line().text("missing value for ").echoed(argument).write();
            return false;
        }
        const char *value = argv[position + 1];
        switch (row == nullptr ? option_result::unknown_flag : apply_option(*row, value, options)) {
        case option_result::applied:
            break;
        case option_result::unknown_flag:
            stderr_line().text("unknown flag ").echoed(argument).write();
            return false;
        case option_result::invalid_value:
            stderr_line().text("invalid value for ").echoed(argument).text(": ").echoed(value).write();
            return false;
        }
        position += 2;  // the value is consumed whatever its text
    }
    options.env[static_cast<size_t>(options.env_count)] = nullptr;

    if (options.root_dir == nullptr || options.vsock_socket == nullptr || options.vsock_port < 0 ||
        options.exec.empty()) {
        write_usage_line();
        return false;
    }
    return true;
}

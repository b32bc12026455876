// SPDX-License-Identifier: Apache-2.0
#include "launch_options.h"

#include <fcntl.h>

#include <span>
#include <string_view>

#include "failure.h"
#include "guest_text.h"

namespace {

constexpr uint64_t MAX_VSOCK_PORT = 2147483647;
constexpr uint64_t MAX_CPUS = 255;
constexpr uint64_t MAX_MEM_MIB = 4294967295;
constexpr uint64_t MAX_FD = 2147483647;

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
    if (*digit == '\0')
        return false;
    uint64_t result = 0;
    for (; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return false;
        result = result * 10 + static_cast<uint64_t>(*digit - '0');
        if (result > max)  // stops before the product can overflow
            return false;
    }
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

bool append_share(launch_options &options, const char *value, uint8_t read_only)
{
    const int32_t slot = options.share_count;
    if (!append_entry(options.share_specs, options.share_count, value))
        return false;
    options.share_read_only[static_cast<size_t>(slot)] = read_only;
    return true;
}

enum class option_result { applied, unknown_flag, invalid_value };

template <class Field>
option_result number_option(const char *value, uint64_t max, Field &field)
{
    uint64_t number = 0;
    if (!parse_number(value, max, number))
        return option_result::invalid_value;
    field = static_cast<Field>(number);
    return option_result::applied;
}

option_result log_level_option(std::string_view value, int32_t &field)
{
    for (size_t level = 0; level < LOG_LEVEL_NAMES.size(); ++level) {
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
option_result status_fd_option(const char *value, int32_t &field)
{
    int32_t fd = -1;
    if (number_option(value, MAX_FD, fd) != option_result::applied || fd <= 2)
        return option_result::invalid_value;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        return option_result::invalid_value;
    field = fd;
    return option_result::applied;
}

option_result list_option(bool appended) { return appended ? option_result::applied : option_result::unknown_flag; }

option_result text_option(const char *value, const char *&field)
{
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
    if (!is_guest_env_entry(value))
        return option_result::invalid_value;
    return list_option(append_entry(std::span<const char *, MAX_LIST_ENTRIES>(options.env.data(), MAX_LIST_ENTRIES),
                                    options.env_count, value));
}

// One exact comparison after the other, in a fixed order; the first match applies.
option_result apply_option(std::string_view name, const char *value, launch_options &options)
{
    if (name == "--root")
        return text_option(value, options.root_dir);
    if (name == "--vsock-sock")
        return text_option(value, options.vsock_socket);
    if (name == "--vsock-port")
        return number_option(value, MAX_VSOCK_PORT, options.vsock_port);
    if (name == "--net-sock")
        return text_option(value, options.net_socket);
    if (name == "--cpus")
        return number_option(value, MAX_CPUS, options.cpus);
    if (name == "--mem")
        return number_option(value, MAX_MEM_MIB, options.mem_mib);
    if (name == "--workdir")
        return workdir_option(value, options.workdir);
    if (name == "--log-level")
        return log_level_option(value, options.log_level);
    if (name == "--status-fd")
        return status_fd_option(value, options.status_fd);
    if (name == "--share")
        return list_option(append_share(options, value, 0));
    if (name == "--share-ro")
        return list_option(append_share(options, value, 1));
    if (name == "--env")
        return env_option(value, options);
    if (name == "--overlay-dir")
        return list_option(append_entry(options.overlay_dirs, options.overlay_dir_count, value));
    if (name == "--inject")
        return list_option(append_entry(options.injects, options.inject_count, value));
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
            options.exec_index = position + 1;
            break;
        }
        if (name == "--root-ro") {
            options.root_read_only = true;
            position += 1;
            continue;
        }
        // Tested before the name is recognised: a last word of any text has no value.
        if (position + 1 >= argc) {
            stderr_line().text("missing value for ").echoed(argument).write();
            return false;
        }
        const char *value = argv[position + 1];
        switch (apply_option(name, value, options)) {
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

    const bool has_exec = options.exec_index > 0 && options.exec_index < argc;
    if (options.root_dir == nullptr || options.vsock_socket == nullptr || options.vsock_port < 0 ||
        !has_exec) {
        write_usage_line();
        return false;
    }
    return true;
}

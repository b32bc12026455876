// SPDX-License-Identifier: Apache-2.0
#include "guest_config.h"

#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "guest_checks.h"
#include "guest_text.h"
#include "host_paths.h"
#include "json_text.h"

namespace {

// The init keeps the first entry of a name; the launcher's rule is the last.
bool replaced_later(const launch_options &options, int32_t entry)
{
    const std::string_view name = text_before_equals(options.env[static_cast<size_t>(entry)]);
    // Searches only behind the entry, so the last of equal names survives: of A=1, B=2, A=3 the
    // first is skipped, and B=2, A=3 are written in that order.
    for (int32_t later = entry + 1; later < options.env_count; ++later)
        if (text_before_equals(options.env[static_cast<size_t>(later)]) == name)
            return true;
    return false;
}

// Runs twice for one config, first to count and then to fill, so what it emits must depend on
// options alone; otherwise the block would not match the counted length.
void write_config(json_writer &json, const launch_options &options)
{
    json.raw("{\"Cmd\":[");
    for (size_t arg = 0; arg < options.exec.size(); ++arg) {
        if (arg > 0)
            json.raw(",");
        json.string(options.exec[arg]);
    }
    json.raw("],\"Env\":[");
    // A flag instead of i > 0: when entry 0 is skipped as replaced, the first entry written still
    // must not follow a comma.
    bool first = true;
    for (int32_t i = 0; i < options.env_count; ++i) {
        if (replaced_later(options, i))
            continue;
        if (!first)
            json.raw(",");
        first = false;
        json.string(options.env[static_cast<size_t>(i)]);
    }
    json.raw("],\"WorkingDir\":");
    json.string(options.workdir);
    json.raw("}");
}

}  // namespace

bool names_guest_config(std::string_view guest_path)
{
    // Slashes and "./" may alternate, hence the outer loop: "/.//./.krun_config.json" loses "/",
    // "./", "/" and "./" in turn before the comparison.
    for (;;) {
        while (!guest_path.empty() && guest_path.front() == '/')
            guest_path.remove_prefix(1);
        if (!guest_path.starts_with("./"))
            break;
        guest_path.remove_prefix(2);
    }
    return guest_path == GUEST_CONFIG_NAME;
}

exec_handover choose_exec_handover(const launch_options &options)
{
    // hold_root must have run before this, since root_may_hold answers false while no root is
    // held. A lookup that fails for a reason other than a missing path counts as a possible file
    // and selects the config file.
    return kernel_line_carries(options) && !root_may_hold(GUEST_CONFIG_NAME) ? exec_handover::kernel_line
                                                                             : exec_handover::config_file;
}

bool check_config_file_inject(const launch_options &options, exec_handover handover)
{
    if (handover == exec_handover::kernel_line)
        return true;
    for (int32_t i = 0; i < options.inject_count; ++i) {
        // A spec without '=' is left to the machine assembly, which says so.
        const name_value_spec &inject = options.injects[static_cast<size_t>(i)];
        if (inject.value != nullptr && names_guest_config(inject.name)) {
            stderr_line().text("invalid value for --inject: ").echoed(inject.spec).write();
            return false;
        }
    }
    return true;
}

guest_config build_guest_config(const launch_options &options)
{
    json_writer counter;
    write_config(counter, options);
    // The first pass has measured the exact size. It is never zero, because the braces and keys
    // are written even for empty lists, so null here does mean that memory ran out.
    auto *data = static_cast<uint8_t *>(malloc(counter.length()));
    if (data == nullptr)
        return {nullptr, 0};
    json_writer writer(data, counter.length());
    write_config(writer, options);
    return {data, writer.length()};
}

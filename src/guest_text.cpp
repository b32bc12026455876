// SPDX-License-Identifier: Apache-2.0
#include "guest_text.h"

#include "json_text.h"

namespace {

// Names the guest init takes for itself in both ways: they would replace
// EXEC or the working directory, or run EXEC as pid 1 and lose its status.
constexpr std::string_view GUEST_INIT_ENV_NAMES[] = {"KRUN_INIT", "KRUN_WORKDIR", "KRUN_INIT_PID1"};

}  // namespace

// A plain loop: substr() would bring in the C++ library's exception, find()
// one more import to bind.
std::string_view text_before_equals(std::string_view spec)
{
    size_t length = 0;
    while (length < spec.size() && spec[length] != '=')
        ++length;
    return {spec.data(), length};
}

bool is_guest_env_entry(std::string_view entry)
{
    const std::string_view name = text_before_equals(entry);
    // The guest init drops an entry without '=', and an empty name crashes it.
    if (name.size() == entry.size() || name.empty())
        return false;
    for (const std::string_view reserved : GUEST_INIT_ENV_NAMES)
        if (name == reserved)
            return false;
    return is_utf8(entry);
}

bool is_guest_workdir(std::string_view directory) { return is_utf8(directory); }

bool same_root_path(std::string_view left, std::string_view right)
{
    if (left.starts_with('/'))
        left.remove_prefix(1);
    if (right.starts_with('/'))
        right.remove_prefix(1);
    return left == right;
}

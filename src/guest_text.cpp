// SPDX-License-Identifier: Apache-2.0
#include "guest_text.h"

#include <cstring>

#include "json_text.h"

namespace {

// Every name the guest init reads from its own environment (libkrun's init,
// init/src/: main.rs, config.rs, env.rs, exec.rs, fs.rs). On the kernel's
// line the init acts on them before EXEC: they replace EXEC or its working
// directory, run EXEC as pid 1 and lose its status, mount another root,
// read another config file, run DHCP, set HOME, TERM or limits. In the
// config file it reads them too late to act. Either way EXEC would not get
// what the supervisor asked for, so none is accepted in --env.
// HOSTNAME, which the init also reads, means the same on both ways (the
// guest's host name) and is left to EXEC as any other entry.
constexpr std::string_view GUEST_INIT_ENV_NAMES[] = {
    "KRUN_INIT",           "KRUN_WORKDIR",           "KRUN_INIT_PID1",          "KRUN_CONFIG",
    "KRUN_HOME",           "KRUN_TERM",              "KRUN_RLIMITS",            "KRUN_DHCP",
    "KRUN_BLOCK_ROOT_DEVICE", "KRUN_BLOCK_ROOT_FSTYPE", "KRUN_BLOCK_ROOT_OPTIONS",
};

// The guest path where the library lays the guest init over the root.
constexpr std::string_view GUEST_INIT_PATH = "init.krun";

}  // namespace

// memchr, not substr() and find(): substr() would bring in the C++
// library's exception; memchr reads long specs many bytes at a time.
std::string_view text_before_equals(std::string_view spec)
{
    const void *equals = spec.empty() ? nullptr : memchr(spec.data(), '=', spec.size());
    if (equals == nullptr)
        return spec;
    return {spec.data(), static_cast<size_t>(static_cast<const char *>(equals) - spec.data())};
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

bool lies_at_guest_init(std::string_view path)
{
    if (path.starts_with('/'))
        path.remove_prefix(1);
    return path.starts_with(GUEST_INIT_PATH) &&
           (path.size() == GUEST_INIT_PATH.size() || path[GUEST_INIT_PATH.size()] == '/');
}

bool same_root_path(std::string_view left, std::string_view right)
{
    if (left.starts_with('/'))
        left.remove_prefix(1);
    if (right.starts_with('/'))
        right.remove_prefix(1);
    return left == right;
}

// SPDX-License-Identifier: Apache-2.0
#include "guest_text.h"

#include <cstring>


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

size_t utf8_sequence_length(std::string_view text, size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return 1;
    size_t continuation = 0;
    uint32_t lowest = 0;
    uint32_t code = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        continuation = 1;
        lowest = 0x80;
        code = lead & 0x1fU;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        continuation = 2;
        lowest = 0x800;
        code = lead & 0x0fU;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        continuation = 3;
        lowest = 0x10000;
        code = lead & 0x07U;
    } else {
        return 0;
    }
    if (text.size() - at - 1 < continuation)
        return 0;
    for (size_t k = 1; k <= continuation; ++k) {
        const auto byte = static_cast<unsigned char>(text[at + k]);
        if ((byte & 0xc0U) != 0x80U)
            return 0;
        code = (code << 6U) | (byte & 0x3fU);
    }
    if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return continuation + 1;
}

bool is_utf8(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        // ASCII, most of every command line, without the sequence's rules.
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const size_t length = utf8_sequence_length(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

// SPDX-License-Identifier: Apache-2.0
#include "guest_checks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "failure.h"
#include "guest_text.h"
#include "json_text.h"

namespace {

// The limits of the guest kernel's command line, all read off real guests
// (libkrun 1.18, libkrunfw 5.5, x86_64 and AArch64, with and without a
// network link), where the line's own text, /proc/cmdline, showed them.
// One past any of them, EXEC goes in the config file instead.
//
// - The guest kernel hands its init at most 33 arguments, the init's own
//   name first: 32 arguments after EXEC run, 33 panic the kernel before
//   EXEC and the machine ends with 0.
constexpr size_t MAX_GUEST_ARGS = 32;
// - It starts the init with HOME and TERM and at most 33 entries: the
//   library adds KRUN_INIT and KRUN_WORKDIR, so 29 further names fit (HOME
//   and TERM given again replace the kernel's), and 30 panic the kernel.
constexpr size_t MAX_GUEST_ENV_NAMES = 29;
// - It keeps 2,048 bytes of command line, its end included: a line of 2,047
//   bytes runs; one of 2,048 never ends on x86_64, and makes the library
//   panic on AArch64.
constexpr size_t MAX_GUEST_LINE = 2047;
// - What the library writes before KRUN_INIT, two spaces included.
constexpr std::string_view LIBRARY_LINE_HEAD =
    "reboot=k panic=-1 panic_print=0 nomodule console=hvc0 rootfstype=virtiofs rw quiet no-kvmapf init=/init.krun  ";

#if defined(__x86_64__)
// - One "virtio_mmio.device=4K@0xd000N000:IRQ " for each device, IRQs from 5
//   on: five devices (the root and four of the library's own) come first.
//   IRQs run out after 15: 11 devices boot, a twelfth is refused by the
//   start call (IrqsExhausted, -22). So 6 shares boot, 5 beside a link.
constexpr size_t BASE_DEVICES = 5;
constexpr size_t FIRST_DEVICE_IRQ = 5;
constexpr size_t MAX_DEVICES = 11;

size_t max_guest_shares(bool network_link) { return MAX_DEVICES - BASE_DEVICES - (network_link ? 1 : 0); }
constexpr std::string_view DEVICE_PARAMETER = "virtio_mmio.device=4K@0xd0000000:";

size_t device_parameters_length(size_t devices)
{
    size_t length = 0;
    for (size_t device = 0; device < devices; ++device) {
        const size_t irq = FIRST_DEVICE_IRQ + device;
        length += DEVICE_PARAMETER.size() + (irq < 10 ? 1 : 2) + 1;
    }
    return length;
}
#elif defined(__aarch64__)
// - The devices are in the device tree, with no parameter on the line.
// - 59 shares boot; with a 60th the guest never runs and the machine never
//   ends. Beside a link 57 boot with it; with a 58th the guest runs without
//   its network device.
constexpr size_t BASE_DEVICES = 5;
constexpr size_t MAX_SHARES = 59;
constexpr size_t MAX_SHARES_BESIDE_A_LINK = 57;

size_t max_guest_shares(bool network_link) { return network_link ? MAX_SHARES_BESIDE_A_LINK : MAX_SHARES; }

size_t device_parameters_length(size_t /*devices*/) { return 0; }
#else
#error "the guest's command line is measured for x86_64 and AArch64 only"
#endif

constexpr size_t MAX_SHARE_TAG = 36;

constexpr std::string_view EXEC_KEY = "KRUN_INIT=";
constexpr std::string_view WORKDIR_KEY = " KRUN_WORKDIR=";
constexpr std::string_view ARGS_SEPARATOR = " -- ";

// Names the guest kernel starts its init with; given again, they replace it.
constexpr std::string_view KERNEL_ENV_NAMES[] = {"HOME", "TERM"};

// Bytes that a double-quoted word on the line carries as written.
bool is_quotable(std::string_view text, bool space_allowed)
{
    const char lowest = space_allowed ? ' ' : '!';
    return std::ranges::all_of(text, [lowest](char byte) { return byte >= lowest && byte <= '~' && byte != '"'; });
}

// Upper-case ASCII letters, digits and '_', not starting with a digit. The
// guest kernel takes every name=value on its line that it knows for its own
// (panic, quiet, mem, and any name with a dot) and hands the init only the
// rest; none of its own parameters is in upper case.
bool is_kernel_line_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char byte = name[i];
        const bool letter = (byte >= 'A' && byte <= 'Z') || byte == '_';
        const bool digit = byte >= '0' && byte <= '9';
        if (!letter && !(digit && i > 0))
            return false;
    }
    return true;
}

// An entry the kernel's line carries: a name the kernel leaves to the
// init, and a value of printable ASCII without '"'.
bool is_kernel_line_entry(std::string_view entry)
{
    const std::string_view name = text_before_equals(entry);
    std::string_view value = entry;
    value.remove_prefix(name.size() + 1);
    return is_kernel_line_name(name) && is_quotable(value, true);
}

// Distinct names among the entries, less those the kernel starts with.
size_t guest_env_names(const launch_options &options)
{
    size_t names = 0;
    for (int32_t i = 0; i < options.env_count; ++i) {
        const std::string_view name = text_before_equals(options.env[static_cast<size_t>(i)]);
        bool counted = false;
        for (const std::string_view kernel_name : KERNEL_ENV_NAMES)
            counted = counted || name == kernel_name;
        for (int32_t earlier = 0; earlier < i && !counted; ++earlier)
            counted = name == text_before_equals(options.env[static_cast<size_t>(earlier)]);
        if (!counted)
            ++names;
    }
    return names;
}

// The line exactly as the library writes it: its head, KRUN_INIT=EXEC,
// KRUN_WORKDIR=DIR, three spaces, the quoted entries each followed by one
// space (a lone space without any), the device parameters, " -- ", and the
// quoted arguments joined by single spaces.
size_t guest_line_length(const launch_options &options)
{
    size_t length = LIBRARY_LINE_HEAD.size() + EXEC_KEY.size() + std::string_view(options.exec[0]).size() +
                    WORKDIR_KEY.size() + std::string_view(options.workdir).size() + 3;
    for (int32_t i = 0; i < options.env_count; ++i)
        length += std::string_view(options.env[static_cast<size_t>(i)]).size() + 3;
    if (options.env_count == 0)
        length += 1;
    const auto shares = static_cast<size_t>(options.share_count);
    length += device_parameters_length(BASE_DEVICES + shares + (options.net_socket != nullptr ? 1 : 0));
    length += ARGS_SEPARATOR.size();
    for (size_t arg = 1; arg < options.exec.size(); ++arg)
        length += std::string_view(options.exec[arg]).size() + 2 + (arg > 1 ? 1 : 0);
    return length;
}

// Whether an earlier share has the tag of share i.
bool tag_given_before(const launch_options &options, int32_t share)
{
    const std::string_view tag = text_before_equals(options.share_specs[static_cast<size_t>(share)]);
    for (int32_t earlier = 0; earlier < share; ++earlier) {
        const std::string_view spec = options.share_specs[static_cast<size_t>(earlier)];
        const std::string_view earlier_tag = text_before_equals(spec);
        if (earlier_tag.size() < spec.size() && earlier_tag == tag)
            return true;
    }
    return false;
}

// Whether an earlier inject, or any overlay directory, has the path.
bool path_taken_before_inject(const launch_options &options, std::string_view path, int32_t inject)
{
    for (int32_t i = 0; i < options.overlay_dir_count; ++i)
        if (same_root_path(path, options.overlay_dirs[static_cast<size_t>(i)]))
            return true;
    for (int32_t earlier = 0; earlier < inject; ++earlier) {
        const std::string_view spec = options.injects[static_cast<size_t>(earlier)];
        const std::string_view earlier_path = text_before_equals(spec);
        if (earlier_path.size() < spec.size() && same_root_path(path, earlier_path))
            return true;
    }
    return false;
}

}  // namespace

bool check_for_the_guest(const launch_options &options)
{
    if (!is_utf8(options.exec[0])) {
        stderr_line().text("invalid value for EXEC: ").echoed(options.exec[0]).write();
        return false;
    }
    for (size_t arg = 1; arg < options.exec.size(); ++arg) {
        const std::string_view text = options.exec[arg];
        if (!is_utf8(text)) {
            stderr_line().text("invalid value for ARG: ").echoed(text).write();
            return false;
        }
    }

    // A virtio-fs tag holds 36 bytes: a longer one makes the library panic.
    // A tag given twice, or the root's own, would shadow or be shadowed: the
    // guest mounts the first device of a tag, and one of the two is lost.
    for (int32_t i = 0; i < options.share_count; ++i) {
        const auto slot = static_cast<size_t>(i);
        const std::string_view spec = options.share_specs[slot];
        const std::string_view tag = text_before_equals(spec);
        if (tag.size() < spec.size() &&
            (tag.empty() || tag.size() > MAX_SHARE_TAG || tag == ROOT_FS_TAG || tag_given_before(options, i))) {
            stderr_line().text("invalid value for ").text(options.share_read_only[slot] != 0 ? "--share-ro" : "--share")
                .text(": ").echoed(spec).write();
            return false;
        }
    }

    // A limit of the guest's devices, whichever way EXEC is handed over.
    const auto shares = static_cast<size_t>(options.share_count);
    const size_t max_shares = max_guest_shares(options.net_socket != nullptr);
    if (shares > max_shares) {
        stderr_line().text("too many shares for the guest: ").number(shares).text(", at most ").number(max_shares).write();
        return false;
    }

    // The library finds an entry's parent by the first entry of its path and
    // serves a path by its last one: an overlay path given twice loses files.
    // One over the guest init's own file takes the init's place, and the
    // machine ends before EXEC.
    for (int32_t i = 0; i < options.overlay_dir_count; ++i) {
        const std::string_view path = options.overlay_dirs[static_cast<size_t>(i)];
        bool refused = lies_at_guest_init(path);
        for (int32_t earlier = 0; earlier < i && !refused; ++earlier)
            refused = same_root_path(path, options.overlay_dirs[static_cast<size_t>(earlier)]);
        if (refused) {
            stderr_line().text("invalid value for --overlay-dir: ").echoed(path).write();
            return false;
        }
    }
    for (int32_t i = 0; i < options.inject_count; ++i) {
        const std::string_view spec = options.injects[static_cast<size_t>(i)];
        const std::string_view path = text_before_equals(spec);
        // A spec without '=' is left to the machine assembly, which says so.
        if (path.size() < spec.size() && (lies_at_guest_init(path) || path_taken_before_inject(options, path, i))) {
            stderr_line().text("invalid value for --inject: ").echoed(spec).write();
            return false;
        }
    }

    return true;
}

// Whether the kernel's command line carries everything as written: every
// word within its bytes, no ARG "--" (the kernel ends its own parameters
// there), and the counts and the length within what the kernel keeps.
bool kernel_line_carries(const launch_options &options)
{
    if (!is_quotable(options.exec[0], false) || !is_quotable(options.workdir, false))
        return false;
    for (size_t arg = 1; arg < options.exec.size(); ++arg) {
        const std::string_view text = options.exec[arg];
        if (!is_quotable(text, true) || text == "--")
            return false;
    }
    for (int32_t i = 0; i < options.env_count; ++i)
        if (!is_kernel_line_entry(options.env[static_cast<size_t>(i)]))
            return false;
    return options.exec.size() - 1 <= MAX_GUEST_ARGS && guest_env_names(options) <= MAX_GUEST_ENV_NAMES &&
           guest_line_length(options) <= MAX_GUEST_LINE;
}


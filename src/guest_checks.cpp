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
    std::array<std::string_view, MAX_LIST_ENTRIES> seen;  // left uninitialised: only the part filled below is read
    size_t names = 0;
    for (int32_t i = 0; i < options.env_count; ++i) {
        const std::string_view name = text_before_equals(options.env[static_cast<size_t>(i)]);
        bool counted = false;
        for (const std::string_view kernel_name : KERNEL_ENV_NAMES)
            counted = counted || name == kernel_name;
        for (size_t earlier = 0; earlier < names && !counted; ++earlier)
            counted = name == seen[earlier];
        if (!counted)
            seen[names++] = name;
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

// A list's entries, by their indices, sorted by a key: entries of one key
// then stand side by side, so that each given-twice check takes one sort
// and one pass, not a comparison of every pair. Fixed capacity: the
// overlay directories and the injects together.
using index_list = std::array<uint8_t, size_t{2} * MAX_LIST_ENTRIES>;

// A path in the guest's root as the library's overlays take it: one
// leading '/' is optional.
std::string_view root_path_key(std::string_view path)
{
    if (path.starts_with('/'))
        path.remove_prefix(1);
    return path;
}

// A total order of paths, quick where they differ near their ends.
int compare_paths(std::string_view left, std::string_view right)
{
    if (left.size() != right.size())
        return left.size() < right.size() ? -1 : 1;
    // Views, not substr(): no bounds check, no C++ library exception.
    const size_t tail = std::min<size_t>(left.size(), 8);
    const std::string_view left_tail(left.data() + left.size() - tail, tail);
    const std::string_view right_tail(right.data() + right.size() - tail, tail);
    const int order_of_tails = left_tail.compare(right_tail);
    return order_of_tails != 0 ? order_of_tails : left.compare(right);
}

// Which shares have a tag that an earlier share (with '=') has.
std::array<bool, MAX_LIST_ENTRIES> tags_given_before(const launch_options &options)
{
    std::array<bool, MAX_LIST_ENTRIES> given_before{};
    index_list order;  // left uninitialised: only the part filled below is read
    size_t count = 0;
    for (int32_t i = 0; i < options.share_count; ++i)
        if (options.shares[static_cast<size_t>(i)].value != nullptr)
            order[count++] = static_cast<uint8_t>(i);
    const auto tag = [&options](uint8_t i) { return options.shares[i].name; };
    std::sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(count), [&tag](uint8_t left, uint8_t right) {
        const int order_of_tags = tag(left).compare(tag(right));
        return order_of_tags != 0 ? order_of_tags < 0 : left < right;
    });
    for (size_t k = 1; k < count; ++k)
        given_before[order[k]] = tag(order[k]) == tag(order[k - 1]);
    return given_before;
}

// Which overlay directories have a path given before, and which injects
// (with '=') have a path that an earlier inject or any overlay directory
// has. Directories are numbered first, then the injects after them.
struct taken_paths {
    std::array<bool, MAX_LIST_ENTRIES> dir{};
    std::array<bool, MAX_LIST_ENTRIES> inject{};
};

taken_paths root_paths_given_before(const launch_options &options)
{
    taken_paths taken;
    const auto dirs = static_cast<size_t>(options.overlay_dir_count);
    index_list order;  // left uninitialised: only the part filled below is read
    size_t count = 0;
    for (size_t i = 0; i < dirs; ++i)
        order[count++] = static_cast<uint8_t>(i);
    for (int32_t i = 0; i < options.inject_count; ++i)
        if (options.injects[static_cast<size_t>(i)].value != nullptr)
            order[count++] = static_cast<uint8_t>(dirs + static_cast<size_t>(i));
    // Each entry's path measured once, not at every comparison.
    std::array<std::string_view, size_t{2} * MAX_LIST_ENTRIES> paths;  // left uninitialised: only the part filled below is read
    for (size_t k = 0; k < count; ++k) {
        const uint8_t entry = order[k];
        paths[entry] = root_path_key(entry < dirs ? std::string_view(options.overlay_dirs[entry]) : options.injects[entry - dirs].name);
    }
    // Within one path, the directories first, then the injects, each in
    // command-line order. Any order of the paths keeps equal ones together:
    // by length, then by their last bytes, where overlay paths most often
    // differ, then by the whole text.
    std::sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(count), [&paths](uint8_t left, uint8_t right) {
        const int order_of_paths = compare_paths(paths[left], paths[right]);
        return order_of_paths != 0 ? order_of_paths < 0 : left < right;
    });
    for (size_t k = 1; k < count; ++k) {
        if (paths[order[k]] != paths[order[k - 1]])
            continue;
        if (order[k] < dirs)
            taken.dir[order[k]] = true;
        else
            taken.inject[order[k] - dirs] = true;
    }
    return taken;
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
    const std::array<bool, MAX_LIST_ENTRIES> tag_given_before = tags_given_before(options);
    for (int32_t i = 0; i < options.share_count; ++i) {
        const auto slot = static_cast<size_t>(i);
        const name_value_spec &share = options.shares[slot];
        const std::string_view tag = share.name;
        if (share.value != nullptr &&
            (tag.empty() || tag.size() > MAX_SHARE_TAG || tag == ROOT_FS_TAG || tag_given_before[slot])) {
            stderr_line().text("invalid value for ").text(options.share_read_only[slot] != 0 ? "--share-ro" : "--share")
                .text(": ").echoed(share.spec).write();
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
    const taken_paths taken = root_paths_given_before(options);
    for (int32_t i = 0; i < options.overlay_dir_count; ++i) {
        const auto slot = static_cast<size_t>(i);
        const std::string_view path = options.overlay_dirs[slot];
        if (lies_at_guest_init(path) || taken.dir[slot]) {
            stderr_line().text("invalid value for --overlay-dir: ").echoed(path).write();
            return false;
        }
    }
    for (int32_t i = 0; i < options.inject_count; ++i) {
        const auto slot = static_cast<size_t>(i);
        const name_value_spec &inject = options.injects[slot];
        // A spec without '=' is left to the machine assembly, which says so.
        if (inject.value != nullptr && (lies_at_guest_init(inject.name) || taken.inject[slot])) {
            stderr_line().text("invalid value for --inject: ").echoed(inject.spec).write();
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


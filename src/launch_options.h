// SPDX-License-Identifier: Apache-2.0
// The parsed command line of velnor-krun.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// Capacity of each list; --share and --share-ro fill one list together.
inline constexpr int32_t MAX_LIST_ENTRIES = 64;

// The values of --log-level, in the order of the library's levels 0 to 5.
inline constexpr std::array<std::string_view, 6> LOG_LEVEL_NAMES = {"off", "error", "warn", "info", "debug", "trace"};

// Every option of the command line, one row each: the scan dispatches on
// the row a word names, and --help is written from the rows.
enum class option_id {
    root, root_ro, vsock_port, vsock_sock, net_sock, cpus, mem, workdir,
    share, share_ro, env, overlay_dir, inject, log_level, status_fd,
};

// How an option takes its value: none (a flag), any text, a number up to
// the row's max, one of the log levels, a descriptor, or a list entry.
enum class option_value { none, text, number, log_level, descriptor, list };

struct option_row {
    std::string_view name;
    option_id id;
    option_value value;
    uint64_t max;                  // for numbers and descriptors: the largest accepted
    std::string_view value_name;   // the value in --help: DIR, N, TAG=DIR; empty for none
    std::string_view help;
};

inline constexpr std::array<option_row, 15> OPTION_TABLE = {{
    {"--root", option_id::root, option_value::text, 0, "DIR", "host directory that becomes the guest's root (required)"},
    {"--root-ro", option_id::root_ro, option_value::none, 0, "", "attach the root read-only"},
    {"--vsock-port", option_id::vsock_port, option_value::number, 2147483647, "N",
     "guest vsock port, 0 to 2147483647 (required)"},
    {"--vsock-sock", option_id::vsock_sock, option_value::text, 0, "PATH", "host unix socket paired with the port (required)"},
    {"--net-sock", option_id::net_sock, option_value::text, 0, "PATH", "host unix stream socket for the guest's network link"},
    {"--cpus", option_id::cpus, option_value::number, 255, "N", "virtual CPUs, 0 to 255 (default 2)"},
    {"--mem", option_id::mem, option_value::number, 4294967295, "N", "guest memory in MiB (default 1024)"},
    {"--workdir", option_id::workdir, option_value::text, 0, "DIR", "working directory of EXEC in the guest (default /)"},
    {"--share", option_id::share, option_value::list, 0, "TAG=DIR",
     "share a host directory read-write; with --share-ro as many as the guest boots"},
    {"--share-ro", option_id::share_ro, option_value::list, 0, "TAG=DIR", "share a host directory read-only"},
    {"--env", option_id::env, option_value::list, 0, "K=V", "environment entry of EXEC (up to 64)"},
    {"--overlay-dir", option_id::overlay_dir, option_value::list, 0, "PATH", "empty directory laid over the guest's root (up to 64)"},
    {"--inject", option_id::inject, option_value::list, 0, "PATH=FILE", "host file laid over the guest's root (up to 64)"},
    {"--log-level", option_id::log_level, option_value::log_level, 0, "LEVEL",
     "the library's messages: off, error, warn, info, debug, trace"},
    {"--status-fd", option_id::status_fd, option_value::descriptor, 2147483647, "N",
     "report how the run ends, as JSON lines, on descriptor N"},
}};

// How EXEC, its arguments, the entries and the working directory reach the
// guest: on the guest kernel's command line (krun_set_workdir and
// krun_set_exec), or in the guest init's config file placed in the root.
enum class exec_handover { kernel_line, config_file };

// A TAG=HOSTDIR or PATH=HOSTFILE spec, split once, by the scan, at its first
// '='. Without '=' it is malformed, which the assembly reports where its
// call would be made.
struct name_value_spec {
    const char *spec = nullptr;   // the whole word, for messages
    std::string_view name;        // before the '=', or the whole word
    const char *value = nullptr;  // behind the '=' (argv's own, NUL-terminated); null without one
};

struct launch_options {
    const char *root_dir = nullptr;  // required
    bool root_read_only = false;
    const char *vsock_socket = nullptr;  // required
    int32_t vsock_port = -1;             // -1: not given
    const char *net_socket = nullptr;    // absent: no network link
    int32_t cpus = 2;                    // 0..255
    uint32_t mem_mib = 1024;
    const char *workdir = "/";
    int32_t log_level = -1;  // index into LOG_LEVEL_NAMES; -1: the library's logging stays off
    int32_t status_fd = -1;  // a descriptor open for writing; -1: no status channel

    // TAG=HOSTDIR.
    std::array<name_value_spec, MAX_LIST_ENTRIES> shares{};
    std::array<uint8_t, MAX_LIST_ENTRIES> share_read_only{};
    int32_t share_count = 0;

    // One slot more than the capacity for the terminating null.
    std::array<const char *, MAX_LIST_ENTRIES + 1> env{};
    int32_t env_count = 0;

    std::array<const char *, MAX_LIST_ENTRIES> overlay_dirs{};
    int32_t overlay_dir_count = 0;

    // PATH=HOSTFILE.
    std::array<name_value_spec, MAX_LIST_ENTRIES> injects{};
    int32_t inject_count = 0;

    // EXEC and its arguments, argv's own words: the null that ends argv
    // stands right behind the span, as the library's argument list needs.
    std::span<char *const> exec;
};

// Scans argv and checks that the required options and EXEC are there; each
// value is checked where it stands. Every text stored refers to argv's own
// strings; nothing after the scan reads argv. On a rejection it has written exactly one line to stderr and
// returns false. What the guest makes of the whole line is checked after it
// (guest_checks.h).
bool parse_launch_options(int argc, char *const argv[], launch_options &options);

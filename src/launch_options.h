// SPDX-License-Identifier: Apache-2.0
// The parsed command line of velnor-krun.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Capacity of each list; --share and --share-ro fill one list together.
inline constexpr int32_t MAX_LIST_ENTRIES = 64;

// The values of --log-level, in the order of the library's levels 0 to 5.
inline constexpr std::array<std::string_view, 6> LOG_LEVEL_NAMES = {"off", "error", "warn", "info", "debug", "trace"};

// How EXEC, its arguments, the entries and the working directory reach the
// guest: on the guest kernel's command line (krun_set_workdir and
// krun_set_exec), or in the guest init's config file placed in the root.
enum class exec_handover { kernel_line, config_file };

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

    // Share specs stay unsplit (TAG=HOSTDIR) until the machine is assembled.
    std::array<const char *, MAX_LIST_ENTRIES> share_specs{};
    std::array<uint8_t, MAX_LIST_ENTRIES> share_read_only{};
    int32_t share_count = 0;

    // One slot more than the capacity for the terminating null.
    std::array<const char *, MAX_LIST_ENTRIES + 1> env{};
    int32_t env_count = 0;

    std::array<const char *, MAX_LIST_ENTRIES> overlay_dirs{};
    int32_t overlay_dir_count = 0;

    // PATH=HOSTFILE specs, unsplit.
    std::array<const char *, MAX_LIST_ENTRIES> injects{};
    int32_t inject_count = 0;

    // Position of EXEC in argv; its arguments follow it up to argv's null.
    int32_t exec_index = -1;

    // Chosen after the scan, by what the kernel's line carries and by what
    // the guest's root holds.
    exec_handover handover = exec_handover::kernel_line;
};

// Scans argv and checks that the required options and EXEC are there; each
// value is checked where it stands. Every text stored refers to argv's own
// strings. On a rejection it has written exactly one line to stderr and
// returns false. What the guest makes of the whole line is checked after it
// (guest_checks.h).
bool parse_launch_options(int argc, char *const argv[], launch_options &options);

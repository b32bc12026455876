// SPDX-License-Identifier: Apache-2.0
#include "machine.h"

#include "confinement.h"
#include "failure.h"
#include "guest_config.h"
#include "guest_text.h"
#include "host_paths.h"
#include "krun_library.h"
#include "root_overlays.h"
#include "name_value_split.h"
#include "status_channel.h"

namespace {

constexpr char SHARE_SPEC_MESSAGE[] = "--share expects TAG=HOSTDIR";

// The library's logging: its default target (stderr), plain text without
// terminal colours, and a level that no environment variable can change.
constexpr int LOG_TARGET_DEFAULT = -1;
constexpr uint32_t LOG_STYLE_NO_COLOURS = 2;
constexpr uint32_t LOG_OPTION_NO_ENVIRONMENT = 1;

// Adds every share in command-line order.
void add_shares(uint32_t ctx_id, const launch_options &options)
{
    const krun_library &krun = load_libkrun();
    for (int32_t i = 0; i < options.share_count; ++i) {
        const auto slot = static_cast<size_t>(i);
        const char *tag = copy_spec_name(options.shares[slot], SHARE_SPEC_MESSAGE);
        const char *host_dir = options.shares[slot].value;
        const bool read_only = options.share_read_only[slot] != 0;
        const char *held_dir = require_held_directory(read_only ? "--share-ro" : "--share", host_dir, read_only);
        // The analyzer counts the copy as lost when a refusal ends the process.
        // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
        require_success("krun_add_virtiofs3",
                        krun.add_virtiofs3(ctx_id, tag, held_dir, 0, read_only));
    }
}

}  // namespace

void assemble_and_start(const launch_options &options, exec_handover handover)
{
    // Before the first library call; nothing before it needs the library.
    const krun_library &krun = load_libkrun();

    // Once only: the library aborts when its logging is set up twice.
    if (options.log_level >= 0)
        require_success("krun_init_log", krun.init_log(LOG_TARGET_DEFAULT, static_cast<uint32_t>(options.log_level),
                                                       LOG_STYLE_NO_COLOURS, LOG_OPTION_NO_ENVIRONMENT));

    const int32_t created = krun.create_ctx();
    if (created < 0)
        report_failure("krun_create_ctx", created);
    const auto ctx_id = static_cast<uint32_t>(created);

    require_success("krun_set_vm_config",
                    krun.set_vm_config(ctx_id, static_cast<uint8_t>(options.cpus), options.mem_mib));

    const char *held_root = require_held_root(options.root_dir, options.root_read_only);
    if (options.root_read_only) {
        require_mount_points_in_read_only_root(options);
        require_success("krun_add_virtiofs3(root)", krun.add_virtiofs3(ctx_id, ROOT_FS_TAG, held_root, 0, true));
    } else {
        require_success("krun_set_root", krun.set_root(ctx_id, held_root));
    }

    add_overlay_dirs(ctx_id, options);
    add_injected_files(ctx_id, options);
    add_shares(ctx_id, options);

    if (options.net_socket != nullptr) {
        // The library would connect only once the machine runs, and a
        // missing peer stalls it there for good.
        require_socket("--net-sock", options.net_socket);
        // Static: the library may keep the address for the life of the process.
        static std::array<uint8_t, 6> guest_mac;
        guest_mac = GUEST_MAC;
        require_success("krun_add_net_unixstream",
                        krun.add_net_unixstream(ctx_id, options.net_socket, -1, guest_mac.data(), 0, 0));
    }

    require_success("krun_disable_implicit_vsock", krun.disable_implicit_vsock(ctx_id));
    require_success("krun_add_vsock", krun.add_vsock(ctx_id, 0));
    // Where the machine cannot bind its socket, nobody ever hears the guest.
    require_socket_place("--vsock-sock", options.vsock_socket);
    require_success("krun_add_vsock_port2",
                    krun.add_vsock_port2(ctx_id, static_cast<uint32_t>(options.vsock_port),
                                         options.vsock_socket, true));

    // The guest init gives up before EXEC, and the machine ends with 0.
    require_workdir_in_root(options);
    if (handover == exec_handover::kernel_line) {
        require_success("krun_set_workdir", krun.set_workdir(ctx_id, options.workdir));
        // Its arguments end with the null behind the span.
        require_success("krun_set_exec",
                        krun.set_exec(ctx_id, options.exec[0], options.exec.data() + 1, options.env.data()));
    } else {
        // One shot: the init reads the file once, and EXEC then sees the root as it is.
        const guest_config config = build_guest_config(options);
        if (config.data == nullptr)
            fail_out_of_memory();
        require_success("krun_fs_add_overlay_file(config)",
                        krun.fs_add_overlay_file(ctx_id, ROOT_FS_TAG, GUEST_CONFIG_NAME, config.data, config.length,
                                                 OVERLAY_FILE_MODE, true));
    }

    // Every check and call made, the process still single-threaded.
    report_status_starting(confine_machine());
    report_failure("krun_start_enter", krun.start_enter(ctx_id));
}

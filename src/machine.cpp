#include "machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exit_status.h"
#include "krun.h"
#include "root_overlays.h"

char *split_spec(const char *spec, const char *malformed_message, const char *&value)
{
    const char *equals = strchr(spec, '=');
    if (equals == nullptr) {
        fwrite(malformed_message, 1, strlen(malformed_message), stderr);
        return nullptr;
    }
    char *copy = strdup(spec);
    if (copy == nullptr) {
        constexpr char OUT_OF_MEMORY[] = "velnor-krun: out of memory\n";
        fwrite(OUT_OF_MEMORY, 1, sizeof OUT_OF_MEMORY - 1, stderr);
        exit(EXIT_LAUNCH_FAILURE);
    }
    char *separator = copy + (equals - spec);
    *separator = '\0';
    value = separator + 1;
    return copy;
}

namespace {

constexpr char SHARE_SPEC_MESSAGE[] = "--share expects TAG=HOSTDIR\n";

// Adds every share in command-line order; false after a spec without "=".
bool add_shares(uint32_t ctx_id, const launch_options &options)
{
    for (int32_t i = 0; i < options.share_count; ++i) {
        const auto slot = static_cast<size_t>(i);
        const char *host_dir = nullptr;
        const char *tag = split_spec(options.share_specs[slot], SHARE_SPEC_MESSAGE, host_dir);
        if (tag == nullptr)
            return false;
        // The analyzer counts the copy as lost when a refusal ends the process.
        // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
        require_success("krun_add_virtiofs3",
                        krun_add_virtiofs3(ctx_id, tag, host_dir, 0, options.share_read_only[slot] != 0));
    }
    return true;
}

}  // namespace

int assemble_and_start(const launch_options &options, char *const argv[])
{
    const int32_t created = krun_create_ctx();
    if (created < 0)
        report_failure("krun_create_ctx", created);
    const auto ctx_id = static_cast<uint32_t>(created);

    require_success("krun_set_vm_config",
                    krun_set_vm_config(ctx_id, static_cast<uint8_t>(options.cpus), options.mem_mib));

    if (options.root_read_only)
        require_success("krun_add_virtiofs3(root)",
                        krun_add_virtiofs3(ctx_id, ROOT_FS_TAG, options.root_dir, 0, true));
    else
        require_success("krun_set_root", krun_set_root(ctx_id, options.root_dir));

    add_overlay_dirs(ctx_id, options);
    if (add_injected_files(ctx_id, options) != 0)
        return EXIT_USAGE;

    if (!add_shares(ctx_id, options))
        return EXIT_USAGE;

    if (options.net_socket != nullptr) {
        // Static: the library may keep the address for the life of the process.
        static std::array<uint8_t, 6> guest_mac;
        guest_mac = GUEST_MAC;
        require_success("krun_add_net_unixstream",
                        krun_add_net_unixstream(ctx_id, options.net_socket, -1, guest_mac.data(), 0, 0));
    }

    require_success("krun_disable_implicit_vsock", krun_disable_implicit_vsock(ctx_id));
    require_success("krun_add_vsock", krun_add_vsock(ctx_id, 0));
    require_success("krun_add_vsock_port2",
                    krun_add_vsock_port2(ctx_id, static_cast<uint32_t>(options.vsock_port),
                                         options.vsock_socket, true));

    require_success("krun_set_workdir", krun_set_workdir(ctx_id, options.workdir));

    const auto exec = static_cast<size_t>(options.exec_index);
    require_success("krun_set_exec",
                    krun_set_exec(ctx_id, argv[exec], &argv[exec + 1], options.env.data()));

    report_failure("krun_start_enter", krun_start_enter(ctx_id));
}

// SPDX-License-Identifier: Apache-2.0
// krun-recorder: a stand-in for libkrun that configures no machine. Every
// entry point records its call with every argument (record.h), gives the
// result that KRUN_RECORDER_FAIL asks for (rules.h), and the start call does
// what KRUN_RECORDER_START says (at_start.h). See standin/README.md.

#include <cstring>

#include "../src/krun.h"
#include "at_start.h"
#include "library_checks.h"
#include "record.h"

namespace {

// The guest init's config file at the root, as the launcher places it: a
// test reads EXEC's arguments and entries back from it, however long.
bool is_guest_config(const char *fs_tag, const char *path)
{
    // The null checks come first because strcmp must not be given null. Both spellings of the
    // path, with and without the leading slash, name the same file at the root.
    return fs_tag != nullptr && path != nullptr && strcmp(fs_tag, "/dev/root") == 0 &&
           (strcmp(path, ".krun_config.json") == 0 || strcmp(path, "/.krun_config.json") == 0);
}

}  // namespace

extern "C" {

// Sets the pattern for the configuring calls below: the arguments are recorded in the order of the
// signature before the result is settled, so a refused call shows them too. There is no ctx_id, as
// the launcher sets up logging before it creates a context.
int32_t krun_init_log(int target_fd, uint32_t level, uint32_t style, uint32_t options)
{
    call_record call("krun_init_log");
    call.signed_argument("target_fd", target_fd);
    call.unsigned_argument("level", level);
    call.unsigned_argument("style", style);
    call.unsigned_argument("options", options);
    return call.finish_as_configured();
}

// A rule's code for krun_create_ctx is the context id it hands out.
int32_t krun_create_ctx(void)
{
    call_record call("krun_create_ctx");
    return call.finish_as_configured();
}

int32_t krun_set_vm_config(uint32_t ctx_id, uint8_t num_vcpus, uint32_t ram_mib)
{
    call_record call("krun_set_vm_config");
    call.unsigned_argument("ctx_id", ctx_id);
    // The count arrives as uint8_t, so the launcher's largest --cpus value, 255, just fits.
    call.unsigned_argument("num_vcpus", num_vcpus);
    call.unsigned_argument("ram_mib", ram_mib);
    return call.finish_as_configured(vm_config_refusal(num_vcpus, ram_mib));
}

int32_t krun_set_root(uint32_t ctx_id, const char *root_path)
{
    call_record call("krun_set_root");
    call.unsigned_argument("ctx_id", ctx_id);
    call.directory_argument("root_path", root_path);
    const int32_t result = call.finish_as_configured();
    if (result == 0)
        note_root_attached(nullptr);
    return result;
}

int32_t krun_add_virtiofs3(uint32_t ctx_id, const char *tag, const char *path, uint64_t shm_size, bool read_only)
{
    call_record call("krun_add_virtiofs3");
    call.unsigned_argument("ctx_id", ctx_id);
    call.text_argument("tag", tag);
    call.directory_argument("path", path);
    call.unsigned_argument("shm_size", shm_size);
    call.bool_argument("read_only", read_only);
    const int32_t result = call.finish_as_configured();
    if (result == 0)
        note_root_attached(tag);
    return result;
}

int32_t krun_fs_add_overlay_dir(uint32_t ctx_id, const char *fs_tag, const char *path, uint32_t mode)
{
    call_record call("krun_fs_add_overlay_dir");
    call.unsigned_argument("ctx_id", ctx_id);
    call.text_argument("fs_tag", fs_tag);
    call.text_argument("path", path);
    // Recorded in octal, so the launcher's directory mode can be read as 40755 and not as decimal
    // 16877.
    call.octal_argument("mode", mode);
    // The refusal is worked out before this path is noted below, so the call is not judged against
    // its own entry.
    const int32_t result = call.finish_as_configured(overlay_dir_refusal(fs_tag, path));
    if (result == 0)
        note_overlay_entry(path, true);
    return result;
}

int32_t krun_fs_add_overlay_file(uint32_t ctx_id, const char *fs_tag, const char *path, const uint8_t *data,
                                 size_t data_len, uint32_t mode, bool one_shot)
{
    call_record call("krun_fs_add_overlay_file");
    call.unsigned_argument("ctx_id", ctx_id);
    call.text_argument("fs_tag", fs_tag);
    // The path must be recorded directly before the data: print_dry_run_summary searches the
    // record for the config file's path followed by "data=" to tell which way EXEC was handed
    // over.
    call.text_argument("path", path);
    call.data_argument("data", data, data_len, is_guest_config(fs_tag, path));
    call.unsigned_argument("data_len", data_len);
    call.octal_argument("mode", mode);
    call.bool_argument("one_shot", one_shot);
    const int32_t result = call.finish_as_configured(overlay_file_refusal(fs_tag, path));
    // The flag false notes a file, where krun_fs_add_overlay_dir notes a directory with true. A
    // refused file leaves no note.
    if (result == 0)
        note_overlay_entry(path, false);
    return result;
}

int32_t krun_add_net_unixstream(uint32_t ctx_id, const char *path, int fd, uint8_t *mac, uint32_t features,
                                uint32_t flags)
{
    call_record call("krun_add_net_unixstream");
    call.unsigned_argument("ctx_id", ctx_id);
    call.text_argument("path", path);
    // The launcher names its peer by path and passes -1 here.
    call.signed_argument("fd", fd);
    call.mac_argument("mac", mac);
    call.unsigned_argument("features", features);
    call.unsigned_argument("flags", flags);
    return call.finish_as_configured();
}

// The launcher calls this just before krun_add_vsock, which then adds the device explicitly with
// tsi_features 0.
int32_t krun_disable_implicit_vsock(uint32_t ctx_id)
{
    call_record call("krun_disable_implicit_vsock");
    call.unsigned_argument("ctx_id", ctx_id);
    return call.finish_as_configured();
}

int32_t krun_add_vsock(uint32_t ctx_id, uint32_t tsi_features)
{
    call_record call("krun_add_vsock");
    call.unsigned_argument("ctx_id", ctx_id);
    call.unsigned_argument("tsi_features", tsi_features);
    return call.finish_as_configured();
}

#ifndef KRUN_RECORDER_WITHOUT_VSOCK_PORT2  // a build that lacks one entry point, for the tests
int32_t krun_add_vsock_port2(uint32_t ctx_id, uint32_t port, const char *path, bool listen)
{
    call_record call("krun_add_vsock_port2");
    call.unsigned_argument("ctx_id", ctx_id);
    call.unsigned_argument("port", port);
    call.text_argument("path", path);
    call.bool_argument("listen", listen);
    const int32_t result = call.finish_as_configured(vsock_port_refusal(path, listen));
    // Only a port that was accepted and listens is noted. The socket is not bound here but in
    // record_start, and not at all when the start is configured to return.
    if (result == 0 && listen)
        note_vsock_listener(path);
    return result;
}
#endif

// Reached only when EXEC goes over the kernel's line; with the config file the launcher makes
// neither this call nor krun_set_exec.
int32_t krun_set_workdir(uint32_t ctx_id, const char *workdir)
{
    call_record call("krun_set_workdir");
    call.unsigned_argument("ctx_id", ctx_id);
    call.text_argument("workdir", workdir);
    return call.finish_as_configured();
}

int32_t krun_set_exec(uint32_t ctx_id, const char *exec_path, const char *const argv[], const char *const envp[])
{
    // print_dry_run_summary looks for this name at the start of a record line, so the two must
    // stay alike.
    call_record call("krun_set_exec");
    call.unsigned_argument("ctx_id", ctx_id);
    call.text_argument("exec_path", exec_path);
    // Holds what follows EXEC, not EXEC itself: for "/bin/ls -l" exec_path is "/bin/ls" and the
    // list is "-l" and the null. Both lists carry no count and end at their null, for which the
    // launcher's env array keeps a spare slot.
    call.list_argument("argv", argv);
    call.list_argument("envp", envp);
    return call.finish_as_configured();
}

// Comes back only when the start is configured to return; the launcher then reports the value as a
// failed start.
int32_t krun_start_enter(uint32_t ctx_id) { return record_start(ctx_id); }

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
// The libkrun entry points that velnor-krun calls, declared with the
// library's own parameter types. Every text is NUL-terminated; every call
// returns a signed 32-bit status (or, for krun_create_ctx, the context id).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

int32_t krun_init_log(int target_fd, uint32_t level, uint32_t style, uint32_t options);
int32_t krun_create_ctx(void);
int32_t krun_set_vm_config(uint32_t ctx_id, uint8_t num_vcpus, uint32_t ram_mib);
int32_t krun_set_root(uint32_t ctx_id, const char *root_path);
int32_t krun_add_virtiofs3(uint32_t ctx_id, const char *tag, const char *path, uint64_t shm_size,
                           bool read_only);
int32_t krun_fs_add_overlay_dir(uint32_t ctx_id, const char *fs_tag, const char *path,
                                uint32_t mode);
int32_t krun_fs_add_overlay_file(uint32_t ctx_id, const char *fs_tag, const char *path,
                                 const uint8_t *data, size_t data_len, uint32_t mode,
                                 bool one_shot);
int32_t krun_add_net_unixstream(uint32_t ctx_id, const char *path, int fd, uint8_t *mac,
                                uint32_t features, uint32_t flags);
int32_t krun_disable_implicit_vsock(uint32_t ctx_id);
int32_t krun_add_vsock(uint32_t ctx_id, uint32_t tsi_features);
int32_t krun_add_vsock_port2(uint32_t ctx_id, uint32_t port, const char *path, bool listen);
int32_t krun_set_workdir(uint32_t ctx_id, const char *workdir);
int32_t krun_set_exec(uint32_t ctx_id, const char *exec_path, const char *const argv[],
                      const char *const envp[]);
int32_t krun_start_enter(uint32_t ctx_id);

}  // extern "C"

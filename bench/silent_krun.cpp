// SPDX-License-Identifier: Apache-2.0
// A libkrun that does nothing: every entry point accepts, and the start call
// ends the process at once, as a machine that exits 0 would. The benchmark
// runs the launcher and its floor against it, so that only their own cost
// is measured.

#include <unistd.h>

#include "../src/krun.h"

extern "C" {

int32_t krun_init_log(int, uint32_t, uint32_t, uint32_t) { return 0; }
int32_t krun_create_ctx(void) { return 0; }
int32_t krun_set_vm_config(uint32_t, uint8_t, uint32_t) { return 0; }
int32_t krun_set_root(uint32_t, const char *) { return 0; }
int32_t krun_add_virtiofs3(uint32_t, const char *, const char *, uint64_t, bool) { return 0; }
int32_t krun_fs_add_overlay_dir(uint32_t, const char *, const char *, uint32_t) { return 0; }
int32_t krun_fs_add_overlay_file(uint32_t, const char *, const char *, const uint8_t *, size_t, uint32_t, bool)
{
    return 0;
}
int32_t krun_add_net_unixstream(uint32_t, const char *, int, uint8_t *, uint32_t, uint32_t) { return 0; }
int32_t krun_disable_implicit_vsock(uint32_t) { return 0; }
int32_t krun_add_vsock(uint32_t, uint32_t) { return 0; }
int32_t krun_add_vsock_port2(uint32_t, uint32_t, const char *, bool) { return 0; }
int32_t krun_set_workdir(uint32_t, const char *) { return 0; }
int32_t krun_set_exec(uint32_t, const char *, const char *const[], const char *const[]) { return 0; }
int32_t krun_start_enter(uint32_t) { _exit(0); }

}  // extern "C"

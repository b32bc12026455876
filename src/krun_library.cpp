// SPDX-License-Identifier: Apache-2.0
#include "krun_library.h"

#include <dlfcn.h>

#include "failure.h"

namespace {

constexpr char LIBRARY_NAME[] = "libkrun.so.1";

krun_library loaded{};
bool is_loaded = false;

[[noreturn]] void fail_to_load(const char *entry_point)
{
    const char *reason = dlerror();
    stderr_line().text("velnor-krun: ").text(LIBRARY_NAME).text(": ").echoed(reason != nullptr ? reason : "").write();
    exit_with_missing_library(entry_point);
}

template <class Function>
void look_up(Function &entry, const char *name)
{
    dlerror();
    void *symbol = dlsym(RTLD_DEFAULT, name);
    if (symbol == nullptr)
        fail_to_load(name);
    entry = reinterpret_cast<Function>(symbol);
}

}  // namespace

const krun_library &load_libkrun()
{
    if (is_loaded)
        return loaded;
    // Global, so that its entry points are found where a preloaded
    // library's are not; all bound now, as the launcher itself is.
    if (dlopen(LIBRARY_NAME, RTLD_NOW | RTLD_GLOBAL) == nullptr)
        fail_to_load(nullptr);
    look_up(loaded.init_log, "krun_init_log");
    look_up(loaded.create_ctx, "krun_create_ctx");
    look_up(loaded.set_vm_config, "krun_set_vm_config");
    look_up(loaded.set_root, "krun_set_root");
    look_up(loaded.add_virtiofs3, "krun_add_virtiofs3");
    look_up(loaded.fs_add_overlay_dir, "krun_fs_add_overlay_dir");
    look_up(loaded.fs_add_overlay_file, "krun_fs_add_overlay_file");
    look_up(loaded.add_net_unixstream, "krun_add_net_unixstream");
    look_up(loaded.disable_implicit_vsock, "krun_disable_implicit_vsock");
    look_up(loaded.add_vsock, "krun_add_vsock");
    look_up(loaded.add_vsock_port2, "krun_add_vsock_port2");
    look_up(loaded.set_workdir, "krun_set_workdir");
    look_up(loaded.set_exec, "krun_set_exec");
    look_up(loaded.start_enter, "krun_start_enter");
    is_loaded = true;
    return loaded;
}

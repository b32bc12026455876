// SPDX-License-Identifier: Apache-2.0
// libkrun, loaded at run time. A launcher started where libkrun.so.1 cannot
// be found, or lacks an entry point, then ends as a failure of its own
// (status 125 and its line), never with the loader's status 127, which is
// also what the guest init gives a missing EXEC.
#pragma once

#include "krun.h"

// Every entry point the launcher calls, typed as krun.h declares it.
struct krun_library {
    decltype(&krun_init_log) init_log;
    decltype(&krun_create_ctx) create_ctx;
    decltype(&krun_set_vm_config) set_vm_config;
    decltype(&krun_set_root) set_root;
    decltype(&krun_add_virtiofs3) add_virtiofs3;
    decltype(&krun_fs_add_overlay_dir) fs_add_overlay_dir;
    decltype(&krun_fs_add_overlay_file) fs_add_overlay_file;
    decltype(&krun_add_net_unixstream) add_net_unixstream;
    decltype(&krun_disable_implicit_vsock) disable_implicit_vsock;
    decltype(&krun_add_vsock) add_vsock;
    decltype(&krun_add_vsock_port2) add_vsock_port2;
    decltype(&krun_set_workdir) set_workdir;
    decltype(&krun_set_exec) set_exec;
    decltype(&krun_start_enter) start_enter;
};

// Loads libkrun.so.1 where the loader would find it (LD_LIBRARY_PATH, the
// launcher's run path, the system's directories) and looks each entry point
// up in the process's global scope, so that a library preloaded in front of
// libkrun still comes first. Where the library or an entry point cannot be
// found, writes "velnor-krun: libkrun.so.1: REASON" (the loader's text) and
// exits with EXIT_LAUNCH_FAILURE, kind library. Once loaded, it stays.
const krun_library &load_libkrun();

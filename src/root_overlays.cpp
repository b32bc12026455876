// SPDX-License-Identifier: Apache-2.0
#include "root_overlays.h"

#include "failure.h"
#include "guest_text.h"
#include "host_paths.h"
#include "krun_library.h"
#include "name_value_split.h"

namespace {

// Lays the command line's directories and host files over the guest's root, which the library
// knows by ROOT_FS_TAG. assemble_and_start calls both functions once the root is attached,
// directories before files.
constexpr char INJECT_SPEC_MESSAGE[] = "--inject expects PATH=HOSTFILE";

}  // namespace

void add_overlay_dirs(uint32_t ctx_id, const launch_options &options)
{
    const krun_library &krun = load_libkrun();
    for (int32_t i = 0; i < options.overlay_dir_count; ++i)
        require_success("krun_fs_add_overlay_dir",
                        krun.fs_add_overlay_dir(ctx_id, ROOT_FS_TAG, options.overlay_dirs[static_cast<size_t>(i)],
                                                OVERLAY_DIR_MODE));
}

void add_injected_files(uint32_t ctx_id, const launch_options &options)
{
    const krun_library &krun = load_libkrun();
    for (int32_t i = 0; i < options.inject_count; ++i) {
        const name_value_spec &inject = options.injects[static_cast<size_t>(i)];
        const char *guest_path = copy_spec_name(inject, INJECT_SPEC_MESSAGE);
        const char *host_name = inject.value;
        const host_file_contents contents = load_host_file(host_name);
        // The analyzer counts the copy as lost when a refusal ends the process.
        // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
        require_success("krun_fs_add_overlay_file",
                        krun.fs_add_overlay_file(ctx_id, ROOT_FS_TAG, guest_path, contents.data, contents.length,
                                                 OVERLAY_FILE_MODE, false));
    }
}

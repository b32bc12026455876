// SPDX-License-Identifier: Apache-2.0
// Directories and whole host files layered into the guest's root filesystem.
#pragma once

#include <cstdint>

#include "launch_options.h"

inline constexpr uint32_t OVERLAY_DIR_MODE = 040755;    // S_IFDIR | rwxr-xr-x
inline constexpr uint32_t OVERLAY_FILE_MODE = 0100644;  // S_IFREG | rw-r--r--

// Offers every --overlay-dir entry in command-line order; a refusal ends the run.
void add_overlay_dirs(uint32_t ctx_id, const launch_options &options);

// Offers every --inject entry in command-line order; a spec without "="
// ends the run with EXIT_USAGE and its line, a refusal with its own.
void add_injected_files(uint32_t ctx_id, const launch_options &options);

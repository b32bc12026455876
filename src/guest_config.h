// SPDX-License-Identifier: Apache-2.0
// The guest init's config file. Where the guest kernel's command line
// cannot carry EXEC, its arguments, the entries or the working directory as
// written, or where the guest's root holds a config file of its own, the
// launcher hands them to the guest init in this file, laid over the root,
// instead of to krun_set_workdir and krun_set_exec. The init reads it once
// and runs EXEC with exactly these arguments, entries and directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launch_options.h"

// Where the init looks for the file, as the library's overlay takes it.
inline constexpr char GUEST_CONFIG_NAME[] = ".krun_config.json";

// Whether a guest path, taken from the guest's root, names the config file.
bool names_guest_config(std::string_view guest_path);

// After the checks, before any library call, once: the kernel's line where
// it carries everything as written and the held root holds nothing at the
// config file's name, which the init would read; else the config file.
exec_handover choose_exec_handover(const launch_options &options);

// On the config file's way, an --inject of the config file is refused: it
// writes the line and returns false.
bool check_config_file_inject(const launch_options &options, exec_handover handover);

struct guest_config {
    const uint8_t *data;  // null when there was no memory; never released
    size_t length;
};

// {"Cmd":[EXEC,ARG...],"Env":[ENTRY...],"WorkingDir":"DIR"}: strings
// escaped as JSON wants them ('"' and '\' behind a backslash, bytes below
// 0x20 as \u00XX), UTF-8 as it is; one entry per name, the last one given.
guest_config build_guest_config(const launch_options &options);

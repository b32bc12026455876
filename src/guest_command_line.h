// SPDX-License-Identifier: Apache-2.0
// What the guest receives. The library can hand EXEC, its arguments, the
// --env entries and the working directory to the guest on the guest
// kernel's command line, each in double quotes with nothing escaped; the
// kernel splits that line by its own rules and keeps only so much of it.
// What that line cannot carry as written goes to the guest init in its
// config file instead (guest_config.h). What neither way carries is refused
// before any library call.
#pragma once

#include <string_view>

#include "launch_options.h"

// NAME=VALUE with a non-empty NAME that is none of the guest init's own
// (KRUN_INIT, KRUN_WORKDIR, KRUN_INIT_PID1), all of it UTF-8: the guest
// init ignores a config file with any other byte.
bool is_guest_env_entry(std::string_view entry);

// UTF-8.
bool is_guest_workdir(std::string_view directory);

// The text before the first '=': an --env entry's name, a share's tag.
std::string_view env_name(std::string_view entry);

// Whether two paths in the guest's root are one to the library's overlays:
// a leading '/' is optional.
bool same_root_path(std::string_view left, std::string_view right);

// After the scan: EXEC and its arguments are UTF-8; each share's tag holds
// 1 to 36 bytes, is no earlier share's and not the root's own; the shares
// fit the guest's devices; no overlay directory is given twice, and no
// inject names an earlier inject's path or an overlay directory's. Else it
// writes its line to stderr and returns false.
// Then it notes in options whether the kernel's command line carries EXEC,
// its arguments, the entries and the working directory as written.
bool check_guest_command_line(launch_options &options, int argc, char *const argv[]);

// SPDX-License-Identifier: Apache-2.0
// What the guest receives. The library can hand EXEC, its arguments, the
// --env entries and the working directory to the guest on the guest
// kernel's command line, each in double quotes with nothing escaped; the
// kernel splits that line by its own rules and keeps only so much of it.
// What that line cannot carry as written goes to the guest init in its
// config file instead (guest_config.h). What neither way carries is refused
// before any library call. The scan applies the rules of single texts
// (guest_text.h) where each stands; this check takes the whole command line.
#pragma once

#include "launch_options.h"

// After the scan: EXEC and its arguments are UTF-8; each share's tag holds
// 1 to 36 bytes, is no earlier share's and not the root's own; the shares
// fit the guest's devices; no overlay directory is given twice, and no
// inject names an earlier inject's path or an overlay directory's. Else it
// writes its line to stderr and returns false.
bool check_for_the_guest(const launch_options &options);

// Whether the kernel's command line carries EXEC, its arguments, the
// entries and the working directory as written.
bool kernel_line_carries(const launch_options &options);

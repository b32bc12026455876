// SPDX-License-Identifier: Apache-2.0
// What the guest receives as written. The library hands EXEC, its arguments,
// the --env entries and the working directory to the guest on the guest
// kernel's command line, each in double quotes with nothing escaped; the
// kernel splits that line by its own rules and keeps only so much of it.
// A value the line cannot carry is refused before any library call.
#pragma once

#include <string_view>

#include "launch_options.h"

// NAME=VALUE with a portable NAME that is none of the kernel's and the guest
// init's own (init, KRUN_INIT, KRUN_WORKDIR), and a VALUE of printable ASCII
// without '"'.
bool is_guest_env_entry(std::string_view entry);

// Printable ASCII without space or '"'.
bool is_guest_workdir(std::string_view directory);

// EXEC, its arguments, the counts of arguments, entries and shares, and the
// length of the guest's command line, in that order. On the first fault it
// writes its line to stderr and returns false.
bool check_guest_command_line(const launch_options &options, int argc, char *const argv[]);

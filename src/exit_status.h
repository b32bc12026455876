// SPDX-License-Identifier: Apache-2.0
// The launcher's own exit statuses, and the kinds of end that the status
// channel reports with them.
#pragma once

inline constexpr int EXIT_USAGE = 2;             // malformed command line or spec
inline constexpr int EXIT_LAUNCH_FAILURE = 125;  // refused call, start returned, host file, no memory
inline constexpr int EXIT_PARENT_GONE = 137;     // parent ended while the guard was armed

// What ended a run: its command line (status 2), a host path or host file,
// a refused library call, or no memory (each 125).
enum class failure_kind { usage, host, library, memory };

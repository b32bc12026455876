// SPDX-License-Identifier: Apache-2.0
// The supervisor's status channel (--status-fd): one JSON line for every
// end of a run before the machine starts, {"event":"failed",...}, and
// {"event":"starting","pid":P} right before the start call. Each line is
// written whole, with one write where the descriptor takes it.
#pragma once

#include <cstdint>
#include <string_view>

#include "exit_status.h"


// The descriptor, -1 for none. Nothing is written before it is set.
void set_status_fd(int fd);

// Writes {"event":"failed","pid":P,"status":S,"kind":K[,"call":C,"code":N],"message":M}:
// a pipe that many launchers share tells whose line it is.
void report_status_failure(failure_kind kind, int status, std::string_view message, const char *call = nullptr,
                           int32_t code = 0);

// Writes {"event":"failed","pid":P,"status":125,"kind":"library"[,"call":C],"message":M}
// for a library that cannot be loaded, or lacks the entry point C.
void report_status_missing_library(std::string_view message, const char *entry_point);

// Writes {"event":"starting","pid":P,"landlock_abi":N}: N is the Landlock
// ABI the machine is confined with, 0 for none.
void report_status_starting(int landlock_abi);

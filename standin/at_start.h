// SPDX-License-Identifier: Apache-2.0
// What the start call does, and what it records of the process that a
// machine started now would inherit.
#pragma once

#include <cstdint>

// Records the start call as configured by KRUN_RECORDER_START, the
// "at-start" lines and, in a dry run, the summary; then ends the process
// ("exit:N"), waits to be killed ("block"), or returns the value to give
// back to the caller ("return:N", or a rule's code).
int32_t record_start(uint32_t ctx_id);

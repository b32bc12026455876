// SPDX-License-Identifier: Apache-2.0
// The names of NAME=VALUE specs of shares and injected files, as the
// library takes them: split by the scan, copied here.
#pragma once

#include "launch_options.h"

// The name of a TAG=HOSTDIR or PATH=HOSTFILE word as a NUL-terminated
// private copy, which is handed on and never released; its value is argv's
// own. Without "=", writes the line
// malformed_message and ends the run with EXIT_USAGE. Without memory for
// the copy, ends the run.
const char *copy_spec_name(const name_value_spec &spec, const char *malformed_message);

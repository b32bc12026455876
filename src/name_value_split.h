// SPDX-License-Identifier: Apache-2.0
// NAME=VALUE specs of shares and injected files, split as the machine is
// assembled.
#pragma once

// Splits a spec at its first "=" into a private copy, which is handed on and
// never released: returns the name, with value pointing behind the cut.
// Without "=", writes the line malformed_message and ends the run with
// EXIT_USAGE. Without memory for the copy, ends the run.
char *split_name_value(const char *spec, const char *malformed_message, const char *&value);

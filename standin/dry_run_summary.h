// SPDX-License-Identifier: Apache-2.0
// The dry run: with none of the stand-in's variables set, the start call
// shows on stderr the machine that would have started.
#pragma once

void print_dry_run_summary();

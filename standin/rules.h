// SPDX-License-Identifier: Apache-2.0
// The stand-in's three variables, read and checked whole at its first call:
// where the record goes, which calls fail, what the start call does.
#pragma once

#include <cstdint>

// The entry points the stand-in exports, the names a rule may use.
inline constexpr const char *ENTRY_POINTS[] = {
    "krun_init_log",           "krun_create_ctx",         "krun_set_vm_config",
    "krun_set_root",           "krun_add_virtiofs3",      "krun_fs_add_overlay_dir",
    "krun_fs_add_overlay_file", "krun_add_net_unixstream", "krun_disable_implicit_vsock",
    "krun_add_vsock",          "krun_add_vsock_port2",    "krun_set_workdir",
    "krun_set_exec",           "krun_start_enter",
};

enum class start_behaviour { exits, returns, blocks };

struct start_action {
    start_behaviour behaviour;
    int32_t value;  // the status of exits, the result of returns
};

// Reads and checks all three variables on its first use; any fault ends the
// process with one line "krun-recorder: ..." naming the variable and the
// faulty text, and an abort.
void load_rules();

// This process's launch among those that share the record file, counted
// from 1, for the launch#L: rules; 0 until the record has begun its run.
void set_launch_number(unsigned launch);

// KRUN_RECORDER_FILE, or null when it is not set.
const char *record_path();

// The real library's refusals are applied: KRUN_RECORDER_LIBRARY_CHECKS is
// unset or "on", not "off".
bool library_checks_on();

// None of the three variables is set: the start call prints a summary.
bool is_dry_run();

// This call's number among the calls of its entry point, counted from 1.
unsigned next_occurrence(const char *function);

// The result a rule gives this occurrence of the call; success otherwise.
int32_t result_for(const char *function, unsigned occurrence, int32_t success);

start_action configured_start();

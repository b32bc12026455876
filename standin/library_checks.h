// SPDX-License-Identifier: Apache-2.0
// The real library's refusals (library_refusals.h), applied to the calls as
// they come, with the state the rows need: whether the root is attached,
// the overlay entries laid over it, and the vsock socket the machine binds.
// KRUN_RECORDER_LIBRARY_CHECKS=off turns them off (rules.h reads it).
#pragma once

#include <cstdint>

// Each gives the code the real library would return, or 0.
int32_t vm_config_refusal(uint8_t num_vcpus, uint32_t ram_mib);
int32_t overlay_dir_refusal(const char *fs_tag, const char *path);
int32_t overlay_file_refusal(const char *fs_tag, const char *path);
int32_t vsock_port_refusal(const char *path, bool listen);

// What an accepted call leaves behind for the rows of later calls.
void note_root_attached(const char *tag);
void note_overlay_entry(const char *path, bool directory);
void note_vsock_listener(const char *path);

// As a machine that starts does: binds a listening unix socket at the
// vsock path, which stays when the process ends.
void bind_vsock_listener();

// SPDX-License-Identifier: Apache-2.0
// Rules of plain text that the guest receives, applied where the text is
// read: an --env entry, a working directory, the names of specs, paths in
// the guest's root. They know nothing of the command line around them.
#pragma once

#include <cstddef>
#include <string_view>

// The tag under which the library knows the guest's root filesystem, in both
// root modes: the read-only root is added under it, and every overlay
// directory and injected file names it. No share may take it.
inline constexpr char ROOT_FS_TAG[] = "/dev/root";

// The text before the first '=', or all of it: an --env entry's name, a
// share's tag, an inject's path.
std::string_view text_before_equals(std::string_view spec);

// NAME=VALUE with a non-empty NAME that is none of those the guest init
// reads for itself (KRUN_INIT, KRUN_WORKDIR, KRUN_BLOCK_ROOT_DEVICE, ...),
// all of it UTF-8: the guest init ignores a config file with any other byte.
bool is_guest_env_entry(std::string_view entry);

// UTF-8.
bool is_guest_workdir(std::string_view directory);

// Whether a path in the guest's root is the guest init's own file or lies
// below it (a leading '/' is optional): the library lays the init there,
// and an overlay of it would take the init's place.
bool lies_at_guest_init(std::string_view path);

// Whether two paths in the guest's root are one to the library's overlays:
// a leading '/' is optional.
bool same_root_path(std::string_view left, std::string_view right);

// Valid UTF-8: no stray continuation byte, no overlong form, no surrogate,
// nothing above U+10FFFF.
bool is_utf8(std::string_view text);

// The length of the valid UTF-8 sequence that starts at text[at], or 0.
size_t utf8_sequence_length(std::string_view text, size_t at);

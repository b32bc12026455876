// SPDX-License-Identifier: Apache-2.0
// Memory that the caller handed to the library, to be found unchanged when
// the machine starts: libkrun may keep every pointer it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text_buffer.h"

// 64-bit FNV-1a: the record shows large buffers by it, and the start
// compares every region by it.
uint64_t fnv1a64(const void *bytes, size_t count);

// Remembers the bytes at address, with the label that names them in the
// record ("krun_set_exec#1 argv[2]"). A null address is not remembered.
void remember_handed_over(const void *address, size_t length, const char *label);

// Appends the labels of the regions that changed since, separated by "; ";
// appends nothing when none did.
void append_changed_regions(text_buffer &out);

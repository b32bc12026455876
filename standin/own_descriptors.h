// SPDX-License-Identifier: Apache-2.0
// The descriptors the stand-in holds for itself from its first call on, as
// a confined machine may open no file at the start: its record and
// /proc/self/fd, which lists the rest. They stand near the top of the
// open-file limit, out of the way of the numbers the launcher's own files
// take, and are left out of what the machine would inherit.
#pragma once

#include "text_buffer.h"

// Moves fd near the top of the open-file limit and keeps it as the
// stand-in's own; gives the descriptor it now has (-1 stays -1).
int hold_own_descriptor(int fd);

// Opens /proc/self/fd, held as the stand-in's own: called at its first call.
void hold_descriptor_listing();

// The open descriptors, ascending, but the stand-in's own.
void append_machine_descriptors(text_buffer &out);

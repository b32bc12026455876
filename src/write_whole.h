// SPDX-License-Identifier: Apache-2.0
// Writing a block whole to a descriptor that may be a pipe, a non-blocking
// one included: what the launcher writes (its stderr line, a status line)
// is never lost to a full pipe, and a block of up to PIPE_BUF bytes goes
// into a pipe with one write, never interleaved with another writer's.
#pragma once

#include <cstddef>

// Writes every byte to fd: continued after a short write, retried after a
// signal, and waited for with poll() where the descriptor would block.
// False once the descriptor takes no more (its reader has gone).
bool write_whole(int fd, const char *bytes, size_t length);

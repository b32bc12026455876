// SPDX-License-Identifier: Apache-2.0
// Host paths that the library would take without a word and the guest would
// never get: a root or share that is no directory, a network socket that is
// no socket, a vsock socket in a directory that does not exist, a working
// directory that the guest's root does not hold. Each check runs where its
// library call would be made and ends the run with EXIT_LAUNCH_FAILURE and
// "velnor-krun: OPTION PATH: REASON".
#pragma once

#include "launch_options.h"

// PATH, links followed, is a directory.
void require_directory(const char *option, const char *path);

// PATH, links followed, is a socket.
void require_socket(const char *option, const char *path);

// The directory that would hold PATH exists and is a directory.
void require_containing_directory(const char *option, const char *path);

// The working directory exists in the guest's root, resolved inside it as
// the guest resolves it. Refused only where the launcher knows for sure: a
// path that lies under an overlay directory, or under one of the guest
// init's own mounts, is left to the guest.
void require_workdir_in_root(const launch_options &options);

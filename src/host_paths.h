// SPDX-License-Identifier: Apache-2.0
// Host paths that the library would take without a word and the guest would
// never get: a root or share that is no directory, a network socket that is
// no socket, a vsock socket in a directory that does not exist, a working
// directory that the guest's root does not hold, a root or share whose
// last component is a symbolic link. Each check runs where its
// library call would be made and ends the run with EXIT_LAUNCH_FAILURE and
// "velnor-krun: OPTION PATH: REASON".
#pragma once

#include "launch_options.h"

// PATH is a directory, and its last component no symbolic link: the library
// gets PATH as given. With a trailing "/" the component is the link's
// target, and the library follows it too.
void require_directory(const char *option, const char *path);

// PATH, links followed, is a socket, and short enough for a socket address.
void require_socket(const char *option, const char *path);

// PATH can be bound as a listening socket: it is not empty and short enough
// for a socket address, the directory that would hold it exists and the
// launcher can write into it and search it, and nothing is at PATH yet.
void require_socket_place(const char *option, const char *path);

// The working directory exists in the guest's root, resolved inside it as
// the guest resolves it. Refused only where the launcher knows for sure: a
// path that lies under an overlay directory, or under one of the guest
// init's own mounts, is left to the guest.
void require_workdir_in_root(const launch_options &options);

// With a read-only root: dev, proc and sys, in this order, are directories
// in the root, resolved inside it as the guest resolves them, or overlay
// directories. The guest init creates them where they are missing, which
// a read-only root refuses, and then ends before EXEC with status 0.
// Without openat2() it is left to the guest.
void require_mount_points_in_read_only_root(const launch_options &options);

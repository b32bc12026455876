// SPDX-License-Identifier: Apache-2.0
// Every check of a host path, and its line. The library would take these
// paths without a word, and the guest never get them: a root or share that
// is no directory or whose last component is a symbolic link, a read-only
// root without the guest init's mount points, a network socket that is no
// socket, a vsock socket that the machine could not bind or whose path is
// taken, a working directory that the guest's root does not hold. Each
// check is called where its library call would be made and ends the run
// with EXIT_LAUNCH_FAILURE and "velnor-krun: OPTION PATH: REASON". Host
// files to inject are read here too, with their own line "HOSTFILE: REASON".
#pragma once

#include <cstddef>
#include <cstdint>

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

// Whether the root holds anything at NAME, a link or a directory included
// (lstat). Where that cannot be told, true: the caller then takes the way
// that shadows whatever is there.
bool root_may_hold(const char *root_dir, const char *name);

// Writes "HOSTFILE: REASON" (REASON alone for an empty name), the system's
// text for error, and exits with EXIT_LAUNCH_FAILURE. Its kind is host,
// or memory where the error is ENOMEM: the file may fit another time.
[[noreturn]] void fail_host_file(const char *host_name, int error);

struct host_file_contents {
    const uint8_t *data;  // never null, never released
    size_t length;
};

// Reads a host file whole, exactly its length and no more, without ever
// waiting for a writer; on any failure writes its host-file line and exits.
// A regular file read before (the same device and inode) is not read again:
// its contents are shared.
host_file_contents load_host_file(const char *host_name);

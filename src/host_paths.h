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
#include <span>

#include "launch_options.h"

// A root or share is held by a descriptor from its check on, for the
// process's whole life, and the library gets "/proc/self/fd/N/": whatever
// is renamed, linked or swapped at DIR afterwards, by the guest through
// another share or by anyone on the host, the library reaches the held
// directory, at the start and at every later mount by the guest.
//
// Opens --root and holds it, before anything looks inside it; a root that
// cannot be held is refused later, at its check.
void hold_root(const char *root_dir);

// The root's check: DIR (held by hold_root) is a directory and its last
// component no symbolic link, unless DIR ends in "/", which follows it.
// Gives the path the library gets.
const char *require_held_root(const char *root_dir, bool read_only);

// The same check for a share's DIR, which it opens and holds.
const char *require_held_directory(const char *option, const char *path, bool read_only);

// What the launcher holds, in the order held: the root, then each share.
struct held_directory {
    int fd;
    bool read_only;
};
std::span<const held_directory> held_directories();

// The directory of the vsock path, held from its check on; -1 before it.
int held_socket_directory();

// PATH, links followed, is a socket, and short enough for a socket address.
void require_socket(const char *option, const char *path);

// PATH can be bound as a listening socket: it is not empty and short enough
// for a socket address, the directory that would hold it exists and the
// launcher can write into it and search it, no other launcher holds it,
// and nothing is at PATH yet. From here on this launcher holds PATH for its
// whole life (an abstract socket named after the directory's device and
// inode and PATH's last component), since the library binds PATH only once
// the guest's vsock device starts, and a bind it loses is only a warning.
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

// Whether the held root holds anything at NAME, a link or a directory
// included. Where that cannot be told, true: the caller then takes the way
// that shadows whatever is there. False for a root that is not held, which
// its check refuses.
bool root_may_hold(const char *name);

// Writes "HOSTFILE: REASON" (REASON alone for an empty name), the system's
// text for error, and exits with EXIT_LAUNCH_FAILURE. Its kind is host,
// or memory where the error is ENOMEM: the file may fit another time.
[[noreturn]] void fail_host_file(const char *host_name, int error);

struct host_file_contents {
    const uint8_t *data;  // never null, never released
    size_t length;
};

// Reads a host file whole, exactly its length and no more; on any failure
// writes its host-file line and exits. Only a regular file is read, and its
// last component is never followed: a link is refused with ELOOP, a
// directory with EISDIR, a named pipe with ESPIPE, and a device or socket
// with EINVAL, each before it is ever opened for reading. A regular file
// read before (the same device and inode) is not read again: its contents
// are shared.
host_file_contents load_host_file(const char *host_name);

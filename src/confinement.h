// SPDX-License-Identifier: Apache-2.0
// The machine's process confined to what it was given. From the start call
// on, the library serves the guest's file systems, vsock and network link
// inside this process, with its credentials: a flaw there is a way from the
// guest into the host. Last before the start call the launcher restricts
// itself, for good, with Landlock: the held root and shares (read-only
// where they were given so), making the vsock socket in its directory, and
// /dev/kvm. Never executing, never making a device node, no TCP, and on
// the kernels that scope them, no abstract unix socket or signal outside.
#pragma once

// The highest Landlock ABI the launcher knows; a newer kernel is used at it.
inline constexpr int LANDLOCK_ABI_KNOWN = 6;

// Sets no-new-privileges and restricts the process. Gives the Landlock ABI
// in force, or 0 where the kernel has no Landlock or a call was refused:
// the run then goes on unconfined, and the status channel says so.
int confine_machine();

// SPDX-License-Identifier: Apache-2.0
// Names of the guest's root filesystem that the machine assembly and the
// root overlays share.
#pragma once

// The tag under which the library knows the guest's root filesystem, in both
// root modes: the read-only root is added under it, and every overlay
// directory and injected file names it.
inline constexpr char ROOT_FS_TAG[] = "/dev/root";

# SPDX-License-Identifier: Apache-2.0
# Cross-compiling for AArch64 with Debian's g++-aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# No pkg-config of the build machine: its libkrun is not the target's. A
# target libkrun kept elsewhere is named by the pkg-config folder in
# VELNOR_KRUN_TARGET_PKG_CONFIG_PATH, and found where it lies.
if(DEFINED ENV{VELNOR_KRUN_TARGET_PKG_CONFIG_PATH})
  set(ENV{PKG_CONFIG_LIBDIR} "$ENV{VELNOR_KRUN_TARGET_PKG_CONFIG_PATH}")
  list(APPEND CMAKE_FIND_ROOT_PATH /)
else()
  set(ENV{PKG_CONFIG_LIBDIR} /usr/aarch64-linux-gnu/lib/pkgconfig)
endif()

// SPDX-License-Identifier: Apache-2.0
// Assembly of the one libkrun machine context and its start.
#pragma once

#include <array>
#include <cstdint>

#include "launch_options.h"

// Locally administered unicast address; the other five octets spell "velno".
inline constexpr std::array<uint8_t, 6> GUEST_MAC = {0x02, 0x76, 0x65, 0x6c, 0x6e, 0x6f};

// Creates, configures and starts the machine, handing EXEC over the way
// chosen; the start call takes the process over. Every failure, a
// malformed share or inject spec among them, ends the process where it is
// found.
[[noreturn]] void assemble_and_start(const launch_options &options, exec_handover handover);

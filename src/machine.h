// Assembly of the one libkrun machine context and its start.
#pragma once

#include <array>
#include <cstdint>

#include "launch_options.h"

// Name of the guest's root filesystem for the library, in both root modes.
inline constexpr char ROOT_FS_TAG[] = "/dev/root";

// Locally administered unicast address; the other five octets spell "velno".
inline constexpr std::array<uint8_t, 6> GUEST_MAC = {0x02, 0x76, 0x65, 0x6c, 0x6e, 0x6f};

// Creates, configures and starts the machine. Returns only EXIT_USAGE, after
// writing the message for a malformed share or inject spec; every other
// failure ends the process where it happens.
int assemble_and_start(const launch_options &options, char *const argv[]);

// Splits a NAME=VALUE spec at its first "=" into a private copy, which is
// handed on and never released: returns the name, with value pointing behind
// the cut. Without "=", writes malformed_message and returns null.
char *split_spec(const char *spec, const char *malformed_message, const char *&value);

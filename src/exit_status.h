// How a run of velnor-krun ends when the machine does not start.
#pragma once

#include <cstdint>

inline constexpr int EXIT_USAGE = 2;            // malformed command line or spec
inline constexpr int EXIT_LAUNCH_FAILURE = 125;  // refused library call, start returned, host file
inline constexpr int EXIT_PARENT_GONE = 137;     // parent ended while the guard was armed

// Writes "velnor-krun: LABEL failed: CODE" to stderr and exits with
// EXIT_LAUNCH_FAILURE. The only way a refused libkrun call is reported.
[[noreturn]] void report_failure(const char *label, int32_t code);

// Every configuring libkrun call succeeds with 0; anything else ends the run.
inline void require_success(const char *label, int32_t result)
{
    if (result != 0)
        report_failure(label, result);
}

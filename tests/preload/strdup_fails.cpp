// SPDX-License-Identifier: Apache-2.0
// Preloaded by a test: strdup fails as it does when memory has run out.
#include <cerrno>
#include <cstring>

extern "C" char *strdup(const char *) noexcept
{
    errno = ENOMEM;
    return nullptr;
}

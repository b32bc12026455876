// SPDX-License-Identifier: Apache-2.0
// Preloaded by a test: realloc fails as it does when memory has run out.
// The launcher calls it only for a stderr line longer than 8 KiB; the stand-in
// grows its texts with it.
#include <cerrno>
#include <cstddef>

extern "C" void *realloc(void *, size_t) noexcept
{
    errno = ENOMEM;
    return nullptr;
}

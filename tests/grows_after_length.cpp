// SPDX-License-Identifier: Apache-2.0
// Preloaded by a test: every file whose length is taken with ftell grows by
// a few bytes right after, as a file being written by another process would.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

extern "C" long ftell(FILE *stream)
{
    static const auto real_ftell = reinterpret_cast<long (*)(FILE *)>(dlsym(RTLD_NEXT, "ftell"));
    const long position = real_ftell(stream);
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fileno(stream));
    const int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        (void)!write(fd, "grown", 5);
        close(fd);
    }
    return position;
}

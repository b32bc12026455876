// SPDX-License-Identifier: Apache-2.0
// Preloaded by a test: every file opened for reading only grows by a few
// bytes right after its length has been taken with fstat, as a file being
// written by another process would.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

void grow(int fd)
{
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY)
        return;  // the stand-in's record, for one
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int writer = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (writer >= 0) {
        (void)!write(writer, "grown", 5);
        close(writer);
    }
}

}  // namespace

extern "C" int fstat(int fd, struct stat *status) noexcept
{
    static const auto real_fstat = reinterpret_cast<int (*)(int, struct stat *)>(dlsym(RTLD_NEXT, "fstat"));
    const int result = real_fstat(fd, status);
    if (result == 0 && S_ISREG(status->st_mode))
        grow(fd);
    return result;
}

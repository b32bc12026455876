// SPDX-License-Identifier: Apache-2.0
#include "own_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>

namespace {

// The descriptors the stand-in holds: its record and its listing.
std::array<int, 4> own{};
size_t own_count = 0;

bool is_own(int fd)
{
    for (size_t i = 0; i < own_count; ++i)
        if (own[i] == fd)
            return true;
    return false;
}

// /proc/self/fd, opened at the stand-in's first call and held: a confined
// machine may not open it at the start, but may read one already open.
int listing_fd = -1;

}  // namespace

int hold_own_descriptor(int fd)
{
    if (fd < 0)
        return fd;
    struct rlimit limit {};
    int held = fd;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 64) {
        // A limit above 64 keeps the subtraction from wrapping: 1024 gives 992. A huge or
        // unlimited one is cut to INT_MAX, since the descriptor number is passed as an int.
        const rlim_t lowest = limit.rlim_cur - 32 < INT_MAX ? limit.rlim_cur - 32 : INT_MAX;
        // Takes the lowest free number from there up, closed on exec. Where that fails, fd stays
        // open and is held under its old number.
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(lowest));
        if (high >= 0) {
            close(fd);
            held = high;
        }
    }
    if (own_count < own.size())
        own[own_count++] = held;
    return held;
}

void hold_descriptor_listing()
{
    if (listing_fd < 0)
        listing_fd = hold_own_descriptor(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void append_machine_descriptors(text_buffer &out)
{
    if (listing_fd < 0 || lseek(listing_fd, 0, SEEK_SET) != 0)
        return;
    // closedir closes the descriptor it reads from, so it gets a duplicate and listing_fd stays
    // open for the next call. Both share one file offset, which is why the listing is rewound
    // first.
    DIR *directory = fdopendir(dup(listing_fd));
    if (directory == nullptr)
        return;
    constexpr size_t MAX_LISTED = 1024;
    int fds[MAX_LISTED];
    size_t fd_count = 0;
    for (dirent *entry = readdir(directory); entry != nullptr; entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = static_cast<int>(strtol(entry->d_name, nullptr, 10));
        // The duplicate being read is open as well and would otherwise list itself.
        if (fd != dirfd(directory) && !is_own(fd) && fd_count < MAX_LISTED)
            fds[fd_count++] = fd;
    }
    closedir(directory);
    qsort(fds, fd_count, sizeof fds[0], [](const void *left, const void *right) {
        // Descriptors are never negative, so the difference cannot overflow.
        return *static_cast<const int *>(left) - *static_cast<const int *>(right);
    });
    for (size_t i = 0; i < fd_count; ++i)
        out.appendf(i == 0 ? "%d" : ",%d", fds[i]);
}

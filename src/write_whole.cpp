// SPDX-License-Identifier: Apache-2.0
#include "write_whole.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

// Advances through the block by what each write took: with 4 of 10 bytes taken, 6 remain for the
// next round. A length of 0 succeeds without a write.
bool write_whole(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        const ssize_t done = write(fd, bytes, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{fd, POLLOUT, 0};
            if (poll(&writable, 1, -1) < 0 && errno != EINTR)
                return false;
            // Also reached when a signal cut the wait short; the next write finds out whether
            // there is room.
            continue;
        }
        if (done <= 0)
            return false;
        bytes += done;
        length -= static_cast<size_t>(done);
    }
    return true;
}

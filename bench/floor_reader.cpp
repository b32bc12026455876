// SPDX-License-Identifier: Apache-2.0
// Reads each file named on the command line whole into a block of its own,
// the plain way: open, fstat, malloc, read. Every block is kept. The floor
// that the launcher's loading of injected files is measured against.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        const int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
        struct stat status {};
        if (fd < 0 || fstat(fd, &status) != 0) {
            perror(argv[i]);
            return 1;
        }
        const auto length = static_cast<size_t>(status.st_size);
        auto *block = static_cast<char *>(malloc(length == 0 ? 1 : length));
        if (block == nullptr) {
            perror(argv[i]);
            return 1;
        }
        size_t done = 0;
        while (done < length) {
            const ssize_t count = read(fd, block + done, length - done);
            if (count <= 0) {
                perror(argv[i]);
                return 1;
            }
            done += static_cast<size_t>(count);
        }
        close(fd);
    }
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
#include "root_overlays.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "failure.h"
#include "guest_root.h"
#include "krun.h"
#include "split_at_equals.h"

namespace {

constexpr char INJECT_SPEC_MESSAGE[] = "--inject expects PATH=HOSTFILE";

constexpr size_t HUGE_PAGE_SIZE = size_t{2} << 20;

// A block for a file's contents, never released. Large contents go into
// anonymous memory aligned for transparent huge pages: reading them in then
// faults 2 MiB at a time instead of 4 KiB. The block is the file's private
// copy; the host file itself is never mapped, so later changes to it cannot
// reach the guest. Null when there is no memory (errno says why).
uint8_t *allocate_contents(size_t length)
{
    if (length < HUGE_PAGE_SIZE)
        return static_cast<uint8_t *>(malloc(length == 0 ? 1 : length));

    const auto page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mapped = (length + page_size - 1) / page_size * page_size;
    if (mapped < length || mapped > SIZE_MAX - HUGE_PAGE_SIZE) {
        errno = ENOMEM;
        return nullptr;
    }
    void *reserved = mmap(nullptr, mapped + HUGE_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED)
        return nullptr;
    // Keep the 2 MiB-aligned part; the unaligned ends of the reservation go back.
    auto *reserved_bytes = static_cast<uint8_t *>(reserved);
    const uintptr_t misalignment = reinterpret_cast<uintptr_t>(reserved) & (HUGE_PAGE_SIZE - 1);
    const size_t head = misalignment == 0 ? 0 : HUGE_PAGE_SIZE - misalignment;
    const size_t tail = HUGE_PAGE_SIZE - head;
    uint8_t *start = reserved_bytes + head;
    if (head != 0)
        munmap(reserved_bytes, head);
    if (tail != 0)
        munmap(start + mapped, tail);
    // Advice only: without huge pages the block works all the same.
    madvise(start, mapped, MADV_HUGEPAGE);
    return start;
}

// Fills data with exactly size bytes of the file, and makes sure that there
// is nothing behind them: the guest gets exactly the length, not a device
// that never ends, a proc file that reports a length of 0 or a file that
// grew while it was read. Gives 0, the read's error, or EIO for a file that
// ends early (it shrank after its length was taken) or goes on.
int read_exactly(int fd, uint8_t *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t count = read(fd, data + done, size - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return count < 0 ? errno : EIO;
        done += static_cast<size_t>(count);
    }
    for (;;) {
        uint8_t beyond = 0;
        const ssize_t count = read(fd, &beyond, 1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count != 0)
            return count < 0 ? errno : EIO;
        return 0;
    }
}

// Host files already read, by device and inode: an inject of the same file
// shares its block. At most one entry per inject.
struct loaded_file {
    dev_t device;
    ino_t inode;
    host_file_contents contents;
};
std::array<loaded_file, MAX_LIST_ENTRIES> loaded_files;
size_t loaded_file_count = 0;

}  // namespace

void add_overlay_dirs(uint32_t ctx_id, const launch_options &options)
{
    for (int32_t i = 0; i < options.overlay_dir_count; ++i)
        require_success("krun_fs_add_overlay_dir",
                        krun_fs_add_overlay_dir(ctx_id, ROOT_FS_TAG, options.overlay_dirs[static_cast<size_t>(i)],
                                                OVERLAY_DIR_MODE));
}

int32_t add_injected_files(uint32_t ctx_id, const launch_options &options)
{
    for (int32_t i = 0; i < options.inject_count; ++i) {
        const char *host_name = nullptr;
        const char *guest_path = split_spec(options.injects[static_cast<size_t>(i)], INJECT_SPEC_MESSAGE, host_name);
        if (guest_path == nullptr)
            return EXIT_USAGE;
        const host_file_contents contents = load_host_file(host_name);
        // The analyzer counts the copy as lost when a refusal ends the process.
        // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
        require_success("krun_fs_add_overlay_file",
                        krun_fs_add_overlay_file(ctx_id, ROOT_FS_TAG, guest_path, contents.data, contents.length,
                                                 OVERLAY_FILE_MODE, false));
    }
    return 0;
}

host_file_contents load_host_file(const char *host_name)
{
    // Opened without waiting for a writer: a named pipe would block the open
    // until one came. Reads block again once the type has been checked.
    const int fd = open(host_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        fail_host_file(host_name, errno);

    // What a directory's length reads as depends on the filesystem, and a pipe
    // has none: refuse both by their type.
    struct stat status {};
    if (fstat(fd, &status) != 0)
        fail_host_file(host_name, errno);
    if (S_ISDIR(status.st_mode))
        fail_host_file(host_name, EISDIR);
    if (S_ISFIFO(status.st_mode))
        fail_host_file(host_name, ESPIPE);

    // The same regular file, under whatever name, is read once. A device
    // may give other bytes each time, and is read each time.
    if (S_ISREG(status.st_mode)) {
        for (size_t i = 0; i < loaded_file_count; ++i) {
            const loaded_file &loaded = loaded_files[i];
            if (loaded.device == status.st_dev && loaded.inode == status.st_ino) {
                close(fd);
                return loaded.contents;
            }
        }
    }

    // A regular file's length is its size, and reads of it ignore the flag. A
    // device's length is where its end can be sought (0 for most character
    // devices), and its reads must block.
    off_t length = status.st_size;
    if (!S_ISREG(status.st_mode)) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            fail_host_file(host_name, errno);
        length = lseek(fd, 0, SEEK_END);
        if (length < 0 || lseek(fd, 0, SEEK_SET) != 0)
            fail_host_file(host_name, errno);
    }

    const auto size = static_cast<size_t>(length);
    uint8_t *data = allocate_contents(size);
    if (data == nullptr)
        fail_host_file(host_name, errno);

    const int read_error = read_exactly(fd, data, size);
    if (read_error != 0)
        fail_host_file(host_name, read_error);
    close(fd);
    const host_file_contents contents{data, size};
    if (S_ISREG(status.st_mode) && loaded_file_count < loaded_files.size())
        loaded_files[loaded_file_count++] = {status.st_dev, status.st_ino, contents};
    return contents;
}

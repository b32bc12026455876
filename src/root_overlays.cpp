#include "root_overlays.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exit_status.h"
#include "krun.h"
#include "machine.h"

namespace {

constexpr char INJECT_SPEC_MESSAGE[] = "--inject expects PATH=HOSTFILE\n";

[[noreturn]] void fail_host_file(const char *host_name)
{
    perror(host_name);
    exit(EXIT_LAUNCH_FAILURE);
}

[[noreturn]] void fail_host_file(const char *host_name, int error)
{
    errno = error;
    fail_host_file(host_name);
}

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
        require_success("krun_fs_add_overlay_file",
                        krun_fs_add_overlay_file(ctx_id, ROOT_FS_TAG, guest_path, contents.data, contents.length,
                                                 OVERLAY_FILE_MODE, false));
    }
    return 0;
}

host_file_contents load_host_file(const char *host_name)
{
    FILE *stream = fopen(host_name, "rb");
    if (stream == nullptr)
        fail_host_file(host_name);

    // A directory opens, but what its length reads as depends on the
    // filesystem: refuse it by its type.
    struct stat status {};
    if (fstat(fileno(stream), &status) != 0)
        fail_host_file(host_name);
    if (S_ISDIR(status.st_mode))
        fail_host_file(host_name, EISDIR);

    if (fseek(stream, 0, SEEK_END) != 0)
        fail_host_file(host_name);
    const long length = ftell(stream);
    if (length < 0)
        fail_host_file(host_name);
    if (fseek(stream, 0, SEEK_SET) != 0)
        fail_host_file(host_name);

    const auto size = static_cast<size_t>(length);
    uint8_t *data = allocate_contents(size);
    if (data == nullptr)
        fail_host_file(host_name);

    if (fread(data, 1, size, stream) != size) {
        // A file that shrank after its length was taken reads short without
        // an error of its own.
        if (ferror(stream) == 0)
            fail_host_file(host_name, EIO);
        fail_host_file(host_name);
    }
    fclose(stream);
    return {data, size};
}

// SPDX-License-Identifier: Apache-2.0
#include "host_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "failure.h"
#include "guest_text.h"

namespace {

[[noreturn]] void fail_host_path(const char *option, const char *path, int error)
{
    stderr_line().text("velnor-krun: ").text(option).text(" ").echoed(path).text(": ").text(strerror(error)).write();
    exit_with_launch_failure(failure_kind::host);
}

// The guest init mounts its own filesystems here, over whatever the root
// holds: what lies below them is not the root's to tell.
constexpr std::array<std::string_view, 3> GUEST_INIT_MOUNTS = {"dev", "proc", "sys"};

// Whether the path, taken inside the guest's root, names directory or lies
// below it. Repeated and leading slashes and "." components do not count;
// ".." makes the answer yes, since only the guest can tell where it leads.
bool lies_under(std::string_view path, std::string_view directory)
{
    const auto skip_slashes_and_dots = [](std::string_view &text) {
        for (;;) {
            while (!text.empty() && text.front() == '/')
                text.remove_prefix(1);
            if (text == "." || text.starts_with("./"))
                text.remove_prefix(1);
            else
                return;
        }
    };
    for (;;) {
        skip_slashes_and_dots(directory);
        if (directory.empty())
            return true;
        skip_slashes_and_dots(path);
        size_t end = 0;
        while (end < path.size() && path[end] != '/')
            ++end;
        const std::string_view component(path.data(), end);
        if (component == "..")
            return true;
        // Only as much of the directory is read as the path's component is
        // long: overlay paths may be long, working directories short.
        if (!directory.starts_with(component) ||
            (directory.size() > component.size() && directory[component.size()] != '/'))
            return false;
        path.remove_prefix(end);
        directory.remove_prefix(component.size());
    }
}

// checked, links followed, is of the type; the line names the option's own path.
void require_file_type(const char *option, const char *path, const char *checked, mode_t type, int wrong_type_error)
{
    struct stat status {};
    if (stat(checked, &status) != 0)
        fail_host_path(option, path, errno);
    if ((status.st_mode & S_IFMT) != type)
        fail_host_path(option, path, wrong_type_error);
}

// A unix socket address holds this many bytes of path, its NUL not counted.
constexpr size_t MAX_SOCKET_PATH = sizeof(sockaddr_un::sun_path) - 1;

void require_socket_path_length(const char *option, const char *path)
{
    if (strlen(path) > MAX_SOCKET_PATH)
        fail_host_path(option, path, ENAMETOOLONG);
}

// Only the guest knows where ".." leads once it meets one of its own mounts.
bool has_parent_component(std::string_view path)
{
    while (!path.empty()) {
        size_t end = 0;
        while (end < path.size() && path[end] != '/')
            ++end;
        if (std::string_view(path.data(), end) == "..")
            return true;
        path.remove_prefix(end < path.size() ? end + 1 : end);
    }
    return false;
}

bool left_to_the_guest(const launch_options &options)
{
    const std::string_view workdir = options.workdir;
    if (has_parent_component(workdir))
        return true;
    for (const std::string_view mount : GUEST_INIT_MOUNTS)
        if (lies_under(workdir, mount))
            return true;
    for (int32_t i = 0; i < options.overlay_dir_count; ++i)
        if (lies_under(workdir, options.overlay_dirs[static_cast<size_t>(i)]))
            return true;
    return false;
}

// The error of opening path as a directory inside root, resolved there as
// the guest resolves it: 0 when it opens, or when the root itself cannot be
// opened (its own check comes first); ENOSYS without openat2().
int error_resolving_in_root(const char *root_dir, const char *path)
{
    const int root = open(root_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return 0;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT;
    const long found = syscall(SYS_openat2, root, path, &how, sizeof how);
    const int error = errno;
    close(root);
    if (found < 0)
        return error;
    close(static_cast<int>(found));
    return 0;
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

void require_directory(const char *option, const char *path)
{
    // The library opens the last component without following it, so that a
    // link planted there fails; a link the launcher resolved would not.
    struct stat status {};
    if (lstat(path, &status) != 0)
        fail_host_path(option, path, errno);
    if (S_ISLNK(status.st_mode))
        fail_host_path(option, path, ELOOP);
    if (!S_ISDIR(status.st_mode))
        fail_host_path(option, path, ENOTDIR);
}

void require_socket(const char *option, const char *path)
{
    require_socket_path_length(option, path);
    require_file_type(option, path, path, S_IFSOCK, ENOTSOCK);
}

void require_socket_place(const char *option, const char *path)
{
    if (*path == '\0')
        fail_host_path(option, path, ENOENT);
    require_socket_path_length(option, path);
    const std::string_view whole = path;
    size_t length = whole.size();
    while (length > 0 && whole[length - 1] != '/')
        --length;
    // The directory part keeps its slash only where it is the root itself.
    if (length > 1)
        --length;
    std::array<char, PATH_MAX> directory;  // left uninitialised: only the part filled below is read
    if (length >= directory.size())
        fail_host_path(option, path, ENAMETOOLONG);
    if (length == 0) {
        directory[0] = '.';
        length = 1;
    } else {
        memcpy(directory.data(), path, length);
    }
    directory[length] = '\0';
    require_file_type(option, path, directory.data(), S_IFDIR, ENOTDIR);
    if (access(directory.data(), W_OK | X_OK) != 0)
        fail_host_path(option, path, errno);
    // The socket an earlier machine left, or anything else: the library
    // would fail to bind, and what is there may be a live machine's.
    struct stat status {};
    if (lstat(path, &status) == 0)
        fail_host_path(option, path, EEXIST);
}

void require_workdir_in_root(const launch_options &options)
{
    if (left_to_the_guest(options))
        return;
    const int error = error_resolving_in_root(options.root_dir, options.workdir);
    // Anything else (no openat2, no permission, a link loop) the guest may see otherwise.
    if (error == ENOENT || error == ENOTDIR)
        fail_host_path("--workdir", options.workdir, error);
}

void require_mount_points_in_read_only_root(const launch_options &options)
{
    for (const std::string_view mount : GUEST_INIT_MOUNTS) {
        bool overlaid = false;
        for (int32_t i = 0; i < options.overlay_dir_count && !overlaid; ++i)
            overlaid = same_root_path(options.overlay_dirs[static_cast<size_t>(i)], mount);
        if (overlaid)
            continue;
        std::array<char, 8> name{};
        memcpy(name.data(), mount.data(), mount.size());
        const int error = error_resolving_in_root(options.root_dir, name.data());
        if (error != ENOENT && error != ENOTDIR)
            continue;
        const std::string_view root = options.root_dir;
        stderr_line line;
        line.text("velnor-krun: --root-ro ").echoed(root);
        if (!root.ends_with('/'))
            line.text("/");
        line.text(mount).text(": ").text(strerror(error)).write();
        exit_with_launch_failure(failure_kind::host);
    }
}

void fail_host_file(const char *host_name, int error)
{
    stderr_line line;
    if (*host_name != '\0')
        line.echoed(host_name).text(": ");
    line.text(strerror(error)).write();
    exit_with_launch_failure(error == ENOMEM ? failure_kind::memory : failure_kind::host);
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

bool root_may_hold(const char *root_dir, const char *name)
{
    std::array<char, PATH_MAX> path;  // left uninitialised: only the part filled below is read
    const size_t root_length = strlen(root_dir);
    const size_t name_length = strlen(name);
    if (root_length + 1 + name_length + 1 > path.size())
        return true;
    memcpy(path.data(), root_dir, root_length);
    path[root_length] = '/';
    memcpy(path.data() + root_length + 1, name, name_length + 1);
    struct stat status {};
    if (lstat(path.data(), &status) == 0)
        return true;
    return errno != ENOENT && errno != ENOTDIR;
}

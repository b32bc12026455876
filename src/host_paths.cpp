// SPDX-License-Identifier: Apache-2.0
#include "host_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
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

// The root as held at its check (hold_root): its descriptor, or the error
// that opening it gave, reported at the root's check.
struct held_root {
    int fd = -1;
    int error = ENOENT;
};
held_root root_hold;

// The error of opening path as a directory inside the held root, resolved
// there as the guest resolves it: 0 when it opens, or when the root is not
// held (its own check comes first); ENOSYS without openat2().
int error_resolving_in_root(const char *path)
{
    if (root_hold.fd < 0)
        return 0;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT;
    const long found = syscall(SYS_openat2, root_hold.fd, path, &how, sizeof how);
    if (found < 0)
        return errno;
    close(static_cast<int>(found));
    return 0;
}

// Opens a root's or share's DIR as the library would open it, for good: the
// last component not followed, unless DIR ends in "/". Gives the descriptor,
// or -1 with errno set; a link or a non-directory in the last component is
// ELOOP or ENOTDIR.
int open_directory_to_hold(const char *path)
{
    const bool follow_last = std::string_view(path).ends_with('/');
    const int fd = open(path, O_PATH | O_CLOEXEC | (follow_last ? O_DIRECTORY : O_NOFOLLOW));
    if (fd < 0)
        return -1;
    struct stat status {};
    int error = 0;
    if (fstat(fd, &status) != 0)
        error = errno;
    else if (S_ISLNK(status.st_mode))
        error = ELOOP;
    else if (!S_ISDIR(status.st_mode))
        error = ENOTDIR;
    if (error == 0)
        return fd;
    close(fd);
    errno = error;
    return -1;
}

// "/proc/self/fd/N", or "/proc/self/fd/N/" for a directory: the held file
// itself, whatever its name leads to by now.
using descriptor_path = std::array<char, 32>;

descriptor_path path_of_descriptor(int fd, bool directory)
{
    descriptor_path path{};
    constexpr std::string_view head = "/proc/self/fd/";
    memcpy(path.data(), head.data(), head.size());
    size_t length = head.size();
    std::array<char, 16> digits;  // left uninitialised: only the part filled below is read
    size_t digit_count = 0;
    for (auto rest = static_cast<unsigned>(fd); digit_count == 0 || rest != 0; rest /= 10)
        digits[digit_count++] = static_cast<char>('0' + rest % 10);
    while (digit_count > 0)
        path[length++] = digits[--digit_count];
    if (directory)
        path[length] = '/';
    return path;
}

// The library's paths to held directories, one for the root and one for
// each share: it opens them by their text, so they stay for good.
std::array<descriptor_path, MAX_LIST_ENTRIES + 1> library_paths;
std::array<held_directory, MAX_LIST_ENTRIES + 1> held_dirs;
size_t library_path_count = 0;

int socket_directory = -1;

// Makes the library's path to a held directory and checks that it reaches
// exactly that directory: without /proc/self/fd (no proc mounted, another
// file system at /proc) neither the library nor its file server can work.
const char *library_path_for(const char *option, const char *path, int fd, bool read_only)
{
    held_dirs[library_path_count] = {fd, read_only};
    descriptor_path &library_path = library_paths[library_path_count++];
    library_path = path_of_descriptor(fd, true);
    struct stat held {};
    struct stat reached {};
    const bool reaches = fstat(fd, &held) == 0 && stat(library_path.data(), &reached) == 0;
    const int error = errno;
    if (!reaches || held.st_dev != reached.st_dev || held.st_ino != reached.st_ino) {
        stderr_line line;
        line.text("velnor-krun: ").text(option).text(" ").echoed(path).text(": ").text(library_path.data());
        if (!reaches)
            line.text(": ").text(strerror(error));
        else
            line.text(" does not reach the held directory");
        line.write();
        exit_with_launch_failure(failure_kind::host);
    }
    return library_path.data();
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

// Appends text to an abstract socket name, as far as it fits.
void append_to_name(sockaddr_un &address, size_t &length, std::string_view text)
{
    for (const char byte : text)
        if (length < sizeof address.sun_path)
            address.sun_path[length++] = byte;
}

void append_hex_to_name(sockaddr_un &address, size_t &length, uint64_t value)
{
    std::array<char, 16> digits;  // left uninitialised: only the part filled below is read
    size_t count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    while (count > 0)
        append_to_name(address, length, std::string_view(&digits[--count], 1));
}

// The name a launcher holds for a vsock path: the directory's device and
// inode and the last component, or, where that does not fit, the
// component's 64-bit FNV-1a hash and length. Two launchers in one network
// namespace that name one socket, however they spell its directory, meet.
void hold_socket_path(const char *option, const char *path, std::string_view name)
{
    struct stat status {};
    if (fstat(socket_directory, &status) != 0)
        fail_host_path(option, path, errno);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = 1;  // the leading NUL of an abstract name
    append_to_name(address, length, "velnor-krun vsock ");
    append_hex_to_name(address, length, status.st_dev);
    append_to_name(address, length, ":");
    append_hex_to_name(address, length, status.st_ino);
    append_to_name(address, length, "/");
    if (length + name.size() <= sizeof address.sun_path) {
        append_to_name(address, length, name);
    } else {
        uint64_t hash = 0xcbf29ce484222325;
        for (const char byte : name)
            hash = (hash ^ static_cast<uint8_t>(byte)) * 0x100000001b3;
        append_to_name(address, length, "~");
        append_hex_to_name(address, length, hash);
        append_to_name(address, length, "~");
        append_hex_to_name(address, length, name.size());
    }

    // Never closed: the hold lasts as long as the machine.
    const int hold = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (hold < 0)
        fail_host_path(option, path, errno);
    const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (bind(hold, reinterpret_cast<const sockaddr *>(&address), address_length) != 0)
        fail_host_path(option, path, errno);
}

}  // namespace

void hold_root(const char *root_dir)
{
    root_hold.fd = open_directory_to_hold(root_dir);
    root_hold.error = root_hold.fd < 0 ? errno : 0;
}

const char *require_held_root(const char *root_dir, bool read_only)
{
    if (root_hold.fd < 0)
        fail_host_path("--root", root_dir, root_hold.error);
    return library_path_for("--root", root_dir, root_hold.fd, read_only);
}

const char *require_held_directory(const char *option, const char *path, bool read_only)
{
    const int fd = open_directory_to_hold(path);
    if (fd < 0)
        fail_host_path(option, path, errno);
    return library_path_for(option, path, fd, read_only);
}

std::span<const held_directory> held_directories() { return {held_dirs.data(), library_path_count}; }

int held_socket_directory() { return socket_directory; }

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
    size_t name_start = whole.size();
    while (name_start > 0 && whole[name_start - 1] != '/')
        --name_start;
    size_t length = name_start;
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
    // Held first, and kept: the checks below, the hold's name and the
    // machine's confinement, which lets it make its socket there alone, are
    // all of this one directory.
    socket_directory = open(directory.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (socket_directory < 0)
        fail_host_path(option, path, errno);
    const descriptor_path held = path_of_descriptor(socket_directory, false);
    if (access(held.data(), W_OK | X_OK) != 0)
        fail_host_path(option, path, errno);
    // A live launcher's path first: its machine's socket may not be bound yet.
    const std::string_view name = whole.data() + name_start;
    hold_socket_path(option, path, name);
    // The socket an earlier machine left, or anything else: the library
    // would fail to bind, and what is there may be a live machine's. A
    // path that ends in '/' names the directory itself.
    struct stat status {};
    if (name.empty() || fstatat(socket_directory, whole.data() + name_start, &status, AT_SYMLINK_NOFOLLOW) == 0)
        fail_host_path(option, path, EEXIST);
}

void require_workdir_in_root(const launch_options &options)
{
    if (left_to_the_guest(options))
        return;
    const int error = error_resolving_in_root(options.workdir);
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
        const int error = error_resolving_in_root(name.data());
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
    // Looked at before it is opened for reading: opening a device may act
    // on it, and a named pipe would wait for a writer.
    const int held = open(host_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0)
        fail_host_file(host_name, errno);
    struct stat status {};
    if (fstat(held, &status) != 0)
        fail_host_file(host_name, errno);
    if (S_ISLNK(status.st_mode))
        fail_host_file(host_name, ELOOP);
    if (S_ISDIR(status.st_mode))
        fail_host_file(host_name, EISDIR);
    if (S_ISFIFO(status.st_mode))
        fail_host_file(host_name, ESPIPE);
    // A device reads as whatever it holds (a host disk whole), a socket not at all.
    if (!S_ISREG(status.st_mode))
        fail_host_file(host_name, EINVAL);

    // The same file, under whatever name, is read once.
    for (size_t i = 0; i < loaded_file_count; ++i) {
        const loaded_file &loaded = loaded_files[i];
        if (loaded.device == status.st_dev && loaded.inode == status.st_ino) {
            close(held);
            return loaded.contents;
        }
    }

    // The very inode looked at, whatever its name leads to by now.
    const descriptor_path reopened = path_of_descriptor(held, false);
    const int fd = open(reopened.data(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        fail_host_file(host_name, errno);
    close(held);

    const auto size = static_cast<size_t>(status.st_size);
    uint8_t *data = allocate_contents(size);
    if (data == nullptr)
        fail_host_file(host_name, errno);

    const int read_error = read_exactly(fd, data, size);
    if (read_error != 0)
        fail_host_file(host_name, read_error);
    close(fd);
    const host_file_contents contents{data, size};
    if (loaded_file_count < loaded_files.size())
        loaded_files[loaded_file_count++] = {status.st_dev, status.st_ino, contents};
    return contents;
}

bool root_may_hold(const char *name)
{
    // The root's own check ends the run before EXEC is handed over.
    if (root_hold.fd < 0)
        return false;
    struct stat status {};
    if (fstatat(root_hold.fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    return errno != ENOENT && errno != ENOTDIR;
}

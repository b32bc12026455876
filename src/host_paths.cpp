// SPDX-License-Identifier: Apache-2.0
#include "host_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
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
#include "guest_command_line.h"

namespace {

[[noreturn]] void fail_host_path(const char *option, const char *path, int error)
{
    stderr_line().text("velnor-krun: ").text(option).text(" ").echoed(path).text(": ").text(strerror(error)).write();
    report_status_failure(failure_kind::host, EXIT_LAUNCH_FAILURE);
    exit(EXIT_LAUNCH_FAILURE);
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
        report_status_failure(failure_kind::host, EXIT_LAUNCH_FAILURE);
        exit(EXIT_LAUNCH_FAILURE);
    }
}

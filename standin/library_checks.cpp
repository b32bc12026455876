// SPDX-License-Identifier: Apache-2.0
#include "library_checks.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <string_view>

#include "library_refusals.h"
#include "rules.h"
#include "text_buffer.h"

namespace {

// Decides whether a call is refused as the real library would refuse it, from its arguments and
// from what earlier calls left in the statics below. The note functions fill that state with the
// attached root, the overlay entries and the vsock path. The overlay refusals read it, so order
// matters: the root has to be noted before any overlay path is checked, and a directory before the
// paths beneath it. bind_vsock_listener uses the noted vsock path to leave a real socket file
// behind.
constexpr std::string_view ROOT_TAG = "/dev/root";

// The overlay entries of the root, by path without its leading "/", in the
// order given; the first entry at a path decides what it is.
struct overlay_entry {
    // Heap copy made by note_overlay_entry, which the entry owns for the life of the process.
    char *path;
    bool directory;
};
// Grows by one for each new path, which may move the array: a pointer from find_entry holds only
// until the next note_overlay_entry.
overlay_entry *entries = nullptr;
size_t entry_count = 0;
bool root_attached = false;
char *vsock_listener = nullptr;

const overlay_entry *find_entry(std::string_view path)
{
    for (size_t i = 0; i < entry_count; ++i)
        if (path == entries[i].path)
            return &entries[i];
    return nullptr;
}

// As the real library reads an overlay path: one leading "/" dropped, then
// components between single slashes, "." and ".." taken as names; every
// component but the last must be an overlay directory.
int32_t overlay_refusal(const char *fs_tag, const char *path, refusal empty, refusal ending_in_a_slash,
                        refusal missing_parent, refusal below_a_file)
{
    if (!library_checks_on() || path == nullptr || fs_tag == nullptr)
        return 0;
    std::string_view relative = path;
    if (relative.starts_with('/'))
        relative.remove_prefix(1);
    if (relative.empty())
        return refusal_code(empty);
    if (relative.ends_with('/'))
        return refusal_code(ending_in_a_slash);
    // The tag is compared by content, since ROOT_TAG is a string_view. A single name such as "a"
    // skips the loop below, so this is the only parent check it gets.
    if (fs_tag != ROOT_TAG || !root_attached)
        return refusal_code(missing_parent);
    // Looks up each prefix that ends before a slash, shortest first: "a" and then "a/b" for
    // "a/b/c". The whole path is not looked up, so a repeated entry is not refused. "//a" arrives
    // here as "/a", whose first prefix is empty and is looked up like any other name.
    for (size_t end = relative.find('/'); end != std::string_view::npos; end = relative.find('/', end + 1)) {
        const overlay_entry *parent = find_entry(relative.substr(0, end));
        if (parent == nullptr)
            return refusal_code(missing_parent);
        if (!parent->directory)
            return refusal_code(below_a_file);
    }
    return 0;
}

}  // namespace

int32_t vm_config_refusal(uint8_t num_vcpus, uint32_t ram_mib)
{
    if (!library_checks_on())
        return 0;
    if (num_vcpus == 0)
        return refusal_code(refusal::no_vcpus);
    if (ram_mib == 0)
        return refusal_code(refusal::no_memory);
    return 0;
}

int32_t overlay_dir_refusal(const char *fs_tag, const char *path)
{
    return overlay_refusal(fs_tag, path, refusal::empty_overlay_dir, refusal::overlay_dir_ending_in_a_slash,
                           refusal::overlay_dir_without_its_parent, refusal::overlay_dir_below_an_injected_file);
}

int32_t overlay_file_refusal(const char *fs_tag, const char *path)
{
    return overlay_refusal(fs_tag, path, refusal::empty_inject_path, refusal::empty_inject_path,
                           refusal::inject_outside_the_overlay_dirs, refusal::inject_below_an_injected_file);
}

int32_t vsock_port_refusal(const char *path, bool listen)
{
    struct stat status {};
    // lstat does not follow a symbolic link, so even a dangling link at path counts as taken.
    if (!library_checks_on() || !listen || path == nullptr || lstat(path, &status) != 0)
        return 0;
    return refusal_code(refusal::vsock_path_taken);
}

void note_root_attached(const char *tag)
{
    // A null tag counts as the root, and is tested first because a string_view cannot be built
    // from null.
    if (tag == nullptr || tag == ROOT_TAG)
        root_attached = true;
}

void note_overlay_entry(const char *path, bool directory)
{
    if (path == nullptr)
        return;
    std::string_view relative = path;
    if (relative.starts_with('/'))
        relative.remove_prefix(1);
    // Keeps the first entry: "a" noted as a directory and again as a file stays a directory.
    if (find_entry(relative) != nullptr)
        return;
    entries = static_cast<overlay_entry *>(reallocate_or_fail(entries, entry_count + 1, sizeof(overlay_entry)));
    auto *copy = static_cast<char *>(reallocate_or_fail(nullptr, relative.size() + 1, 1));
    memcpy(copy, relative.data(), relative.size());
    // find_entry reads stored paths as C strings, so the copy needs its terminator.
    copy[relative.size()] = '\0';
    entries[entry_count++] = {copy, directory};
}

void note_vsock_listener(const char *path)
{
    if (path == nullptr)
        return;
    const size_t length = strlen(path) + 1;
    // Reuses the earlier buffer, so the last path noted is the one bound.
    vsock_listener = static_cast<char *>(reallocate_or_fail(vsock_listener, length, 1));
    memcpy(vsock_listener, path, length);
}

void bind_vsock_listener()
{
    if (!library_checks_on() || vsock_listener == nullptr)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit sun_path with its terminator; a longer one leaves no socket.
    if (strlen(vsock_listener) >= sizeof address.sun_path)
        return;
    memcpy(address.sun_path, vsock_listener, strlen(vsock_listener) + 1);
    // Left open: the machine listens until the process ends.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind is what creates the file at the path, the one that vsock_port_refusal finds in a later
    // process.
    if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        listen(listener, 1);
}

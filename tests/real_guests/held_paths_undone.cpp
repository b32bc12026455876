// SPDX-License-Identifier: Apache-2.0
// Preloaded in front of the real libkrun on the level-1 machine: the library
// gets the plain paths of the root and the shares, as a launcher that held
// nothing would hand it, in place of the held /proc/self/fd/N/. What a
// guest then renames or links on the way to a share is stopped by the
// machine's confinement alone.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// The path a held descriptor's link names, or the path itself.
const char *plain(const char *path)
{
    constexpr char held[] = "/proc/self/fd/";
    if (path == nullptr || strncmp(path, held, sizeof held - 1) != 0)
        return path;
    char link[64];
    size_t length = strlen(path);
    while (length > sizeof held - 1 && path[length - 1] == '/')
        --length;
    if (length >= sizeof link)
        return path;
    memcpy(link, path, length);
    link[length] = '\0';
    // Kept for the process's life, as the library may keep the pointer.
    static char targets[65][PATH_MAX];
    static int used = 0;
    if (used == 65)
        return path;
    char *target = targets[used];
    const ssize_t target_length = readlink(link, target, PATH_MAX - 1);
    if (target_length <= 0)
        return path;
    target[target_length] = '\0';
    ++used;
    return target;
}

template <class Function>
Function *real(const char *name)
{
    return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int32_t krun_set_root(uint32_t ctx_id, const char *root_path)
{
    return real<int32_t(uint32_t, const char *)>("krun_set_root")(ctx_id, plain(root_path));
}

int32_t krun_add_virtiofs3(uint32_t ctx_id, const char *tag, const char *path, uint64_t shm_size, bool read_only)
{
    return real<int32_t(uint32_t, const char *, const char *, uint64_t, bool)>("krun_add_virtiofs3")(
        ctx_id, tag, plain(path), shm_size, read_only);
}

}  // extern "C"

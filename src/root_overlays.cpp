#include "root_overlays.h"

#include <sys/stat.h>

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
        const char *spec = options.injects[static_cast<size_t>(i)];
        const char *equals = strchr(spec, '=');
        if (equals == nullptr) {
            fwrite(INJECT_SPEC_MESSAGE, 1, sizeof INJECT_SPEC_MESSAGE - 1, stderr);
            return EXIT_USAGE;
        }
        // Cut in two: the guest path, handed to the library, and the host file name.
        char *guest_path = copy_spec(spec);
        char *separator = guest_path + (equals - spec);
        *separator = '\0';
        const host_file_contents contents = load_host_file(separator + 1);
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
    auto *data = static_cast<uint8_t *>(malloc(size == 0 ? 1 : size));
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

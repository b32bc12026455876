// SPDX-License-Identifier: Apache-2.0
// Preloaded in front of a real libkrun, which cannot boot a guest here: the
// start call is replaced by one that records that it was reached and ends
// the process with status 0. Every other call goes to the real library;
// krun_init_log and krun_create_ctx pass through a record of their own, so
// that a test sees their order, arguments and results.
//
// VELNOR_KRUN_START_RECORD names the file the lines are appended to.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../../src/krun.h"

namespace {

// Opened at the first call and held: by the start call the machine is
// confined to what it was given, and may open no other file.
void record(const char *line, int length)
{
    static const int fd = [] {
        const char *path = getenv("VELNOR_KRUN_START_RECORD");
        return path == nullptr ? -1 : open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }();
    if (fd < 0 || length <= 0)
        return;
    (void)!write(fd, line, static_cast<size_t>(length));
}

template <class Function>
Function *real(const char *name)
{
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        fprintf(stderr, "start_replaced: the real library has no %s\n", name);
        _exit(99);
    }
    return reinterpret_cast<Function *>(symbol);
}

}  // namespace

extern "C" {

int32_t krun_init_log(int target_fd, uint32_t level, uint32_t style, uint32_t options)
{
    const int32_t result =
        real<int32_t(int, uint32_t, uint32_t, uint32_t)>("krun_init_log")(target_fd, level, style, options);
    char line[160];
    record(line, snprintf(line, sizeof line, "krun_init_log(%d, %" PRIu32 ", %" PRIu32 ", %" PRIu32 ") = %" PRId32 "\n",
                          target_fd, level, style, options, result));
    return result;
}

int32_t krun_create_ctx(void)
{
    const int32_t result = real<int32_t()>("krun_create_ctx")();
    char line[64];
    record(line, snprintf(line, sizeof line, "krun_create_ctx() = %" PRId32 "\n", result));
    return result;
}

int32_t krun_start_enter(uint32_t ctx_id)
{
    char line[64];
    record(line, snprintf(line, sizeof line, "krun_start_enter(%" PRIu32 ") reached\n", ctx_id));
    _exit(0);
}

}  // extern "C"

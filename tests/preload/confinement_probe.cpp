// SPDX-License-Identifier: Apache-2.0
// Preloaded by a test in front of the library (the stand-in, or a real
// libkrun on a real guest's host): at the start call, the machine's process
// itself tries what VELNOR_KRUN_PROBES lists and writes one line on stderr
// for each, "probe ACTION PATH: ok" or "probe ACTION PATH: ERRNO", before
// the library's own start call goes on. With VELNOR_KRUN_PROBE_DELAY=N the
// probes run N seconds into the start call, from a thread of their own,
// while the library serves the guest.
//
// Actions, separated by ';': read=FILE, list=DIR, write=FILE (created
// where missing), mknod=PATH (a character device, 1:3, removed again),
// mkfifo=PATH (removed again), exec=PROGRAM, tcp=PORT (a connect to
// 127.0.0.1:PORT: ok is any answer but EACCES).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int probe_read(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char byte = 0;
    const int error = read(fd, &byte, 1) < 0 ? errno : 0;
    close(fd);
    return error;
}

int probe_list(const char *path)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

int probe_write(const char *path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    const int error = write(fd, "probe\n", 6) < 0 ? errno : 0;
    close(fd);
    return error;
}

int probe_node(const char *path, mode_t mode, dev_t device)
{
    if (mknod(path, mode, device) != 0)
        return errno;
    unlink(path);
    return 0;
}

int probe_exec(const char *path)
{
    char *const argv[] = {const_cast<char *>(path), nullptr};
    char *const envp[] = {nullptr};
    pid_t child = -1;
    const int error = posix_spawn(&child, path, nullptr, nullptr, argv, envp);
    if (error != 0)
        return error;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

int probe_tcp(const char *port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int error = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ? errno : 0;
    close(fd);
    return error == EACCES ? EACCES : 0;
}

int probe(const char *action, const char *path)
{
    if (strcmp(action, "read") == 0)
        return probe_read(path);
    if (strcmp(action, "list") == 0)
        return probe_list(path);
    if (strcmp(action, "write") == 0)
        return probe_write(path);
    if (strcmp(action, "mknod") == 0)
        return probe_node(path, S_IFCHR | 0600, makedev(1, 3));
    if (strcmp(action, "mkfifo") == 0)
        return probe_node(path, S_IFIFO | 0600, 0);
    if (strcmp(action, "exec") == 0)
        return probe_exec(path);
    if (strcmp(action, "tcp") == 0)
        return probe_tcp(path);
    return EINVAL;
}

void *run_probes(void *)
{
    if (const char *delay = getenv("VELNOR_KRUN_PROBE_DELAY"))
        sleep(static_cast<unsigned>(atoi(delay)));
    const char *probes = getenv("VELNOR_KRUN_PROBES");
    if (probes == nullptr)
        return nullptr;
    char list[4096];
    snprintf(list, sizeof list, "%s", probes);
    char *saved = nullptr;
    for (char *item = strtok_r(list, ";", &saved); item != nullptr; item = strtok_r(nullptr, ";", &saved)) {
        char *equals = strchr(item, '=');
        if (equals == nullptr)
            continue;
        *equals = '\0';
        const int error = probe(item, equals + 1);
        char line[512];
        const int length = snprintf(line, sizeof line, "probe %s %s: %s\n", item, equals + 1,
                                    error == 0 ? "ok" : strerrorname_np(error));
        if (length > 0)
            (void)!write(2, line, static_cast<size_t>(length));
    }
    return nullptr;
}

}  // namespace

extern "C" int32_t krun_start_enter(uint32_t ctx_id)
{
    if (getenv("VELNOR_KRUN_PROBE_DELAY") != nullptr) {
        pthread_t thread{};
        pthread_create(&thread, nullptr, run_probes, nullptr);
    } else {
        run_probes(nullptr);
    }
    using start = int32_t (*)(uint32_t);
    const auto real = reinterpret_cast<start>(dlsym(RTLD_NEXT, "krun_start_enter"));
    return real == nullptr ? -1 : real(ctx_id);
}

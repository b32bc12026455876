// SPDX-License-Identifier: Apache-2.0
// The least a launcher must do under velnor-krun's contract, and nothing
// else: the parent-death guard (its result checked), the standard
// descriptors, the open-file limit, the root's own config file looked for,
// the host paths checked (the root and the share directories and whether
// they are links, the network socket, the vsock socket's directory and
// access to it, the working directory inside the root), the thirteen
// library calls with fixed
// arguments, and the entry points that the contract's other paths need (the
// failure line, the host-file stream, the library's logging), imported but
// only reached on a path the benchmark never takes. Built with
// the launcher's compiler and flags, it is the floor the launcher is
// measured against.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../src/krun.h"

namespace {

[[noreturn]] void fail(const char *label, int32_t code)
{
    fprintf(stderr, "velnor-krun: %s failed: %d\n", label, code);
    exit(125);
}

void check(const char *label, int32_t result)
{
    if (result != 0)
        fail(label, result);
}

// The host-file and spec handling that the contract's options need.
[[noreturn]] void contract_imports(char *name)
{
    char *copy = strdup(name);
    char *separator = strchr(copy, '=');
    if (separator == nullptr) {
        fwrite("--inject expects PATH=HOSTFILE\n", 1, 31, stderr);
        exit(2);
    }
    const int fd = open(separator + 1, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || fcntl(fd, F_SETFL, 0) != 0 || lseek(fd, 0, SEEK_END) != 0) {
        fprintf(stderr, "%s: %s\n", name, strerror(errno));
        exit(125);
    }
    const auto length = static_cast<size_t>(status.st_size);
    void *block = malloc(length + 1);
    if (block == nullptr || read(fd, block, length + 1) != static_cast<ssize_t>(length))
        exit(125);
    close(fd);
    // A linked directory handed over resolved; the status channel's line.
    char *resolved = realpath(name, nullptr);
    if (resolved == nullptr || write(3, resolved, strlen(resolved)) < 0)
        exit(125);
    check("krun_init_log", krun_init_log(-1, 1, 2, 1));
    check("krun_fs_add_overlay_dir", krun_fs_add_overlay_dir(0, "/dev/root", copy, 040755));
    check("krun_fs_add_overlay_file", krun_fs_add_overlay_file(0, "/dev/root", copy, static_cast<uint8_t *>(block),
                                                               length, 0100644, false));
    exit(0);
}

void require_type(const char *path, mode_t type)
{
    struct stat status {};
    if (stat(path, &status) != 0 || (status.st_mode & S_IFMT) != type)
        exit(125);
}

// A directory, and not a link the library would not follow.
void require_directory(const char *path)
{
    require_type(path, S_IFDIR);
    struct stat status {};
    if (lstat(path, &status) != 0 || S_ISLNK(status.st_mode))
        exit(125);
}

}  // namespace

// contract_floor ROOT SHARE_DIR NET_SOCKET VSOCK_DIR
int main(int argc, char *argv[])
{
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail("prctl(PR_SET_PDEATHSIG)", -errno);
    if (getppid() != parent)
        _exit(137);
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) < 0)
            exit(125);

    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (argc < 5) {
        fwrite("usage\n", 1, 6, stderr);
        return 2;
    }
    const char *root = argv[1];
    const char *share_dir = argv[2];
    const char *net_socket = argv[3];
    const char *vsock_dir = argv[4];
    if (argc > 100000)  // never, in the benchmark
        contract_imports(argv[1]);

    static uint8_t mac[6] = {0x02, 0x76, 0x65, 0x6c, 0x6e, 0x6f};
    static const char *const exec_args[] = {"-c", "echo hi", nullptr};
    static const char *const env[] = {"A=1", "B=2", "C=3", nullptr};
    // The root's own config file would reach the guest init.
    char config[4096];
    snprintf(config, sizeof config, "%s/.krun_config.json", root);
    struct stat config_status {};
    if (lstat(config, &config_status) == 0)
        exit(125);

    const int32_t ctx = krun_create_ctx();
    if (ctx < 0)
        fail("krun_create_ctx", ctx);
    const auto id = static_cast<uint32_t>(ctx);
    check("krun_set_vm_config", krun_set_vm_config(id, 2, 1024));
    require_directory(root);
    check("krun_set_root", krun_set_root(id, root));
    require_directory(share_dir);
    check("krun_add_virtiofs3", krun_add_virtiofs3(id, "data", share_dir, 0, false));
    require_type(net_socket, S_IFSOCK);
    check("krun_add_net_unixstream", krun_add_net_unixstream(id, net_socket, -1, mac, 0, 0));
    check("krun_disable_implicit_vsock", krun_disable_implicit_vsock(id));
    check("krun_add_vsock", krun_add_vsock(id, 0));
    require_type(vsock_dir, S_IFDIR);
    if (access(vsock_dir, W_OK | X_OK) != 0)
        exit(125);
    check("krun_add_vsock_port2", krun_add_vsock_port2(id, 1024, "/run/v.sock", true));
    const int root_fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT;
    if (root_fd < 0 || syscall(SYS_openat2, root_fd, "/", &how, sizeof how) < 0)
        exit(125);
    check("krun_set_workdir", krun_set_workdir(id, "/"));
    check("krun_set_exec", krun_set_exec(id, "/bin/sh", exec_args, env));
    fail("krun_start_enter", krun_start_enter(id));
}

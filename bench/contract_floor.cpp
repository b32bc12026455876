// SPDX-License-Identifier: Apache-2.0
// The least a launcher must do under velnor-krun's contract, and nothing
// else: the parent-death guard (its result checked), the standard
// descriptors, the open-file limit, the root's own config file looked for,
// libkrun loaded at run time, the host paths checked (the root and the share directories and whether
// they are links, each held by a descriptor that /proc/self/fd reaches, the
// network socket, the vsock socket's directory and access to it, the vsock
// path held, the working directory inside the root), the machine confined
// with Landlock, the thirteen library calls with fixed
// arguments, and the entry points that the contract's other paths need (the
// failure line, the host-file stream, the library's logging), imported but
// only reached on a path the benchmark never takes. Built with
// the launcher's compiler and flags, it is the floor the launcher is
// measured against.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "../src/krun_library.h"

namespace {

// libkrun, loaded at run time as the contract asks (a missing library is
// the launcher's own failure): every entry point looked up once.
krun_library krun;

template <class Function>
void look_up(Function &entry, const char *name)
{
    void *symbol = dlsym(RTLD_DEFAULT, name);
    if (symbol == nullptr)
        exit(125);
    entry = reinterpret_cast<Function>(symbol);
}

void load_the_library()
{
    if (dlopen("libkrun.so.1", RTLD_NOW | RTLD_GLOBAL) == nullptr)
        exit(125);
    look_up(krun.init_log, "krun_init_log");
    look_up(krun.create_ctx, "krun_create_ctx");
    look_up(krun.set_vm_config, "krun_set_vm_config");
    look_up(krun.set_root, "krun_set_root");
    look_up(krun.add_virtiofs3, "krun_add_virtiofs3");
    look_up(krun.fs_add_overlay_dir, "krun_fs_add_overlay_dir");
    look_up(krun.fs_add_overlay_file, "krun_fs_add_overlay_file");
    look_up(krun.add_net_unixstream, "krun_add_net_unixstream");
    look_up(krun.disable_implicit_vsock, "krun_disable_implicit_vsock");
    look_up(krun.add_vsock_port2, "krun_add_vsock_port2");
    look_up(krun.add_vsock, "krun_add_vsock");
    look_up(krun.set_workdir, "krun_set_workdir");
    look_up(krun.set_exec, "krun_set_exec");
    look_up(krun.start_enter, "krun_start_enter");
}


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
    check("krun_init_log", krun.init_log(-1, 1, 2, 1));
    check("krun_fs_add_overlay_dir", krun.fs_add_overlay_dir(0, "/dev/root", copy, 040755));
    check("krun_fs_add_overlay_file", krun.fs_add_overlay_file(0, "/dev/root", copy, static_cast<uint8_t *>(block),
                                                               length, 0100644, false));
    exit(0);
}

void require_type(const char *path, mode_t type)
{
    struct stat status {};
    if (stat(path, &status) != 0 || (status.st_mode & S_IFMT) != type)
        exit(125);
}

// A directory, not a link, held by a descriptor that /proc/self/fd reaches;
// the descriptor is given back.
int hold_directory(const char *path, char *library_path, size_t size)
{
    const int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat held {};
    struct stat reached {};
    if (fd < 0 || fstat(fd, &held) != 0 || !S_ISDIR(held.st_mode))
        exit(125);
    snprintf(library_path, size, "/proc/self/fd/%d/", fd);
    if (stat(library_path, &reached) != 0 || reached.st_ino != held.st_ino)
        exit(125);
    return fd;
}

// One launcher per vsock path: an abstract socket named after the directory.
void hold_vsock_path(const char *vsock_dir)
{
    struct stat status {};
    if (stat(vsock_dir, &status) != 0)
        exit(125);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int length = snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "floor %lx:%lx/v.sock",
                                static_cast<unsigned long>(status.st_dev), static_cast<unsigned long>(status.st_ino));
    const int hold = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (hold < 0 || bind(hold, reinterpret_cast<const sockaddr *>(&address),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(length))) != 0)
        exit(125);
}

// The machine confined to the root, the share, the vsock directory and
// /dev/kvm: Landlock's calls with their results checked.
void confine(int root_fd, int share_fd, const char *vsock_dir)
{
    const long abi = syscall(444, nullptr, 0, 1U);
    if (abi <= 0)
        return;
    const uint64_t handled[3] = {(1ULL << 13) - 1, 0, 0};
    const long ruleset = syscall(444, handled, sizeof handled[0], 0);
    if (ruleset < 0)
        return;
    struct __attribute__((packed)) {
        uint64_t allowed;
        int32_t fd;
    } rule{};
    const int vsock_fd = open(vsock_dir, O_PATH | O_CLOEXEC);
    const int kvm = open("/dev/kvm", O_PATH | O_CLOEXEC);
    for (const int fd : {root_fd, share_fd, vsock_fd, kvm}) {
        rule = {12, fd};
        if (fd >= 0 && syscall(445, ruleset, 1, &rule, 0) != 0)
            return;
    }
    if (kvm >= 0)
        close(kvm);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
        syscall(446, ruleset, 0);
    close(static_cast<int>(ruleset));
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

    load_the_library();
    const int32_t ctx = krun.create_ctx();
    if (ctx < 0)
        fail("krun_create_ctx", ctx);
    const auto id = static_cast<uint32_t>(ctx);
    check("krun_set_vm_config", krun.set_vm_config(id, 2, 1024));
    char root_path[32];
    const int root_fd = hold_directory(root, root_path, sizeof root_path);
    check("krun_set_root", krun.set_root(id, root_path));
    char share_path[32];
    const int share_fd = hold_directory(share_dir, share_path, sizeof share_path);
    check("krun_add_virtiofs3", krun.add_virtiofs3(id, "data", share_path, 0, false));
    require_type(net_socket, S_IFSOCK);
    check("krun_add_net_unixstream", krun.add_net_unixstream(id, net_socket, -1, mac, 0, 0));
    check("krun_disable_implicit_vsock", krun.disable_implicit_vsock(id));
    check("krun_add_vsock", krun.add_vsock(id, 0));
    require_type(vsock_dir, S_IFDIR);
    if (access(vsock_dir, W_OK | X_OK) != 0)
        exit(125);
    hold_vsock_path(vsock_dir);
    check("krun_add_vsock_port2", krun.add_vsock_port2(id, 1024, "/run/v.sock", true));
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT;
    if (root_fd < 0 || syscall(SYS_openat2, root_fd, "/", &how, sizeof how) < 0)
        exit(125);
    check("krun_set_workdir", krun.set_workdir(id, "/"));
    check("krun_set_exec", krun.set_exec(id, "/bin/sh", exec_args, env));
    confine(root_fd, share_fd, vsock_dir);
    fail("krun_start_enter", krun.start_enter(id));
}

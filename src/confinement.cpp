// SPDX-License-Identifier: Apache-2.0
#include "confinement.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "host_paths.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The kernel's Landlock interface (include/uapi/linux/landlock.h), written
// out here: the build's headers may be older than the kernel it runs on.
// The system call numbers are the same on every architecture.
constexpr long SYS_CREATE_RULESET = 444;
constexpr long SYS_ADD_RULE = 445;
constexpr long SYS_RESTRICT_SELF = 446;
constexpr uint32_t CREATE_RULESET_VERSION = 1U << 0;
constexpr int RULE_PATH_BENEATH = 1;

struct ruleset_attr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;  // ABI 4
    uint64_t scoped;              // ABI 6
};

struct __attribute__((packed)) path_beneath_attr {
    uint64_t allowed_access;
    int32_t parent_fd;
};

// File-system rights, with the ABI that brought each.
constexpr uint64_t FS_EXECUTE = 1ULL << 0;
constexpr uint64_t FS_WRITE_FILE = 1ULL << 1;
constexpr uint64_t FS_READ_FILE = 1ULL << 2;
constexpr uint64_t FS_READ_DIR = 1ULL << 3;
constexpr uint64_t FS_REMOVE_DIR = 1ULL << 4;
constexpr uint64_t FS_REMOVE_FILE = 1ULL << 5;
constexpr uint64_t FS_MAKE_CHAR = 1ULL << 6;
constexpr uint64_t FS_MAKE_DIR = 1ULL << 7;
constexpr uint64_t FS_MAKE_REG = 1ULL << 8;
constexpr uint64_t FS_MAKE_SOCK = 1ULL << 9;
constexpr uint64_t FS_MAKE_FIFO = 1ULL << 10;
constexpr uint64_t FS_MAKE_BLOCK = 1ULL << 11;
constexpr uint64_t FS_MAKE_SYM = 1ULL << 12;
constexpr uint64_t FS_ABI_1 = FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_READ_DIR | FS_REMOVE_DIR | FS_REMOVE_FILE |
                              FS_MAKE_CHAR | FS_MAKE_DIR | FS_MAKE_REG | FS_MAKE_SOCK | FS_MAKE_FIFO | FS_MAKE_BLOCK |
                              FS_MAKE_SYM;
constexpr uint64_t FS_REFER = 1ULL << 13;      // ABI 2
constexpr uint64_t FS_TRUNCATE = 1ULL << 14;   // ABI 3
constexpr uint64_t FS_IOCTL_DEV = 1ULL << 15;  // ABI 5
constexpr uint64_t NET_BIND_TCP = 1ULL << 0;     // ABI 4
constexpr uint64_t NET_CONNECT_TCP = 1ULL << 1;  // ABI 4
constexpr uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;  // ABI 6
constexpr uint64_t SCOPE_SIGNAL = 1ULL << 1;                // ABI 6

// Every file-system right the ABI knows: each one handled is denied
// wherever no rule allows it.
uint64_t fs_rights_of(int abi)
{
    uint64_t rights = FS_ABI_1;
    if (abi >= 2)
        rights |= FS_REFER;
    if (abi >= 3)
        rights |= FS_TRUNCATE;
    if (abi >= 5)
        rights |= FS_IOCTL_DEV;
    return rights;
}

// The attribute's size as the ABI has it: an older kernel refuses fields
// it does not know.
size_t ruleset_attr_size(int abi)
{
    if (abi >= 6)
        return sizeof(ruleset_attr);
    if (abi >= 4)
        return offsetof(ruleset_attr, scoped);
    return offsetof(ruleset_attr, handled_access_net);
}

bool allow_beneath(int ruleset, int directory, uint64_t rights)
{
    const path_beneath_attr rule{rights, directory};
    return syscall(SYS_ADD_RULE, ruleset, RULE_PATH_BENEATH, &rule, 0) == 0;
}

// Every rule the machine needs; false where the kernel refused one.
bool add_machine_rules(int ruleset, int abi)
{
    const uint64_t handled = fs_rights_of(abi);
    // Reading its files and listing its directories; never executing: the
    // guest's programs run in the guest, read through the file server.
    const uint64_t read_rights = FS_READ_FILE | FS_READ_DIR;
    // Everything a guest does to a writable tree, but devices: a guest's
    // mknod of a character or block device never reaches the host.
    const uint64_t write_rights = (read_rights | FS_WRITE_FILE | FS_REMOVE_DIR | FS_REMOVE_FILE | FS_MAKE_DIR |
                                   FS_MAKE_REG | FS_MAKE_SOCK | FS_MAKE_FIFO | FS_MAKE_SYM | FS_REFER | FS_TRUNCATE) &
                                  handled;
    for (const held_directory &held : held_directories())
        if (!allow_beneath(ruleset, held.fd, held.read_only ? read_rights : write_rights))
            return false;
    // The library binds the vsock socket once the guest's device starts.
    if (held_socket_directory() >= 0 && !allow_beneath(ruleset, held_socket_directory(), FS_MAKE_SOCK))
        return false;
    // The library opens the hypervisor's device at the start. Where there
    // is none (the stand-in's runs) there is no rule.
    const int kvm = open("/dev/kvm", O_PATH | O_CLOEXEC);
    if (kvm >= 0) {
        const bool allowed = allow_beneath(ruleset, kvm, (FS_READ_FILE | FS_WRITE_FILE | FS_IOCTL_DEV) & handled);
        close(kvm);
        if (!allowed)
            return false;
    }
    return true;
}

}  // namespace

int confine_machine()
{
    const long offered = syscall(SYS_CREATE_RULESET, nullptr, 0, CREATE_RULESET_VERSION);
    if (offered <= 0)
        return 0;
    const int abi = offered < LANDLOCK_ABI_KNOWN ? static_cast<int>(offered) : LANDLOCK_ABI_KNOWN;

    ruleset_attr attr{};
    attr.handled_access_fs = fs_rights_of(abi);
    // No rule allows any TCP port, nor any abstract socket or signal
    // outside the machine's own process.
    attr.handled_access_net = abi >= 4 ? NET_BIND_TCP | NET_CONNECT_TCP : 0;
    attr.scoped = abi >= 6 ? SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL : 0;
    const long ruleset = syscall(SYS_CREATE_RULESET, &attr, ruleset_attr_size(abi), 0);
    if (ruleset < 0)
        return 0;
    const int ruleset_fd = static_cast<int>(ruleset);
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker reads /proc when the process ends, which the machine
    // no longer may: it checks now, once.
    __lsan_do_leak_check();
#endif
    const bool confined = add_machine_rules(ruleset_fd, abi) && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                          syscall(SYS_RESTRICT_SELF, ruleset_fd, 0) == 0;
    close(ruleset_fd);
    return confined ? abi : 0;
}

// SPDX-License-Identifier: Apache-2.0
// The program that the real-guest cases run inside a guest (and, for a few
// chores, on the machine that runs the launcher). It prints what it was
// given: its arguments, its environment and its working directory, every
// byte outside printable ASCII, and the backslash, escaped as \xHH or \\.
// Then it carries out each argument that starts with '@', left to right:
//
//   @read=PATH         size and FNV-1a hash of the file's bytes
//   @show=PATH         the file's bytes, escaped
//   @ls=DIR            the names in DIR, sorted
//   @write=PATH=TEXT   creates or truncates PATH and writes TEXT
//   @machine           processor count and memory in MiB
//   @sleep=SECONDS     waits
//   @exit=N            exits with N
//   @signal=N          sends itself signal N
//   @listen=PATH       listens on a unix stream socket at PATH and keeps
//                      one connection open until its peer closes it
//   @trap=SECONDS      prints "trapping", then waits; the first SIGTERM,
//                      SIGINT or SIGHUP prints "got SIGNAME" and exits 100
//   @ids               its real and effective user ids
//   @open=PATH         opens PATH for reading, and closes it at once
//   @vsock-listen=PORT listens on vsock PORT, takes one connection, reads a
//                      line and answers "echo LINE"; gives up after 60 s
//   @vsock-connect=PORT connects to the host's vsock PORT, says whether it did
//   @unix-send=PATH=TEXT connects to the unix socket PATH, sends TEXT and a
//                      newline, and prints the line it gets back
//
// On the machine that runs the launcher, "probe @default-signals CMD ARG..."
// runs CMD with every signal's action at its default: a shell starts its
// background commands with SIGINT and SIGQUIT ignored. "probe
// @blocked-signals CMD ARG..." does the same with SIGTERM, SIGINT and
// SIGHUP blocked, as a supervisor that reads them from a signalfd has them.
//
// Built static, so that it runs in any guest root.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/vm_sockets.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

void put(const char *bytes, size_t length)
{
    while (length > 0) {
        const ssize_t done = write(1, bytes, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            _exit(120);
        bytes += done;
        length -= static_cast<size_t>(done);
    }
}

void put_text(const char *text) { put(text, strlen(text)); }

void put_escaped(const char *bytes, size_t length)
{
    constexpr char HEX[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == '\\') {
            put("\\\\", 2);
        } else if (byte < 0x20 || byte >= 0x7f) {
            const char escape[4] = {'\\', 'x', HEX[byte >> 4], HEX[byte & 0xf]};
            put(escape, 4);
        } else {
            put(bytes + i, 1);
        }
    }
}

// A value longer than this is printed as its length and hash: the guest's
// console, under nested emulation, carries a few kilobytes a second.
constexpr size_t MAX_PRINTED_VALUE = 4096;

void put_line(const char *label, const char *value)
{
    put_text(label);
    const size_t length = strlen(value);
    if (length > MAX_PRINTED_VALUE) {
        uint64_t hash = 14695981039346656037ULL;
        for (size_t i = 0; i < length; ++i) {
            hash ^= static_cast<unsigned char>(value[i]);
            hash *= 1099511628211ULL;
        }
        char summary[64];
        snprintf(summary, sizeof summary, "<%zu bytes, fnv1a=%016llx>", length, static_cast<unsigned long long>(hash));
        put_text(summary);
    } else {
        put_escaped(value, length);
    }
    put("\n", 1);
}

void put_number_line(const char *label, unsigned long long value)
{
    char text[32];
    snprintf(text, sizeof text, "%llu", value);
    put_text(label);
    put_text(text);
    put("\n", 1);
}

void put_error(const char *action, const char *path, int error)
{
    put_text(action);
    put_text(" ");
    put_escaped(path, strlen(path));
    put_text(": ");
    put_text(strerror(error));
    put("\n", 1);
}

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

void open_once(const char *path)
{
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        put_error("open", path, errno);
        return;
    }
    close(fd);
    put_text("open ok ");
    put_escaped(path, strlen(path));
    put("\n", 1);
}

void read_file(const char *path, bool show)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return put_error(show ? "show" : "read", path, errno);
    uint64_t hash = 14695981039346656037ULL;
    unsigned long long size = 0;
    if (show)
        put_text("show ");
    char buffer[65536];
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return put_error("read", path, errno);
        if (count == 0)
            break;
        for (ssize_t i = 0; i < count; ++i) {
            hash ^= static_cast<unsigned char>(buffer[i]);
            hash *= 1099511628211ULL;
        }
        size += static_cast<unsigned long long>(count);
        if (show)
            put_escaped(buffer, static_cast<size_t>(count));
    }
    close(fd);
    if (show) {
        put("\n", 1);
        return;
    }
    char line[128];
    snprintf(line, sizeof line, " size=%llu fnv1a=%016llx\n", size, static_cast<unsigned long long>(hash));
    put_text("read ");
    put_escaped(path, strlen(path));
    put_text(line);
}

void list_dir(const char *path)
{
    dirent **entries = nullptr;
    const int count = scandir(path, &entries, nullptr, alphasort);
    if (count < 0)
        return put_error("ls", path, errno);
    put_text("ls ");
    put_escaped(path, strlen(path));
    put_text(":");
    for (int i = 0; i < count; ++i) {
        if (strcmp(entries[i]->d_name, ".") != 0 && strcmp(entries[i]->d_name, "..") != 0) {
            put_text(" ");
            put_escaped(entries[i]->d_name, strlen(entries[i]->d_name));
        }
        free(entries[i]);
    }
    free(entries);
    put("\n", 1);
}

void write_file(const char *spec)
{
    char path[4096];
    const char *equals = strchr(spec, '=');
    const size_t length = equals == nullptr ? strlen(spec) : static_cast<size_t>(equals - spec);
    if (length >= sizeof path)
        return put_error("write", spec, ENAMETOOLONG);
    memcpy(path, spec, length);
    path[length] = '\0';
    const char *text = equals == nullptr ? "" : equals + 1;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return put_error("write", path, errno);
    const size_t text_length = strlen(text);
    if (write(fd, text, text_length) != static_cast<ssize_t>(text_length) || close(fd) != 0)
        return put_error("write", path, errno);
    put_line("write ok ", path);
}

void describe_machine()
{
    put_number_line("cpus=", static_cast<unsigned long long>(sysconf(_SC_NPROCESSORS_ONLN)));
    struct sysinfo info {};
    if (sysinfo(&info) == 0)
        put_number_line("mem_total_mib=", static_cast<unsigned long long>(info.totalram) * info.mem_unit >> 20);
}

void listen_once(const char *path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path)
        return put_error("listen", path, ENAMETOOLONG);
    strcpy(address.sun_path, path);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0)
        return put_error("listen", path, errno);
    put_line("listening ", path);
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0)
        return put_error("accept", path, errno);
    put_line("accepted ", path);
    char buffer[65536];
    while (read(peer, buffer, sizeof buffer) > 0) {
    }
    put_line("closed ", path);
}

// One line read from fd, without its newline, at most size - 1 bytes.
void read_line(int fd, char *line, size_t size)
{
    size_t length = 0;
    char byte = 0;
    while (length + 1 < size && read(fd, &byte, 1) == 1 && byte != '\n')
        line[length++] = byte;
    line[length] = '\0';
}

sockaddr_vm vsock_address(unsigned cid, const char *port)
{
    sockaddr_vm address{};
    address.svm_family = AF_VSOCK;
    address.svm_cid = cid;
    address.svm_port = static_cast<unsigned>(atoi(port));
    return address;
}

void vsock_listen(const char *port)
{
    sockaddr_vm address = vsock_address(VMADDR_CID_ANY, port);
    const int listener = socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0)
        return put_error("vsock-listen", port, errno);
    put_line("vsock listening ", port);
    alarm(60);
    const int peer = accept(listener, nullptr, nullptr);
    alarm(0);
    if (peer < 0)
        return put_error("vsock-accept", port, errno);
    char line[256];
    read_line(peer, line, sizeof line);
    put_line("vsock got ", line);
    char answer[300];
    const int length = snprintf(answer, sizeof answer, "echo %s\n", line);
    (void)!write(peer, answer, static_cast<size_t>(length));
    close(peer);
}

void vsock_connect(const char *port)
{
    sockaddr_vm address = vsock_address(VMADDR_CID_HOST, port);
    const int fd = socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return put_error("vsock-connect", port, errno);
    put_line("vsock-connect ok ", port);
    close(fd);
}

void unix_send(const char *spec)
{
    char path[108] = {};
    const char *equals = strchr(spec, '=');
    if (equals == nullptr || static_cast<size_t>(equals - spec) >= sizeof path)
        return put_error("unix-send", spec, EINVAL);
    memcpy(path, spec, static_cast<size_t>(equals - spec));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return put_error("unix-send", path, errno);
    char message[300];
    const int length = snprintf(message, sizeof message, "%s\n", equals + 1);
    (void)!write(fd, message, static_cast<size_t>(length));
    alarm(60);
    char line[300];
    read_line(fd, line, sizeof line);
    alarm(0);
    put_line("unix reply ", line);
    close(fd);
}

void on_stopping_signal(int signal_number)
{
    const char *text = signal_number == SIGTERM ? "got SIGTERM\n" : signal_number == SIGINT ? "got SIGINT\n" : "got SIGHUP\n";
    put(text, strlen(text));
    _exit(100);
}

void trap_stopping_signals(unsigned seconds)
{
    struct sigaction action {};
    action.sa_handler = on_stopping_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    put_text("trapping\n");
    while (seconds > 0)
        seconds = sleep(seconds);
}

}  // namespace

int main(int argc, char *argv[])
{
    const bool blocked_signals = argc >= 3 && strcmp(argv[1], "@blocked-signals") == 0;
    if (argc >= 3 && (strcmp(argv[1], "@default-signals") == 0 || blocked_signals)) {
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            signal(signal_number, SIG_DFL);
        sigset_t mask;
        sigemptyset(&mask);
        if (blocked_signals) {
            sigaddset(&mask, SIGTERM);
            sigaddset(&mask, SIGINT);
            sigaddset(&mask, SIGHUP);
        }
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        execvp(argv[2], &argv[2]);
        put_error("exec", argv[2], errno);
        return 127;
    }

    put_number_line("argc=", static_cast<unsigned long long>(argc));
    for (int i = 0; i < argc; ++i) {
        char label[32];
        snprintf(label, sizeof label, "arg%d=", i);
        put_line(label, argv[i]);
    }
    for (char **entry = environ; *entry != nullptr; ++entry)
        put_line("env=", *entry);
    // The guest kernel's command line, as long as the kernel kept it.
    const int cmdline = open("/proc/cmdline", O_RDONLY | O_CLOEXEC);
    if (cmdline >= 0) {
        char line[8192];
        const ssize_t length = read(cmdline, line, sizeof line);
        if (length > 0)
            put_number_line("cmdline_length=", static_cast<unsigned long long>(length - 1));
        close(cmdline);
    }
    char cwd[4096];
    put_line("cwd=", getcwd(cwd, sizeof cwd) != nullptr ? cwd : strerror(errno));

    for (int i = 1; i < argc; ++i) {
        const char *action = argv[i];
        if (starts_with(action, "@read="))
            read_file(action + 6, false);
        else if (starts_with(action, "@show="))
            read_file(action + 6, true);
        else if (starts_with(action, "@ls="))
            list_dir(action + 4);
        else if (starts_with(action, "@write="))
            write_file(action + 7);
        else if (strcmp(action, "@machine") == 0)
            describe_machine();
        else if (starts_with(action, "@sleep="))
            sleep(static_cast<unsigned>(atoi(action + 7)));
        else if (starts_with(action, "@exit="))
            return atoi(action + 6);
        else if (starts_with(action, "@signal="))
            kill(getpid(), atoi(action + 8));
        else if (starts_with(action, "@listen="))
            listen_once(action + 8);
        else if (starts_with(action, "@trap="))
            trap_stopping_signals(static_cast<unsigned>(atoi(action + 6)));
        else if (starts_with(action, "@open="))
            open_once(action + 6);
        else if (starts_with(action, "@vsock-listen="))
            vsock_listen(action + 14);
        else if (starts_with(action, "@vsock-connect="))
            vsock_connect(action + 15);
        else if (starts_with(action, "@unix-send="))
            unix_send(action + 11);
        else if (strcmp(action, "@ids") == 0) {
            put_number_line("uid=", getuid());
            put_number_line("euid=", geteuid());
        }
    }
    put_text("probe done\n");
    return 0;
}

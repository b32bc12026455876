// SPDX-License-Identifier: Apache-2.0
#include "launcher_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// The message ends in strerror(errno), so the call being tested has to be the last thing that set
// errno.
void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

// Sorts the lines of a record by prefix: the first is the header whatever it says, "run " lines
// are kept whole, "at-start " lines become map entries, and what is left counts as a call. Empty
// text leaves result as it was.
void parse_record(const std::string &text, launch_result &result)
{
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        if (first) {
            result.record_header = line;
            first = false;
        } else if (line.rfind("run ", 0) == 0) {
            result.runs.push_back(line);
        } else if (line.rfind("at-start ", 0) == 0) {
            const std::string entry = line.substr(9);
            const auto equals = entry.find('=');
            // Splits at the first '=': "at-start A=b=c" gives A the value "b=c". A line without
            // '=' becomes a name with an empty value, and a repeated name keeps its last value.
            result.at_start[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
        } else {
            result.calls.push_back(line);
        }
    }
}

}  // namespace

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that did not open yields no characters, which sets failbit on text but does not
    // throw, so the result is "".
    text << in.rdbuf();
    return text.str();
}

// Reads the whole file again about once a millisecond. A missing file reads as "", so this may be
// called before the launcher has created its record.
bool wait_for_text(const std::string &path, const std::string &text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string from_environment_or(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    // A variable that is set but empty counts as unset.
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::string launcher_path() { return from_environment_or("VELNOR_KRUN_TEST_LAUNCHER", VELNOR_KRUN_PATH); }
std::string standin_dir() { return from_environment_or("VELNOR_KRUN_TEST_STANDIN_DIR", VELNOR_KRUN_STANDIN_DIR); }

// Splits on whitespace with no quoting, so a word cannot contain a space. An empty result means
// the launcher runs directly, which start_launcher() and finish_launcher() both test for.
std::vector<std::string> runner_prefix()
{
    std::vector<std::string> words;
    std::istringstream text(from_environment_or("VELNOR_KRUN_TEST_RUNNER", ""));
    std::string word;
    while (text >> word)
        words.push_back(word);
    return words;
}

scratch_dir::scratch_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "velnor-krun-test-XXXXXX").string();
    // mkdtemp() writes the generated name over the X's in place, so path_ can be taken from
    // pattern only afterwards.
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
}

scratch_dir::~scratch_dir()
{
    // With an error_code remove_all() reports a failed removal instead of throwing, and an
    // exception leaving a destructor would end the test process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string scratch_dir::file(const std::string &name, const std::string &contents) const
{
    const std::string path = path_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << contents;
    check(out.good(), "write scratch file");
    return path;
}

std::string scratch_dir::make_dir(const std::string &name) const
{
    const std::string path = path_ + "/" + name;
    // Creates missing parents too and accepts a directory that is already there, so nested names
    // such as "guest/w" work.
    std::filesystem::create_directories(path);
    return path;
}

// Builds the command as wrapper, runner, launcher, args, then forks and executes it with an
// environment made from scratch. The caller must pass the result to finish_launcher() once, which
// closes both pipes and reaps the process.
running_launcher start_launcher(const std::vector<std::string> &args, const launch_setup &setup,
                                const std::string &record_path)
{
    std::vector<std::string> words = setup.wrapper;
    const std::vector<std::string> runner = runner_prefix();
    words.insert(words.end(), runner.begin(), runner.end());
    std::vector<std::string> launcher_env = setup.env;
    if (!runner.empty()) {
        // The runner (qemu-user) would try to preload the library into
        // itself: it reaches the launcher through the runner's -E instead.
        for (auto entry = launcher_env.begin(); entry != launcher_env.end();) {
            if (entry->rfind("LD_PRELOAD=", 0) == 0) {
                // words holds just the wrapper and the runner here, so the -E pair lands before
                // the launcher's path, among the runner's own options.
                words.insert(words.end(), {"-E", *entry});
                entry = launcher_env.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    words.push_back(launcher_path());
    words.insert(words.end(), args.begin(), args.end());

    // This list becomes the whole environment of the child: a variable of the test process reaches
    // it only if it is copied in below or named in setup.env.
    std::vector<std::string> env = {"LD_LIBRARY_PATH=" + standin_dir(), "KRUN_RECORDER_FILE=" + record_path,
                                    "KRUN_RECORDER_START=exit:0"};
    // A sanitized build reads its options from the environment.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
    // The leak checker cannot run under a tracer: strace or ltrace in the wrapper.
    if (std::ranges::any_of(setup.wrapper, [](const std::string &word) { return word == "strace" || word == "ltrace"; }))
        launcher_env.insert(launcher_env.begin(), "ASAN_OPTIONS=detect_leaks=0");
    // Later entries win: the detect_leaks=0 put in front replaces a forwarded ASAN_OPTIONS and
    // gives way to one from setup.env. The name is compared with its '=', so "A=1" does not
    // replace "AB=2"; an entry therefore has to contain one.
    for (const auto &entry : launcher_env) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (auto &existing : env)
            if (existing.rfind(name, 0) == 0) {
                existing = entry;
                replaced = true;
            }
        if (!replaced)
            env.push_back(entry);
    }

    // Runs after the merge, so it also takes out a variable that setup.env has just added.
    for (const auto &name : setup.unset_env)
        std::erase_if(env, [&](const std::string &entry) { return entry.rfind(name + "=", 0) == 0; });

    // argv and envp point into the strings of words and env, so neither vector may change from
    // here until the exec.
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    check(pipe2(out_pipe, O_CLOEXEC) == 0 && pipe2(err_pipe, O_CLOEXEC) == 0, "pipe2");
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    check(null_fd >= 0, "open /dev/null");

    const pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        dup2(setup.stdin_fd >= 0 ? setup.stdin_fd : null_fd, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The flag belongs to the open file description, so it holds for every duplicate of the
        // write end, while the end the test reads from stays blocking.
        if (setup.nonblocking_stderr)
            fcntl(2, F_SETFL, O_WRONLY | O_NONBLOCK);
        // Inherited descriptors are renumbered from 3 upwards in list order: {9, 12} arrive as 3
        // and 4.
        int next_fd = 3;
        for (const int fd : setup.inherited_fds) {
            if (fd != next_fd)
                dup2(fd, next_fd);
            // A descriptor already at its place skips dup2(), so a close-on-exec flag on it would
            // survive and the exec would close it.
            fcntl(next_fd, F_SETFD, 0);
            ++next_fd;
        }
        // Has to follow the renumbering: it closes the originals, the pipe ends and whatever else
        // the test process had open. With two inherited descriptors it starts at 5.
        close_range(static_cast<unsigned>(next_fd), ~0U, 0);
        // Comes after the dup2() calls, which would otherwise fill the closed numbers again.
        for (const int fd : setup.closed_fds)
            close(fd);
        // _exit() skips the exit handlers and stdio buffers copied from the test process. An exit
        // status of 200 means the directory could not be entered, 201 that the exec failed.
        if (!setup.working_dir.empty() && chdir(setup.working_dir.c_str()) != 0)
            _exit(200);
        // The program is looked up in the PATH of the test process, not in envp, so a wrapper can
        // be a bare name such as strace.
        execvpe(argv[0], argv.data(), envp.data());
        _exit(201);
    }
    // While the parent held a write end, the reads in finish_launcher() would not reach end of
    // file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(null_fd);
    std::string vsock_socket;
    // Stops at "--", since what follows belongs to the guest's command. The last --vsock-sock
    // wins, and with keep_vsock_socket the path stays "", which turns the removal off.
    for (size_t i = 0; i + 1 < args.size() && args[i] != "--" && !setup.keep_vsock_socket; ++i)
        if (args[i] == "--vsock-sock")
            vsock_socket = args[i + 1];
    return {pid, out_pipe[0], err_pipe[0], record_path, vsock_socket};
}

// Drains both pipes before waiting, because a launcher blocked on a full pipe would not exit. The
// record is read last, when the process has ended.
launch_result finish_launcher(running_launcher &launcher)
{
    launch_result result;
    result.pid = launcher.pid;
    pollfd fds[2] = {{launcher.out_fd, POLLIN, 0}, {launcher.err_fd, POLLIN, 0}};
    std::string *targets[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            check(errno == EINTR, "poll");
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup may come without POLLIN, so any event leads to a read, which then returns
            // 0. poll() skips a negative descriptor, which is how a finished pipe drops out.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                targets[i]->append(buffer, static_cast<size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (waitpid(launcher.pid, &status, 0) < 0)
        check(errno == EINTR, "waitpid");
    // An emulator adds its own line when the process it runs is killed by a
    // signal; it is no part of what the launcher wrote.
    if (!runner_prefix().empty()) {
        const std::string emulator_line = "qemu: uncaught target signal ";
        const size_t at = result.err.rfind(emulator_line);
        // Counts only at the start of a line, and goes with its newline: "a\nqemu: uncaught target
        // signal 6\n" leaves "a\n".
        if (at != std::string::npos && (at == 0 || result.err[at - 1] == '\n'))
            result.err.erase(at, result.err.find('\n', at) - at + 1);
    }
    struct stat socket_status {};
    // lstat() does not follow links, so a symlink or a regular file that a test placed at this
    // path is left alone.
    if (!launcher.vsock_socket.empty() && lstat(launcher.vsock_socket.c_str(), &socket_status) == 0 &&
        S_ISSOCK(socket_status.st_mode))
        unlink(launcher.vsock_socket.c_str());
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    if (!launcher.record_path.empty())
        parse_record(read_file(launcher.record_path), result);
    return result;
}

launch_result run_launcher(const std::vector<std::string> &args, const launch_setup &setup)
{
    // Has to outlive finish_launcher(), which reads the record from this directory.
    const scratch_dir scratch;
    running_launcher launcher = start_launcher(args, setup, scratch.path() + "/record");
    return finish_launcher(launcher);
}

const guest_limits &launcher_guest_limits()
{
    // e_machine, at byte 18 of the ELF header.
    static const guest_limits limits = [] {
        // A missing or short file gives fewer than 20 bytes, which the check below turns into an
        // exception.
        const std::string header = read_file(launcher_path()).substr(0, 20);
        check(header.size() == 20, "read the launcher's ELF header");
        // Reads the two bytes as little-endian: 0xB7 0x00 gives 183. The casts keep 0xB7 from
        // being sign-extended.
        const int machine = static_cast<unsigned char>(header[18]) | static_cast<unsigned char>(header[19]) << 8;
        constexpr int EM_AARCH64_MACHINE = 183;
        if (machine == EM_AARCH64_MACHINE)
            return guest_limits{59, 57, 152};
        return guest_limits{6, 5, 327};
    }();
    return limits;
}

launch_result run_with_status_fd(const std::vector<std::string> &args, launch_setup setup, std::string &status)
{
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Goes in front so that it becomes descriptor 3; other inherited descriptors move up by one.
    // setup is a copy, so the caller's list is untouched.
    setup.inherited_fds.insert(setup.inherited_fds.begin(), fds[1]);
    const launch_result result = run_launcher(args, setup);
    // The test's own write end must be closed before the loop, or read() would wait for more
    // instead of returning 0. Nothing reads the pipe while the launcher runs, so its output has to
    // fit in the pipe's buffer.
    close(fds[1]);
    status.clear();
    char buffer[4096];
    for (ssize_t count; (count = read(fds[0], buffer, sizeof buffer)) > 0;)
        status.append(buffer, static_cast<size_t>(count));
    close(fds[0]);
    return result;
}

void make_socket_file(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less leaves room for the terminating zero, which copy() does not write and the
    // zeroed address supplies.
    check(path.size() < sizeof address.sun_path, "socket path length");
    path.copy(address.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0, "bind");
    close(fd);
}

const host_fixture &host()
{
    // Static like the fixture, so the directory lasts until the test process exits. The v.sock
    // path is merely named here; no file is made for it.
    static const scratch_dir scratch;
    static const host_fixture fixture = [] {
        host_fixture made{scratch.make_dir("guest"), scratch.make_dir("data"), scratch.path() + "/net.sock",
                          scratch.path() + "/v.sock", scratch.file("empty", "")};
        scratch.make_dir("guest/w");
        scratch.make_dir("guest/--");
        // Where the guest init mounts its filesystems: a read-only root must hold them.
        for (const char *name : {"dev", "proc", "sys"})
            scratch.make_dir(std::string("guest/") + name);
        // Working directories only the guest init's config file carries.
        for (const char *name : {"a b", "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "t\tab", "q\"uote"})
            scratch.make_dir(std::string("guest/") + name);
        make_socket_file(made.socket);
        return made;
    }();
    return fixture;
}

// extra goes before "--", where the launcher reads options, and exec after it.
std::vector<std::string> minimal_args(std::vector<std::string> extra, std::vector<std::string> exec)
{
    std::vector<std::string> args = {"--root", host().root, "--vsock-port", "1024", "--vsock-sock", host().vsock};
    args.insert(args.end(), extra.begin(), extra.end());
    args.emplace_back("--");
    args.insert(args.end(), exec.begin(), exec.end());
    return args;
}

// fd is the number inside the launcher. For "root_path", "/r" and 3 the text is
// root_path="/proc/self/fd/3/", held="/r".
std::string held_path_arguments(const std::string &argument, const std::string &dir, int fd)
{
    return argument + "=\"/proc/self/fd/" + std::to_string(fd) + "/\", held=\"" + dir + "\"";
}

std::string set_root_call(const std::string &root, int fd)
{
    return "krun_set_root(ctx_id=0, " + held_path_arguments("root_path", root, fd) + ") = 0";
}

std::string share_call(const std::string &tag, const std::string &dir, int fd, bool read_only)
{
    return "krun_add_virtiofs3(ctx_id=0, tag=\"" + tag + "\", " + held_path_arguments("path", dir, fd) +
           ", shm_size=0, read_only=" + (read_only ? "true" : "false") + ") = 0";
}

std::string read_only_root_call(const std::string &root, int fd) { return share_call("/dev/root", root, fd, true); }

std::vector<std::string> minimal_calls()
{
    // calls_through_root() keeps the first three entries, so the root call has to stay third.
    return {
        "krun_create_ctx() = 0",
        "krun_set_vm_config(ctx_id=0, num_vcpus=2, ram_mib=1024) = 0",
        set_root_call(host().root),
        "krun_disable_implicit_vsock(ctx_id=0) = 0",
        "krun_add_vsock(ctx_id=0, tsi_features=0) = 0",
        "krun_add_vsock_port2(ctx_id=0, port=1024, path=\"" + host().vsock + "\", listen=true) = 0",
        "krun_set_workdir(ctx_id=0, workdir=\"/\") = 0",
        "krun_set_exec(ctx_id=0, exec_path=\"/bin/sh\", argv=[], envp=[]) = 0",
        "krun_start_enter(ctx_id=0) exits 0",
    };
}

std::vector<library_refusal> refusals_with_an_example()
{
    std::vector<library_refusal> rows;
    for (const library_refusal &row : LIBRARY_REFUSALS)
        if (!row.example[0].empty())
            rows.push_back(row);
    return rows;
}

std::vector<std::string> refusal_example(const library_refusal &row, const std::string &host_file,
                                         const std::string &taken)
{
    std::vector<std::string> options;
    for (const std::string_view word : row.example) {
        // Unused places at the end of a row are empty words, so the first one ends the example.
        if (word.empty())
            break;
        std::string text(word);
        // HOSTFILE may be part of a word, so "a=HOSTFILE:b" with /f gives "a=/f:b"; TAKEN has to
        // be the whole word.
        if (const size_t at = text.find("HOSTFILE"); at != std::string::npos)
            text.replace(at, 8, host_file);
        if (text == "TAKEN")
            text = taken;
        options.push_back(text);
    }
    return options;
}

std::vector<std::string> calls_through_root(const std::vector<std::string> &overlay_calls)
{
    std::vector<std::string> calls = minimal_calls();
    // Keeps the context, the VM configuration and the root.
    calls.resize(3);
    calls.insert(calls.end(), overlay_calls.begin(), overlay_calls.end());
    return calls;
}

// SPDX-License-Identifier: Apache-2.0
// Odd but real host conditions: host files that never end, grow or block,
// host files that are links, devices or sockets,
// text that would break a diagnostic line, a parent-death signal the system
// refuses, and standard descriptors that the caller left closed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher_process.h"

namespace {

// A run that would hang must fail instead: the kernel ends it after a while.
std::vector<std::string> hang_guard() { return {"timeout", "-s", "KILL", "20"}; }

// A launcher that read an endless file until memory ran out would meet this
// limit soon. The sanitizers' runtime reserves far more address space, and
// so does an emulator: they run without it.
std::vector<std::string> address_space_limit()
{
#ifdef VELNOR_KRUN_SANITIZED
    return {};
#else
    if (!runner_prefix().empty())
        return {};
    return {"prlimit", "--as=268435456"};
#endif
}

struct host_file_case {
    const char *name;
    std::string host_name;
    std::string line;
};

void PrintTo(const host_file_case &c, std::ostream *out) { *out << c.name; }

class UnendingHostFile : public testing::TestWithParam<host_file_case> {};

// The file reports a length the guest would not get whole: refused with the
// host-file line, before anything is offered.
TEST_P(UnendingHostFile, IsRefusedWithoutBeingReadToTheEnd)
{
    launch_setup setup;
    setup.wrapper = hang_guard();
    for (const std::string &word : address_space_limit())
        setup.wrapper.push_back(word);
    const launch_result result = run_launcher(minimal_args({"--inject", "/f=" + GetParam().host_name}), setup);
    EXPECT_EQ(result.exit_status, 125);
    EXPECT_EQ(result.err, GetParam().line);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.calls, calls_through_root());
}

INSTANTIATE_TEST_SUITE_P(
    ProcFiles, UnendingHostFile,
    testing::Values(host_file_case{"proc_status", "/proc/self/status", "/proc/self/status: Input/output error\n"},
                    host_file_case{"proc_meminfo", "/proc/meminfo", "/proc/meminfo: Input/output error\n"}),
    case_name<host_file_case>);

// What a tenant may leave at a host file's name: only a regular file is
// read, and its last component is never followed. Anything else is refused
// before it is ever opened for reading, which may act on a device.
struct host_file_kind_case {
    const char *name;
    // Makes the kind in the scratch directory and gives the name to inject.
    std::function<std::string(const scratch_dir &)> make;
    const char *reason;  // "" for a file that is read
};

void PrintTo(const host_file_kind_case &c, std::ostream *out) { *out << c.name; }

class HostFileKinds : public testing::TestWithParam<host_file_kind_case> {};

TEST_P(HostFileKinds, OnlyARegularFileIsRead)
{
    const scratch_dir scratch;
    const std::string host_name = GetParam().make(scratch);
    if (host_name.empty())
        GTEST_SKIP() << "no device node can be made here (needs root)";
    const std::string trace = scratch.path() + "/trace";
    launch_setup setup;
    setup.wrapper = {"strace", "-qq", "-o", trace, "-e", "trace=open,openat"};
    const launch_result result = run_launcher(minimal_args({"--inject", "/f=" + host_name}), setup);
    if (*GetParam().reason == '\0') {
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        ASSERT_GE(result.calls.size(), 4U);
        EXPECT_EQ(result.calls.at(3), "krun_fs_add_overlay_file(ctx_id=0, fs_tag=\"/dev/root\", path=\"/f\", "
                                      "data=\"tenant\", data_len=6, mode=0100644, one_shot=false) = 0");
        return;
    }
    EXPECT_EQ(result.exit_status, 125);
    EXPECT_EQ(result.err, host_name + ": " + GetParam().reason + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.calls, calls_through_root());
    // The name was looked at (O_PATH), never opened for reading.
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"" + host_name + "\"") != std::string::npos) {
            EXPECT_NE(line.find("O_PATH"), std::string::npos) << line;
        }
    }
}

std::string make_block_device(const scratch_dir &scratch)
{
    const std::string path = scratch.path() + "/disk";
    // A loop device's numbers: the node need not reach a device to be refused.
    return mknod(path.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0 ? path : "";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HostFileKinds,
    testing::Values(
        host_file_kind_case{"regular_file", [](const scratch_dir &s) { return s.file("upload", "tenant"); }, ""},
        host_file_kind_case{"link_before_the_last_component",
                            [](const scratch_dir &s) {
                                s.make_dir("uploads");
                                s.file("uploads/motd", "tenant");
                                std::filesystem::create_directory_symlink(s.path() + "/uploads", s.path() + "/current");
                                return s.path() + "/current/motd";
                            },
                            ""},
        host_file_kind_case{"link_to_a_file",
                            [](const scratch_dir &s) {
                                std::filesystem::create_symlink(s.file("secret", "host secret"), s.path() + "/motd");
                                return s.path() + "/motd";
                            },
                            "Too many levels of symbolic links"},
        host_file_kind_case{"link_to_a_directory",
                            [](const scratch_dir &s) {
                                std::filesystem::create_directory_symlink("/etc", s.path() + "/motd");
                                return s.path() + "/motd";
                            },
                            "Too many levels of symbolic links"},
        host_file_kind_case{"link_to_a_device",
                            [](const scratch_dir &s) {
                                std::filesystem::create_symlink("/dev/zero", s.path() + "/banner");
                                return s.path() + "/banner";
                            },
                            "Too many levels of symbolic links"},
        host_file_kind_case{"directory", [](const scratch_dir &s) { return s.make_dir("upload"); }, "Is a directory"},
        host_file_kind_case{"character_device", [](const scratch_dir &) { return std::string("/dev/zero"); },
                            "Invalid argument"},
        host_file_kind_case{"null_device", [](const scratch_dir &) { return std::string("/dev/null"); },
                            "Invalid argument"},
        host_file_kind_case{"block_device", make_block_device, "Invalid argument"},
        host_file_kind_case{"socket",
                            [](const scratch_dir &s) {
                                make_socket_file(s.path() + "/sock");
                                return s.path() + "/sock";
                            },
                            "Invalid argument"}),
    case_name<host_file_kind_case>);

class NamedPipe : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0); }

    launch_result inject_fifo() const
    {
        launch_setup setup;
        setup.wrapper = hang_guard();
        return run_launcher(minimal_args({"--inject", "/g=" + fifo, "--share", "s=/x"}), setup);
    }

    scratch_dir scratch;
    std::string fifo = scratch.path() + "/fifo";
};

TEST_F(NamedPipe, WithoutAWriterIsRefusedAtOnce)
{
    const launch_result result = inject_fifo();
    EXPECT_EQ(result.exit_status, 125) << "signal " << result.signal;
    EXPECT_EQ(result.err, fifo + ": Illegal seek\n");
    EXPECT_EQ(result.calls, calls_through_root());
}

TEST_F(NamedPipe, WithAWriterIsRefusedLikeAnyPipe)
{
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a reader and writer that never writes
    ASSERT_GE(writer, 0);
    const launch_result result = inject_fifo();
    close(writer);
    EXPECT_EQ(result.exit_status, 125) << "signal " << result.signal;
    EXPECT_EQ(result.err, fifo + ": Illegal seek\n");
    EXPECT_EQ(result.calls, calls_through_root());
}

// Text from the command line that reaches a diagnostic: every control byte
// and DEL escaped, everything else, UTF-8 included, as it is.
struct echoed_case {
    const char *name;
    std::vector<std::string> args;
    std::string line;
};

void PrintTo(const echoed_case &c, std::ostream *out) { *out << c.name; }

class EchoedText : public testing::TestWithParam<echoed_case> {};

TEST_P(EchoedText, StaysOnOneLine)
{
    const launch_result result = run_launcher(GetParam().args);
    EXPECT_EQ(result.err, GetParam().line);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.calls.empty());
    EXPECT_EQ(result.exit_status, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, EchoedText,
    testing::Values(
        echoed_case{"unknown_flag_newline", {"a\nb", "x", "--"}, "unknown flag a\\x0ab\n"},
        echoed_case{"unknown_flag_controls", {"\t\x01-\x7f\x1b[31m", "x"}, "unknown flag \\x09\\x01-\\x7f\\x1b[31m\n"},
        echoed_case{"unknown_flag_utf8_and_backslash", {"--gr\xc3\xb6\xc3\x9f" "e\\x0a", "x"},
                    "unknown flag --gr\xc3\xb6\xc3\x9f" "e\\x0a\n"},
        echoed_case{"missing_value_newline", {"a\nb"}, "missing value for a\\x0ab\n"},
        echoed_case{"missing_value_controls", {"--root", "/r", "\t\x01\x7f\x1f "}, "missing value for \\x09\\x01\\x7f\\x1f \n"},
        echoed_case{"number_newline", {"--cpus", "2\n"}, "invalid value for --cpus: 2\\x0a\n"},
        echoed_case{"number_controls", {"--vsock-port", "\t1\x01\x7f"}, "invalid value for --vsock-port: \\x091\\x01\\x7f\n"},
        echoed_case{"number_utf8", {"--mem", "\xef\xbc\x91"}, "invalid value for --mem: \xef\xbc\x91\n"},
        echoed_case{"log_level_newline", {"--log-level", "error\n"}, "invalid value for --log-level: error\\x0a\n"}),
    case_name<echoed_case>);

TEST(EchoedText, HostFileNameStaysOnOneLine)
{
    const scratch_dir scratch;
    const std::string name = scratch.path() + "/a\nb\t\x01\x7f\xc3\xa9";
    const launch_result result = run_launcher(minimal_args({"--inject", "/f=" + name}));
    EXPECT_EQ(result.exit_status, 125);
    EXPECT_EQ(result.err, scratch.path() + "/a\\x0ab\\x09\\x01\\x7f\xc3\xa9: No such file or directory\n");
    EXPECT_EQ(result.calls, calls_through_root());
}

// Longer than one write to a pipe holds: still one line, cut at a whole
// escape, the bytes left out counted, so that the line and its status line
// each fit in 4,096 bytes.
struct long_text_case {
    const char *name;
    std::string word;
    std::string unit;  // how one byte or character of it is written
    size_t unit_bytes;
};

void PrintTo(const long_text_case &c, std::ostream *out) { *out << c.name; }

class LongEchoedText : public testing::TestWithParam<long_text_case> {};

TEST_P(LongEchoedText, IsCutWholeAndCounted)
{
    std::string status;
    const launch_result result = run_with_status_fd({"--status-fd", "3", "--root", "/r", GetParam().word}, {}, status);
    EXPECT_EQ(result.exit_status, 2);
    const std::string head = "missing value for ";
    const size_t mark = result.err.find("...[");
    ASSERT_NE(mark, std::string::npos) << result.err.substr(0, 200);
    const size_t shown_bytes = mark - head.size();
    ASSERT_EQ(shown_bytes % GetParam().unit.size(), 0U);
    const size_t shown = shown_bytes / GetParam().unit.size();
    std::string expected = head;
    for (size_t i = 0; i < shown; ++i)
        expected += GetParam().unit;
    expected += "...[" + std::to_string(GetParam().word.size() - shown * GetParam().unit_bytes) + " bytes cut]\n";
    EXPECT_EQ(result.err, expected);
    EXPECT_LE(result.err.size(), 4096U);
    // Cut as late as the status line leaves room for.
    EXPECT_GT(status.size(), 3500U);
    EXPECT_LE(status.size(), 4096U);
    EXPECT_EQ(status.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(
    EchoedText, LongEchoedText,
    testing::Values(long_text_case{"control_bytes", std::string(100000, '\n'), "\\x0a", 1},
                    long_text_case{"quotes_and_backslashes", std::string(100000, '"'), "\"", 1},
                    long_text_case{"backslashes", std::string(100000, '\\'), "\\", 1},
                    long_text_case{"utf8", [] {
                                       std::string text;
                                       for (int i = 0; i < 30000; ++i)
                                           text += "\xe6\x97\xa5";
                                       return text;
                                   }(),
                                   "\xe6\x97\xa5", 3}),
    case_name<long_text_case>);

// Without the parent-death signal a machine could outlive its supervisor.
TEST(ParentDeathSignal, RefusedEndsTheRunBeforeAnyLibraryCall)
{
    // The leak checker cannot run under ptrace.
    launch_setup setup = with_env({"ASAN_OPTIONS=detect_leaks=0:exitcode=99"});
    setup.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=prctl", "-e", "inject=prctl:error=EPERM"};
    const launch_result result = run_launcher(minimal_args(), setup);
    EXPECT_EQ(result.exit_status, 125);
    EXPECT_EQ(result.err, "velnor-krun: prctl(PR_SET_PDEATHSIG) failed: -1\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.record_header, "") << "a library call was made";
}

// What descriptor fd of a process refers to, and whether it reads or writes.
std::string descriptor(pid_t pid, int fd)
{
    const std::string base = "/proc/" + std::to_string(pid);
    char target[256] = {};
    const ssize_t length = readlink((base + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (length < 0)
        return "closed";
    std::istringstream info(read_file(base + "/fdinfo/" + std::to_string(fd)));
    std::string line;
    int access = -1;
    while (std::getline(info, line))
        if (line.rfind("flags:", 0) == 0)
            access = std::stoi(line.substr(6), nullptr, 8) & O_ACCMODE;
    const char *mode = access == O_RDONLY ? "r" : access == O_WRONLY ? "w" : access == O_RDWR ? "rw" : "?";
    return std::string(target, static_cast<size_t>(length)) + " " + mode;
}

struct closed_case {
    const char *name;
    std::vector<int> closed;
};

void PrintTo(const closed_case &c, std::ostream *out) { *out << c.name; }

class ClosedStandardDescriptor : public testing::TestWithParam<closed_case> {};

// The machine is held in its start call while its descriptors are looked at
// from outside. A host file is opened and closed on the way.
TEST_P(ClosedStandardDescriptor, IsOpenOnTheNullDeviceAtStart)
{
    const scratch_dir scratch;
    const std::string file = scratch.file("f", "contents");
    launch_setup setup = with_env({"KRUN_RECORDER_START=block"});
    setup.closed_fds = GetParam().closed;
    running_launcher launcher =
        start_launcher(minimal_args({"--inject", "/f=" + file}), setup, scratch.path() + "/record");
    EXPECT_TRUE(wait_for_text(launcher.record_path, "at-start handed_over="));

    std::vector<std::string> seen;
    for (int fd = 0; fd <= 2; ++fd)
        seen.push_back(descriptor(launcher.pid, fd));
    kill(launcher.pid, SIGKILL);
    const launch_result result = finish_launcher(launcher);

    for (const int fd : GetParam().closed)
        EXPECT_EQ(seen.at(static_cast<size_t>(fd)), fd == 0 ? "/dev/null r" : "/dev/null w") << "descriptor " << fd;
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_NE(seen.at(static_cast<size_t>(fd)).rfind(scratch.path(), 0), 0U) << "descriptor " << fd;
    // The held root, the vsock path's directory and its hold follow.
    EXPECT_EQ(result.at_start.at("fds"), "0,1,2,3,4,5");
    EXPECT_EQ(result.at_start.at("handed_over"), "unchanged");
    EXPECT_EQ(result.signal, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(EachAndAll, ClosedStandardDescriptor,
                         testing::Values(closed_case{"stdin", {0}}, closed_case{"stdout", {1}},
                                         closed_case{"stderr", {2}}, closed_case{"all_three", {0, 1, 2}}),
                         case_name<closed_case>);

}  // namespace

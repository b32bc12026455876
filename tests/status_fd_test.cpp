// SPDX-License-Identifier: Apache-2.0
// The status channel, --status-fd N: one JSON line for every end of a run
// from where the option stands, and the start announced with the
// launcher's pid, so that a supervisor tells the launcher's own failures
// from the machine's statuses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "launcher_process.h"

namespace {

// The launcher's descriptor 3 is the write end of a pipe; what it wrote there.
struct status_run {
    launch_result result;
    // Each newline-terminated line, parsed. Key order and spacing are lost here, so tests of the
    // exact bytes use raw.
    std::vector<nlohmann::json> lines;
    std::string raw;
};

status_run run_with_status_pipe(const std::vector<std::string> &args, launch_setup setup = {})
{
    status_run run;
    run.result = run_with_status_fd(args, std::move(setup), run.raw);
    size_t start = 0;
    for (size_t end; (end = run.raw.find('\n', start)) != std::string::npos; start = end + 1)
        run.lines.push_back(nlohmann::json::parse(run.raw.substr(start, end - start)));
    EXPECT_EQ(start, run.raw.size()) << "a status line without its newline: " << run.raw;
    return run;
}

// The failed line for the line the launcher wrote on stderr.
// The launcher's failed line: its pid, and its stderr line as the message.
nlohmann::json failed(int status, const char *kind, const launch_result &result, std::string err = "")
{
    if (err.empty())
        err = result.err;
    return {{"event", "failed"}, {"pid", result.pid}, {"status", status}, {"kind", kind},
            {"message", err.substr(0, err.size() - 1)}};
}

nlohmann::json library_failed(const char *call, int code, const launch_result &result)
{
    nlohmann::json line = failed(125, "library", result);
    line["call"] = call;
    line["code"] = code;
    return line;
}

struct status_case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_status;
    const char *kind;  // the failed line's, or null for none
    // False by default, so that only the case that needs the system call has to say so.
    bool resolved_in_root = false;  // a refusal that needs the kernel's openat2()
};

void PrintTo(const status_case &c, std::ostream *out) { *out << c.name; }

// Also used as the suite name of the plain tests' neighbours below, so every ending of the channel
// is reported under one name.
class StatusChannel : public testing::TestWithParam<status_case> {};

TEST_P(StatusChannel, OneFailedLineWithTheStderrLine)
{
    const status_case &c = GetParam();
    if (c.resolved_in_root && !runner_prefix().empty())
        GTEST_SKIP() << "the emulator has no openat2(): the launcher leaves the mount points to the guest";
    const status_run run = run_with_status_pipe(c.args, with_env(c.env));
    EXPECT_EQ(run.result.exit_status, c.exit_status) << run.result.err;
    EXPECT_EQ(run.result.out, "");
    ASSERT_EQ(run.lines.size(), 1U) << run.raw;
    EXPECT_EQ(run.lines[0], failed(c.exit_status, c.kind, run.result));
}

// Status 2 goes with kind "usage" and 125 with "host". The first case scans without a fault but
// lacks options, so it is refused only after the scan. The option stands early in every list,
// since a fault before it would not reach the pipe. In the root_a_link case /proc/self/cwd leads
// to an existing directory and is refused all the same.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, StatusChannel,
    testing::Values(
        status_case{"usage_after_the_scan", {"--status-fd", "3", "--vsock-port", "1", "--", "/bin/sh"}, {}, 2, "usage"},
        status_case{"fault_later_in_the_scan", minimal_args({"--status-fd", "3", "--cpus", "x"}), {}, 2, "usage"},
        status_case{"refused_for_the_guest", minimal_args({"--status-fd", "3", "--env", "KRUN_INIT=/x"}), {}, 2, "usage"},
        status_case{"malformed_share_during_assembly", minimal_args({"--status-fd", "3", "--share", "x"}), {}, 2, "usage"},
        status_case{"missing_root", {"--status-fd", "3", "--root", "/nonexistent", "--vsock-port", "1", "--vsock-sock",
                                     host().vsock, "--", "/bin/sh"}, {}, 125, "host"},
        status_case{"unreadable_host_file", minimal_args({"--status-fd", "3", "--inject", "/f=/nonexistent"}), {}, 125,
                    "host"},
        status_case{"share_tag_given_twice", minimal_args({"--status-fd", "3", "--share", "a=/x", "--share", "a=/y"}), {}, 2,
                    "usage"},
        status_case{"vsock_path_taken", minimal_args({"--status-fd", "3", "--vsock-sock", host().socket}), {}, 125, "host"},
        status_case{"root_a_link", {"--status-fd", "3", "--root", "/proc/self/cwd", "--vsock-port", "1", "--vsock-sock",
                                    host().vsock, "--", "/bin/sh"}, {}, 125, "host"},
        status_case{"read_only_root_without_its_mount_points", {"--status-fd", "3", "--root-ro", "--root", host().data,
                    "--vsock-port", "1", "--vsock-sock", host().vsock, "--", "/bin/sh"}, {}, 125, "host", true}),
    case_name<status_case>);

TEST(StatusChannel, RefusedLibraryCallNamesTheCallAndItsCode)
{
    const status_run run =
        run_with_status_pipe(minimal_args({"--status-fd", "3", "--root-ro"}), with_env({"KRUN_RECORDER_FAIL=krun_add_virtiofs3=-16"}));
    EXPECT_EQ(run.result.exit_status, 125);
    ASSERT_EQ(run.lines.size(), 1U) << run.raw;
    EXPECT_EQ(run.lines[0], library_failed("krun_add_virtiofs3(root)", -16, run.result));
}

TEST(StatusChannel, StartingWithThePidThenTheMachinesStatus)
{
    const status_run run = run_with_status_pipe(minimal_args({"--status-fd", "3"}), with_env({"KRUN_RECORDER_START=exit:2"}));
    EXPECT_EQ(run.result.exit_status, 2);
    EXPECT_EQ(run.result.err, "");
    ASSERT_EQ(run.lines.size(), 1U) << run.raw;
    // The confinement in force, as the machine found it.
    const int abi = std::stoi(run.result.at_start.at("landlock_abi"));
    EXPECT_EQ(run.lines[0], (nlohmann::json{{"event", "starting"}, {"pid", run.result.pid}, {"landlock_abi", abi}}));
    EXPECT_EQ(run.raw, "{\"event\":\"starting\",\"pid\":" + std::to_string(run.result.pid) +
                           ",\"landlock_abi\":" + std::to_string(abi) + "}\n");
}

TEST(StatusChannel, StartThatReturnsIsALibraryFailureAfterStarting)
{
    const status_run run = run_with_status_pipe(minimal_args({"--status-fd", "3"}), with_env({"KRUN_RECORDER_START=return:-5"}));
    EXPECT_EQ(run.result.exit_status, 125);
    ASSERT_EQ(run.lines.size(), 2U) << run.raw;
    EXPECT_EQ(run.lines[0]["event"], "starting");
    EXPECT_EQ(run.lines[1], library_failed("krun_start_enter", -5, run.result));
}

TEST(StatusChannel, NothingBeforeTheOptionIsRead)
{
    // Options are read from left to right. The bad --cpus ends the launch before --status-fd has
    // been seen, so only stderr gets the message.
    const status_run run = run_with_status_pipe(minimal_args({"--cpus", "x", "--status-fd", "3"}));
    EXPECT_EQ(run.result.exit_status, 2);
    EXPECT_EQ(run.result.err, "invalid value for --cpus: x\n");
    EXPECT_EQ(run.raw, "");
}

TEST(StatusChannel, LastOneWins)
{
    int second[2];
    ASSERT_EQ(pipe2(second, O_CLOEXEC), 0);
    launch_setup setup;
    setup.inherited_fds = {second[1]};  // the launcher's 4, behind the first pipe's 3
    const status_run run = run_with_status_pipe(minimal_args({"--status-fd", "3", "--status-fd", "4", "--share", "x"}), setup);
    close(second[1]);
    char buffer[512];
    const ssize_t count = read(second[0], buffer, sizeof buffer);
    close(second[0]);
    EXPECT_EQ(run.raw, "");
    ASSERT_GT(count, 0);
    EXPECT_EQ(nlohmann::json::parse(std::string(buffer, static_cast<size_t>(count))),
              failed(2, "usage", run.result, "--share expects TAG=HOSTDIR\n"));
}

// The message is the stderr line exactly, byte for byte once read as JSON:
// its escapes, quotes and backslashes as JSON strings carry them. A byte
// that is no part of valid UTF-8 is escaped on the line itself.
TEST(StatusChannel, MessageKeepsEveryByteOfTheLine)
{
    const status_run run = run_with_status_pipe(minimal_args({"--status-fd", "3", "a\"\\\x01\xff\xc3\xa9\xc2\x9b"}));
    EXPECT_EQ(run.result.err, "unknown flag a\"\\\\x01\\xff\xc3\xa9\\xc2\\x9b\n");
    EXPECT_EQ(run.raw, "{\"event\":\"failed\",\"pid\":" + std::to_string(run.result.pid) +
                           ",\"status\":2,\"kind\":\"usage\","
                           "\"message\":\"unknown flag a\\\"\\\\\\\\x01\\\\xff\xc3\xa9\\\\xc2\\\\x9b\"}\n");
    ASSERT_EQ(run.lines.size(), 1U);
    EXPECT_EQ(run.lines[0]["message"].get<std::string>() + "\n", run.result.err);
}

struct bad_fd_case {
    const char *name;
    std::string value;
};

void PrintTo(const bad_fd_case &c, std::ostream *out) { *out << c.name; }

class StatusChannelRefused : public testing::TestWithParam<bad_fd_case> {};

TEST_P(StatusChannelRefused, WhereItStands)
{
    // A bad --cpus follows on purpose. Since the error names --status-fd, the descriptor was
    // checked where it stands and not after the scan.
    const launch_result result = run_launcher(minimal_args({"--status-fd", GetParam().value, "--cpus", "x"}));
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "invalid value for --status-fd: " + GetParam().value + "\n");
    EXPECT_EQ(result.calls, std::vector<std::string>{});
}

// 2147483648 is one above the largest int. Descriptors 1 and 2 are refused for their role, so
// being open is not enough.
INSTANTIATE_TEST_SUITE_P(
    Values, StatusChannelRefused,
    testing::Values(bad_fd_case{"not_open", "9"}, bad_fd_case{"read_only_stdin", "0"}, bad_fd_case{"no_number", "x"},
                    bad_fd_case{"negative", "-1"}, bad_fd_case{"too_large", "2147483648"},
                    // The guest's console, and the stream whose last line is the launcher's.
                    bad_fd_case{"stdout", "1"}, bad_fd_case{"stderr", "2"}, bad_fd_case{"stdout_with_a_sign", "+1"}),
    case_name<bad_fd_case>);

// An event-loop supervisor's pipe: pipe2(O_NONBLOCK), then the read end
// made blocking again for the test's own reads; the launcher's end stays
// non-blocking.
void make_nonblocking_pipe(int fds[2])
{
    // O_NONBLOCK is set on both ends here. It belongs to each end's own open file description, so
    // clearing it on the read end leaves the write end as it is.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const int reader_flags = fcntl(fds[0], F_GETFL);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, reader_flags & ~O_NONBLOCK), 0);
}

// Such a pipe, read only later: the launcher waits for room instead of
// dropping a line; the 100,000 bytes echoed are cut so that each line fits
// one write.
TEST(StatusChannel, NonBlockingPipeGetsEveryLineWhole)
{
    int fds[2];
    make_nonblocking_pipe(fds);
    launch_setup setup;
    setup.inherited_fds = {fds[1]};
    setup.nonblocking_stderr = true;
    const std::string value(100000, 'v');
    running_launcher launcher = start_launcher(minimal_args({"--status-fd", "3", "--cpus", value}), setup,
                                               host().data + "/non-blocking-record");
    close(fds[1]);
    std::string raw;
    std::thread reader([&] {
        // Let the launcher meet the full pipe before anybody reads it.
        usleep(200000);
        char buffer[4096];
        for (ssize_t count; (count = read(fds[0], buffer, sizeof buffer)) > 0;)
            raw.append(buffer, static_cast<size_t>(count));
    });
    const launch_result result = finish_launcher(launcher);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(result.exit_status, 2);
    const std::string head = "invalid value for --cpus: ";
    ASSERT_GT(result.err.size(), head.size());
    const size_t shown = result.err.find("...[") - head.size();
    EXPECT_EQ(result.err, head + std::string(shown, 'v') + "...[" + std::to_string(100000 - shown) + " bytes cut]\n");
    EXPECT_LE(result.err.size(), 4096U);
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.back(), '\n');
    EXPECT_LE(raw.size(), 4096U);
    EXPECT_EQ(nlohmann::json::parse(raw), failed(2, "usage", result));
}

// Many launchers on one status pipe, as a supervisor that reads all its
// machines' ends from one descriptor has it: half of them echo 100,000
// bytes, and still no line is mixed with another, each launcher's once.
TEST(StatusChannel, LaunchersSharingOnePipeNeverMixTheirLines)
{
    constexpr int LAUNCHERS = 40;
    int fds[2];
    make_nonblocking_pipe(fds);
    launch_setup setup;
    setup.inherited_fds = {fds[1]};
    setup.nonblocking_stderr = true;
    std::vector<running_launcher> launchers;
    const scratch_dir scratch;
    for (int i = 0; i < LAUNCHERS; ++i) {
        const std::string value = std::to_string(i) + std::string(i % 2 == 0 ? 100000 : 3000, 'x');
        launchers.push_back(start_launcher(minimal_args({"--status-fd", "3", "--mem", value}), setup,
                                           scratch.path() + "/record" + std::to_string(i)));
    }
    close(fds[1]);
    std::string raw;
    std::thread reader([&] {
        char buffer[1024];
        for (ssize_t count; (count = read(fds[0], buffer, sizeof buffer)) > 0;)
            raw.append(buffer, static_cast<size_t>(count));
    });
    std::map<int, std::string> expected;  // by pid: the start of its message
    for (int i = 0; i < LAUNCHERS; ++i) {
        const launch_result result = finish_launcher(launchers[static_cast<size_t>(i)]);
        EXPECT_EQ(result.exit_status, 2);
        expected[result.pid] = "invalid value for --mem: " + std::to_string(i) + "x";
    }
    reader.join();
    close(fds[0]);
    std::map<int, int> seen;
    size_t start = 0;
    for (size_t end; (end = raw.find('\n', start)) != std::string::npos; start = end + 1) {
        EXPECT_LE(end + 1 - start, 4096U);
        const nlohmann::json line = nlohmann::json::parse(raw.substr(start, end - start), nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << "not JSON: " << raw.substr(start, 200);
        const int pid = line.value("pid", -1);
        ++seen[pid];
        ASSERT_EQ(expected.count(pid), 1U) << "a line of no launcher's: " << raw.substr(start, 200);
        EXPECT_EQ(line.value("message", "").rfind(expected[pid], 0), 0U) << line.value("message", "").substr(0, 60);
    }
    EXPECT_EQ(start, raw.size());
    EXPECT_EQ(seen.size(), expected.size());
    for (const auto &[pid, count] : seen)
        EXPECT_EQ(count, 1) << "pid " << pid;
}

#ifndef VELNOR_KRUN_SANITIZED
// A host file that memory cannot hold now may fit later: the supervisor's retry.
TEST(StatusChannel, HostFileTooLargeForMemoryIsOfKindMemory)
{
    if (!runner_prefix().empty())
        GTEST_SKIP() << "an emulator needs more address space than the limit leaves";
    const scratch_dir scratch;
    const std::string huge = scratch.path() + "/huge";
    ASSERT_EQ(truncate(scratch.file("huge", "").c_str(), off_t{8} << 30), 0);
    launch_setup setup;
    setup.wrapper = {"prlimit", "--as=1073741824"};
    const status_run run = run_with_status_pipe(minimal_args({"--status-fd", "3", "--inject", "/huge=" + huge}), setup);
    EXPECT_EQ(run.result.exit_status, 125);
    EXPECT_EQ(run.result.err, huge + ": Cannot allocate memory\n");
    ASSERT_EQ(run.lines.size(), 1U) << run.raw;
    EXPECT_EQ(run.lines[0], failed(125, "memory", run.result));
}

TEST(StatusChannel, NoMemory)
{
    const status_run run = run_with_status_pipe(
        minimal_args({"--status-fd", "3", "--share", "a=/x"}),
        with_env({"LD_PRELOAD=" + from_environment_or("VELNOR_KRUN_TEST_PRELOAD_DIR", VELNOR_KRUN_PRELOAD_DIR) +
                  "/libstrdup_fails.so"}));
    EXPECT_EQ(run.result.exit_status, 125);
    ASSERT_EQ(run.lines.size(), 1U) << run.raw;
    EXPECT_EQ(run.lines[0], failed(125, "memory", run.result));
}
#endif

}  // namespace

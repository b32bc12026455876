// SPDX-License-Identifier: Apache-2.0
// The process that becomes the machine: its tie to the parent, its open-file
// limit, and that nothing of the launcher's own leaks into the machine.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher_process.h"

namespace {

const std::string USAGE =
    "usage: velnor-krun --root DIR --vsock-port N --vsock-sock PATH [--share TAG=DIR]... "
    "[--env K=V]... -- EXEC [ARG]...\n";

TEST(ProcessGuard, ParentDeathSignalAndRaisedLimitReachTheStart)
{
    // The launcher inherits this process's limits, so the hard limit read here is the one it must
    // raise its soft limit to.
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const launch_result result = run_launcher(minimal_args());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // 9 is SIGKILL, which the machine can neither catch nor block.
    EXPECT_EQ(result.at_start.at("pdeathsig"), "9");
    const std::string hard = std::to_string(limit.rlim_max);
    EXPECT_EQ(result.at_start.at("rlimit_nofile"), hard + ":" + hard);
}

// A supervisor that blocks SIGTERM in its threads (to read it from a
// signalfd) hands the mask to every child it starts; the machine must still
// stop on SIGTERM.
TEST(ProcessGuard, SignalsBlockedByTheSupervisorAreUnblockedAtTheStart)
{
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    sigset_t before;
    // Blocked before the launcher starts because a signal mask survives both fork and exec.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stopping, &before), 0);
    const scratch_dir scratch;
    const std::string record = scratch.path() + "/record";
    running_launcher launcher = start_launcher(minimal_args(), with_env({"KRUN_RECORDER_START=block"}), record);
    // Put back as soon as the child has its copy, so the rest of the test process does not run
    // with SIGTERM and SIGINT blocked.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    // Waits for the at-start facts before sending the signal. Ended any earlier, the launcher
    // would leave no blocked_signals entry, and at() below would throw.
    ASSERT_TRUE(wait_for_text(record, "at-start handed_over="));
    kill(launcher.pid, SIGTERM);
    const launch_result result = finish_launcher(launcher);
    EXPECT_EQ(result.signal, SIGTERM) << "status " << result.exit_status;
    // An empty list: no signal is left blocked, not just the two set above.
    EXPECT_EQ(result.at_start.at("blocked_signals"), "");
}

// The parent is killed while the machine runs; the launcher must follow it
// at once, by the kernel's SIGKILL, every time.
// The kernel's parent is the thread that forked the launcher: when that
// thread ends, the machine is killed, however long the supervisor lives on.
TEST(ProcessGuard, TheSpawningThreadsEndKillsTheMachine)
{
    const scratch_dir scratch;
    const std::string record = scratch.path() + "/record";
    // Filled in by the spawning thread and read only after join(), so the two threads never touch
    // it at the same time.
    running_launcher launcher;
    std::thread spawner([&] {
        launcher = start_launcher(minimal_args(), with_env({"KRUN_RECORDER_START=block"}), record);
        // The guard is armed once the start call is reached.
        EXPECT_TRUE(wait_for_text(record, ") blocks\n"));
    });
    // The end of this thread is what kills the machine; the test process itself lives on. No
    // signal is sent anywhere in this test.
    spawner.join();
    const launch_result result = finish_launcher(launcher);
    EXPECT_EQ(result.signal, SIGKILL) << "status " << result.exit_status;
}

TEST(ProcessGuard, SpawnedFromALastingThreadTheMachineOutlivesOtherThreads)
{
    const scratch_dir scratch;
    const std::string record = scratch.path() + "/record";
    running_launcher launcher = start_launcher(minimal_args(), with_env({"KRUN_RECORDER_START=block"}), record);
    ASSERT_TRUE(wait_for_text(record, ") blocks\n"));
    // An unrelated thread comes and goes. Only the end of the thread that called start_launcher
    // may stop the machine.
    std::thread([] {}).join();
    // Gives a wrongly sent kill time to land before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    // With WNOHANG, 0 means the child is still running. Nothing is reaped then, so finish_launcher
    // can still wait for it.
    EXPECT_EQ(waitpid(launcher.pid, &status, WNOHANG), 0) << "the launcher ended with status " << status;
    kill(launcher.pid, SIGTERM);
    const launch_result result = finish_launcher(launcher);
    EXPECT_EQ(result.signal, SIGTERM);
}

TEST(ProcessGuard, ParentDeathKillsTheRunningMachine)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphan comes back to us
    constexpr int TRIALS = 200;
    std::chrono::duration<double, std::milli> worst{0};
    for (int trial = 0; trial < TRIALS; ++trial) {
        const scratch_dir scratch;
        const std::string record = scratch.path() + "/record";
        int pid_pipe[2];
        ASSERT_EQ(pipe2(pid_pipe, O_CLOEXEC), 0);
        const pid_t parent = fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            running_launcher launcher = start_launcher(minimal_args(), with_env({"KRUN_RECORDER_START=block"}), record);
            (void)!write(pid_pipe[1], &launcher.pid, sizeof launcher.pid);
            for (;;)
                pause();
        }
        close(pid_pipe[1]);
        pid_t launcher = -1;
        ASSERT_EQ(read(pid_pipe[0], &launcher, sizeof launcher), static_cast<ssize_t>(sizeof launcher));
        close(pid_pipe[0]);

        // Wait until the launcher sits in the start call.
        ASSERT_TRUE(wait_for_text(record, ") blocks\n"))
            << "trial " << trial << ", record:\n" << read_file(record) << "launcher state: "
            << read_file("/proc/" + std::to_string(launcher) + "/stat") << " wchan "
            << read_file("/proc/" + std::to_string(launcher) + "/wchan");

        ASSERT_EQ(kill(parent, SIGKILL), 0);
        ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
        const auto parent_gone = std::chrono::steady_clock::now();
        int status = 0;
        ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
        const auto latency = std::chrono::steady_clock::now() - parent_gone;
        worst = std::max(worst, std::chrono::duration<double, std::milli>(latency));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "trial " << trial << " status " << status;
        EXPECT_LT(latency, std::chrono::seconds(1)) << "trial " << trial;
        // The machine's vsock socket stays behind it; the next trial needs the path.
        unlink(host().vsock.c_str());
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    printf("parent-death trials: %d, worst kill latency %.3f ms\n", TRIALS, worst.count());
    RecordProperty("worst_kill_latency_ms", std::to_string(worst.count()));
}

// Shared by ParentGoneBetweenReadings and StdioUntouched. args is the whole command line, not
// extras for minimal_args(), so it can be empty or invalid.
struct command_line_case {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const command_line_case &c, std::ostream *out) { *out << c.name; }

// strace changes what the second getppid returns, as if the parent had
// ended between the guard's two readings.
class ParentGoneBetweenReadings : public testing::TestWithParam<command_line_case> {};

TEST_P(ParentGoneBetweenReadings, ExitsWith137WritingNothing)
{
    launch_setup setup;
    // when=2 changes only the second getppid, so the two readings differ. The trace goes to
    // /dev/null and -qq silences strace's own messages, which would otherwise spoil the check for
    // an empty stderr.
    setup.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=getppid", "-e", "inject=getppid:retval=1:when=2"};
    const launch_result result = run_launcher(GetParam().args, setup);
    // 137 is 128 + 9, the status a shell reports for a process ended by SIGKILL, so the supervisor
    // sees the usual number although the launcher exits by itself.
    EXPECT_EQ(result.exit_status, 137);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.calls.empty());
    // Not even the record's header was written: the run ended before any library call.
    EXPECT_EQ(result.record_header, "");
}

// The three invalid command lines would normally print an error. Ending silently with 137 shows
// that the guard comes before the arguments are looked at.
INSTANTIATE_TEST_SUITE_P(AnyCommandLine, ParentGoneBetweenReadings,
                         testing::Values(command_line_case{"valid", minimal_args()},
                                         command_line_case{"no_arguments", {}},
                                         command_line_case{"unknown_flag", {"--bogus", "x"}},
                                         command_line_case{"invalid_value", {"--cpus", "999"}}),
                         case_name<command_line_case>);

TEST(ProcessGuard, ParentSeenTwiceTheSameGoesOn)
{
    launch_setup setup;  // the first reading changed: both readings agree
    // Without when=, every getppid returns 1. The guard must compare its two readings and not
    // treat parent 1 as a sign of death, or a launcher started directly by process 1 could never
    // run.
    setup.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=getppid", "-e", "inject=getppid:retval=1"};
    const launch_result result = run_launcher(minimal_args(), setup);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.calls, minimal_calls());
}

// The launcher's own calls that set an RLIMIT_NOFILE limit, as strace saw them.
std::vector<std::string> limit_settings(const std::string &trace)
{
    std::vector<std::string> settings;
    std::istringstream lines(trace);
    std::string line;
    // An opening brace after RLIMIT_NOFILE means new values are being passed in; a plain reading
    // has NULL there and does not match.
    const std::regex setting(R"((prlimit64\(0, RLIMIT_NOFILE, \{|setrlimit\(RLIMIT_NOFILE).*)");
    while (std::getline(lines, line))
        if (std::regex_search(line, setting))
            settings.push_back(line);
    return settings;
}

// Runs the launcher with the given "soft:hard" open-file limits and writes its limit calls to
// trace. prlimit sets the limits before strace starts, so that change is not in the trace. extra
// is one more strace option and must be a single word, because it is added as one argument.
launch_result run_traced_limits(const std::string &limits, const std::string &trace, const std::string &extra = "")
{
    launch_setup setup;
    setup.wrapper = {"prlimit", "--nofile=" + limits, "strace", "-qq", "-o", trace, "-e", "trace=prlimit64,setrlimit"};
    if (!extra.empty())
        setup.wrapper.push_back(extra);
    return run_launcher(minimal_args(), setup);
}

// Which prlimit64 call of the run (counted from 1) reads, or writes, the
// open-file limit. Earlier ones belong to the loader or a runtime.
int nofile_call_number(const std::string &trace, bool writes)
{
    std::istringstream lines(trace);
    std::string line;
    int number = 0;
    const std::string wanted = writes ? "prlimit64(0, RLIMIT_NOFILE, {" : "prlimit64(0, RLIMIT_NOFILE, NULL";
    while (std::getline(lines, line)) {
        // Calls for other resources are counted too, because strace's when= counts every
        // prlimit64. If the trace holds a stack limit, then a reading of RLIMIT_NOFILE, then its
        // raise, the answer is 2 for the reading and 3 for the raise.
        if (line.rfind("prlimit64(", 0) != 0)
            continue;
        ++number;
        if (line.rfind(wanted, 0) == 0)
            return number;
    }
    // No such call. The caller checks for a positive number before relying on it.
    return -1;
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne)
{
    const scratch_dir scratch;
    const launch_result result = run_traced_limits("256:4096", scratch.path() + "/trace");
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.at_start.at("rlimit_nofile"), "4096:4096");
    const auto settings = limit_settings(read_file(scratch.path() + "/trace"));
    ASSERT_EQ(settings.size(), 1U);
    // strace prints 4096 as 4*1024. Both values are checked because the raise must leave the hard
    // limit as it was.
    EXPECT_NE(settings[0].find("rlim_cur=4*1024, rlim_max=4*1024"), std::string::npos) << settings[0];
}

TEST(OpenFileLimit, EqualLimitsMakeNoSetCall)
{
    const scratch_dir scratch;
    const launch_result result = run_traced_limits("4096:4096", scratch.path() + "/trace");
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.at_start.at("rlimit_nofile"), "4096:4096");
    // With nothing to raise, the launcher must not make the call at all, not even one that changes
    // nothing.
    EXPECT_EQ(limit_settings(read_file(scratch.path() + "/trace")), std::vector<std::string>{});
}

// Runs with the soft limit below the hard one, while strace refuses the
// launcher's reading of the limit or its raise. A first, untouched run finds
// which call that is.
launch_result run_with_refused_limit_call(const scratch_dir &scratch, bool refuse_the_raise, std::string &trace_text)
{
    const std::string counting = scratch.path() + "/counting";
    // This function returns a value, so it can use only EXPECT checks: the ASSERT forms need a
    // void function.
    EXPECT_EQ(run_traced_limits("256:4096", counting).exit_status, 0);
    const int call = nofile_call_number(read_file(counting), refuse_the_raise);
    EXPECT_GT(call, 0);
    const std::string trace = scratch.path() + "/trace";
    // Same limits and same command line as the counting run, so the call number found there picks
    // the same call here. The refused call fails with EPERM and has no effect.
    launch_result result =
        run_traced_limits("256:4096", trace, "-einject=prlimit64:error=EPERM:when=" + std::to_string(call));
    trace_text = read_file(trace);
    // If no fault was injected, the run would succeed as usual and the tests built on it would
    // prove nothing.
    EXPECT_NE(trace_text.find("(INJECTED)"), std::string::npos) << "no fault was injected";
    return result;
}

// A refused reading of the limit, or a refused raise: nothing changes,
// nothing is written, and the run goes on.
class RefusedLimitCall : public testing::TestWithParam<bool> {};

TEST_P(RefusedLimitCall, ChangesAndWritesNothing)
{
    const scratch_dir scratch;
    std::string trace;
    const launch_result result = run_with_refused_limit_call(scratch, GetParam(), trace);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.calls, minimal_calls());
    // The soft limit is still the 256 it started with, whichever of the two calls was refused.
    EXPECT_EQ(result.at_start.at("rlimit_nofile"), "256:4096");
    // After a refused reading no raise may even be tried. When the raise itself is refused, the
    // attempt is rightly in the trace, so this check does not apply.
    if (!GetParam()) {
        EXPECT_EQ(limit_settings(trace), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(OpenFileLimit, RefusedLimitCall, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &test) {
                             // Names the cases after the refused call; by default they would be
                             // numbered 0 and 1.
                             return std::string(test.param ? "raise" : "getrlimit");
                         });

// Nothing the launcher opened or was given reaches the machine, beyond what
// the command line asks for and what the launcher holds for the machine.
TEST(NoLeaks, OnlyInheritedDescriptorsAreOpenAtStart)
{
    const scratch_dir scratch;
    const std::string file = scratch.file("f", "contents");
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    launch_setup setup;
    setup.inherited_fds = {null_fd, pipe_fds[1]};

    std::vector<std::string> injects;
    for (int i = 0; i < 10; ++i)
        injects.insert(injects.end(), {"--inject", "/f" + std::to_string(i) + "=" + file});
    const launch_result with_extra = run_launcher(minimal_args(injects), setup);
    ASSERT_EQ(with_extra.exit_status, 0) << with_extra.err;
    // After the inherited ones, the launcher's own three: the held root, the
    // vsock path's directory and its hold. The host files are closed.
    EXPECT_EQ(with_extra.at_start.at("fds"), "0,1,2,3,4,5,6,7");

    const launch_result without = run_launcher(minimal_args(injects));
    ASSERT_EQ(without.exit_status, 0) << without.err;
    EXPECT_EQ(without.at_start.at("fds"), "0,1,2,3,4,5");
    close(null_fd);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST(NoLeaks, GuestEnvironmentIsExactlyTheEnvEntries)
{
    // These go into the launcher's own environment, and none of them may reach envp. PATH is set
    // here and again with --env below, where the guest must get "/bin" and not "/usr/bin".
    const launch_setup setup = with_env({"SECRET_TOKEN=hunter2", "HOME=/root", "PATH=/usr/bin"});
    const launch_result none = run_launcher(minimal_args(), setup);
    ASSERT_EQ(none.exit_status, 0) << none.err;
    EXPECT_EQ(none.calls.at(7), "krun_set_exec(ctx_id=0, exec_path=\"/bin/sh\", argv=[], envp=[]) = 0");

    const launch_result some = run_launcher(minimal_args({"--env", "A=1", "--env", "PATH=/bin"}), setup);
    ASSERT_EQ(some.exit_status, 0) << some.err;
    EXPECT_EQ(some.calls.at(7),
              "krun_set_exec(ctx_id=0, exec_path=\"/bin/sh\", argv=[], envp=[\"A=1\", \"PATH=/bin\"]) = 0");
}

TEST(NoLeaks, HandedOverMemoryIsUnchangedAtStart)
{
    const scratch_dir scratch;
    const std::string file = scratch.file("f", std::string(100000, 'x'));
    // Combines shares, a network socket, environment entries, an overlay directory, a 100,000-byte
    // file and guest arguments. A buffer freed or reused between the call that received it and the
    // start thus has many places to show up.
    const launch_result result = run_launcher(minimal_args({"--share", "a=/", "--share-ro", "b=/tmp", "--net-sock", host().socket,
                                                            "--env", "K=V", "--overlay-dir", "/d", "--inject", "/f=" + file},
                                                           {"/bin/sh", "-c", "x"}));
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.at_start.at("handed_over"), "unchanged");
}

// Every way a run can end, traced for any write to standard output and any
// read of standard input.
class StdioUntouched : public testing::TestWithParam<command_line_case> {};

TEST_P(StdioUntouched, UnderStrace)
{
    const scratch_dir scratch;
    const std::string trace = scratch.path() + "/trace";
    // Only a case that gets as far as adding the network link is affected, which makes
    // refused_call fail at that call. The setting can stay on for the others.
    launch_setup setup = with_env({"KRUN_RECORDER_FAIL=krun_add_net_unixstream=-1"});
    // -f also follows child processes and may put a pid in front of each line, which the patterns
    // below allow for with an optional number.
    setup.wrapper = {"strace", "-f", "-qq", "-o", trace, "-e",
                     "trace=write,writev,pwrite64,pwritev,pwritev2,sendfile,splice,sendto,sendmsg,copy_file_range,"
                     "read,readv,pread64,preadv,preadv2,recvfrom,recvmsg"};
    // The result is dropped on purpose: the cases end in different ways, and only the trace is
    // judged here.
    run_launcher(GetParam().args, setup);
    const std::string text = read_file(trace);
    // Anchored at the start of a line, with a comma after the 1, so descriptors such as 10 do not
    // match.
    const std::regex to_stdout(R"((^|\n)(\d+ +)?(write|writev|pwrite64|pwritev2?|sendfile|splice|sendto|sendmsg|copy_file_range)\(1,)");
    EXPECT_FALSE(std::regex_search(text, to_stdout)) << text;
    const std::regex from_stdin(R"((^|\n)(\d+ +)?(read|readv|pread64|preadv2?|recvfrom|recvmsg|splice|copy_file_range)\(0,)");
    EXPECT_FALSE(std::regex_search(text, from_stdin)) << text;
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    if (GetParam().name != std::string("started")) {
        // Runs that fail write their message to descriptor 2. Finding that write proves the trace
        // worked, so the two checks above did not pass on an empty file. A normal start writes
        // nothing, hence the exception.
        EXPECT_NE(text.find("(2,"), std::string::npos) << "the trace saw no write at all:\n" << text;
    }
}

// The bare command lines fail while options are parsed. Those built on minimal_args() are
// otherwise complete, so they get past that and fail later, or start.
INSTANTIATE_TEST_SUITE_P(
    EveryPath, StdioUntouched,
    testing::Values(command_line_case{"usage", {}}, command_line_case{"missing_value", {"--root"}},
                    command_line_case{"unknown_flag", {"--bogus", "x"}},
                    command_line_case{"invalid_value", {"--cpus", "x"}},
                    command_line_case{"malformed_share", minimal_args({"--share", "bad"})},
                    command_line_case{"malformed_inject", minimal_args({"--inject", "bad"})},
                    command_line_case{"missing_host_file", minimal_args({"--inject", "/x=/nonexistent"})},
                    command_line_case{"refused_call", minimal_args({"--net-sock", host().socket})},
                    command_line_case{"refused_host_path", minimal_args({"--net-sock", "/nonexistent"})},
                    command_line_case{"refused_for_the_guest", minimal_args({}, {"/bin/sh", "\xff"})},
                    command_line_case{"started", minimal_args()}),
    case_name<command_line_case>);

}  // namespace

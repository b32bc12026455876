// SPDX-License-Identifier: Apache-2.0
// The calls that configure and start the machine: their order, their
// arguments, and what every refused call does to the run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher_process.h"

namespace {

// Asks for one share, a network socket, one environment entry and a working directory, so that the
// calls for these options appear in TYPICAL_CALLS. Both constants call host() while globals are
// being initialised, before a test body runs, so host() must not rely on a global of another
// source file.
const std::vector<std::string> TYPICAL_ARGS =
    minimal_args({"--share", "data=" + host().data, "--net-sock", host().socket, "--env", "A=1", "--workdir", "/w"},
                 {"/bin/sh", "-c", "echo hi"});

// Must change together with TYPICAL_ARGS. Tests below address the entries by position: the root is
// entry 2, the share entry 3, and the refusal table uses 0 to 9, with the start call last at 10. A
// call added or moved here shifts those indexes.
const std::vector<std::string> TYPICAL_CALLS = {
    "krun_create_ctx() = 0",
    "krun_set_vm_config(ctx_id=0, num_vcpus=2, ram_mib=1024) = 0",
    set_root_call(host().root),
    share_call("data", host().data, 4, false),
    "krun_add_net_unixstream(ctx_id=0, path=\"" + host().socket + "\", fd=-1, mac=02:76:65:6c:6e:6f, features=0, flags=0) = 0",
    "krun_disable_implicit_vsock(ctx_id=0) = 0",
    "krun_add_vsock(ctx_id=0, tsi_features=0) = 0",
    "krun_add_vsock_port2(ctx_id=0, port=1024, path=\"" + host().vsock + "\", listen=true) = 0",
    "krun_set_workdir(ctx_id=0, workdir=\"/w\") = 0",
    "krun_set_exec(ctx_id=0, exec_path=\"/bin/sh\", argv=[\"-c\", \"echo hi\"], envp=[\"A=1\"]) = 0",
    "krun_start_enter(ctx_id=0) exits 0",
};

TEST(Assembly, TypicalCommandLineMakesEveryCallInOrder)
{
    const launch_result result = run_launcher(TYPICAL_ARGS);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.record_header, "krun-recorder 3");
    // A single run under the very pid that was launched: the calls come from the launcher process
    // itself, not from a child.
    EXPECT_EQ(result.runs, std::vector<std::string>{"run 1 pid " + std::to_string(result.pid)});
    EXPECT_EQ(result.calls, TYPICAL_CALLS);
}

TEST(Assembly, StartStatusIsTheMachines)
{
    const launch_result result = run_launcher(TYPICAL_ARGS, with_env({"KRUN_RECORDER_START=exit:42"}));
    EXPECT_EQ(result.exit_status, 42);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.calls.back(), "krun_start_enter(ctx_id=0) exits 42");
}

TEST(Assembly, ReadOnlyRootIsAVirtioFsShareUnderTheRootTag)
{
    std::vector<std::string> args = TYPICAL_ARGS;
    // Goes to the front because whatever follows the guest program belongs to the guest: appended
    // at the end, the flag would become one more argument of /bin/sh.
    args.insert(args.begin(), "--root-ro");
    const launch_result result = run_launcher(args);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.calls.at(2), read_only_root_call(host().root));
    // The share keeps its number 4 even though the root is now added through a virtio-fs call as
    // well.
    EXPECT_EQ(result.calls.at(3), TYPICAL_CALLS.at(3));
}

// Shares: split at the first "=", added in command-line order.
struct share_case {
    const char *name;
    std::vector<std::string> share_args;
    // These texts are built before the scratch directory exists, so the word SCRATCH holds the
    // place of its path until the test body fills it in.
    std::vector<std::string> share_calls;
};

// GoogleTest finds this overload by the argument's type and prints the case name in failure
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const share_case &c, std::ostream *out) { *out << c.name; }

class Shares : public testing::TestWithParam<share_case> {};

TEST_P(Shares, AreAddedAfterTheRootAndBeforeVsock)
{
    // Host directories named relative to the launcher's working directory.
    const scratch_dir scratch;
    // Each name is the host side of a share in the table below: one contains an equals sign, one a
    // space, a backslash, a tab and a two-byte UTF-8 letter.
    for (const char *name : {"b=c", "dir", "a b\\c\t\xc3\xa9"})
        scratch.make_dir(name);
    launch_setup setup;
    setup.working_dir = scratch.path();
    const launch_result result = run_launcher(minimal_args(GetParam().share_args), setup);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // The stand-in names the directory each descriptor holds, from the root.
    std::vector<std::string> share_calls = GetParam().share_calls;
    // Works on copies, as the parameter is const. The 7 is the length of SCRATCH; a call without
    // that word, such as the one for /tmp, stays as it is.
    for (std::string &call : share_calls)
        if (const size_t at = call.find("SCRATCH"); at != std::string::npos)
            call.replace(at, 7, scratch.path());
    std::vector<std::string> expected = minimal_calls();
    // The first three calls create the context, size the machine and set the root, so the shares
    // start at entry 3. Comparing the whole list also shows that no other call was added or lost.
    expected.insert(expected.begin() + 3, share_calls.begin(), share_calls.end());
    EXPECT_EQ(result.calls, expected);
}

// With a=b=c the tag is a and the directory b=c. The second case checks that the numbers follow
// the command line: x gets 4, y gets 5. In the last one the record escapes quotes, backslashes,
// tabs and non-ASCII bytes, which is why the expected text doubles its backslashes.
INSTANTIATE_TEST_SUITE_P(
    Split, Shares,
    testing::Values(
        share_case{"first_equals_splits", {"--share", "a=b=c"}, {share_call("a", "SCRATCH/b=c", 4, false)}},
        share_case{"read_only_then_read_write", {"--share-ro", "x=dir", "--share", "y=/tmp"},
                   {share_call("x", "SCRATCH/dir", 4, true), share_call("y", "/tmp", 5, false)}},
        share_case{"text_is_recorded_byte_for_byte", {"--share", "t\"ag=a b\\c\t\xc3\xa9"},
                   {share_call("t\\\"ag", "SCRATCH/a b\\\\c\\t\\xc3\\xa9", 4, false)}}),
    case_name<share_case>);

// A plain TEST may reuse the name Shares: the parameterised tests run as Split/Shares, so the two
// stay separate suites with separate fixtures.
TEST(Shares, SpecWithoutEqualsStopsTheAssemblyWithStatusTwo)
{
    // The bad spec sits between two good ones. Share a is already added when nodir is reached,
    // while share c and the network socket must leave no trace, so specs are split during the
    // assembly and not checked beforehand.
    const launch_result result =
        run_launcher(minimal_args({"--share", "a=" + host().data, "--share-ro", "nodir", "--share", "c=/", "--net-sock", "/n"}));
    EXPECT_EQ(result.exit_status, 2);
    // The message names --share for a bad --share-ro spec too.
    EXPECT_EQ(result.err, "--share expects TAG=HOSTDIR\n");
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> expected = {
        "krun_create_ctx() = 0",
        "krun_set_vm_config(ctx_id=0, num_vcpus=2, ram_mib=1024) = 0",
        set_root_call(host().root),
        share_call("a", host().data, 4, false),
    };
    EXPECT_EQ(result.calls, expected);
}

TEST(GuestProgram, ArgumentsFollowExecAndAreNeverParsed)
{
    // The guest's arguments look like launcher options on purpose: --root x must not replace the
    // root, a lone dash and an empty string must survive, and the trailing --env must not be
    // reported as lacking a value.
    const launch_result result =
        run_launcher(minimal_args({"--env", "PATH=/bin"}, {"/init", "--root", "x", "-", "", "--env"}));
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // Entry 7 here rather than 9 as in TYPICAL_CALLS, since this run has neither a share nor a
    // network socket.
    EXPECT_EQ(result.calls.at(7), "krun_set_exec(ctx_id=0, exec_path=\"/init\", argv=[\"--root\", \"x\", \"-\", "
                                  "\"\", \"--env\"], envp=[\"PATH=/bin\"]) = 0");
}

// Every call of the table refused in turn: one failure line, status 125,
// and no call after the refused one.
struct refusal_case {
    const char *name;
    // Written as FUNCTION=RESULT, or FUNCTION#N=RESULT to hit only the Nth call of that function.
    // The number matters with a read-only root, where krun_add_virtiofs3 is called for the root
    // first and for the share second.
    std::string rule;
    bool read_only_root;
    size_t failing_call;  // index into the expected calls
    std::string code;
    std::string line;
};

void PrintTo(const refusal_case &c, std::ostream *out) { *out << c.name; }

class Refusal : public testing::TestWithParam<refusal_case> {};

std::vector<std::string> typical_calls(bool read_only_root)
{
    std::vector<std::string> calls = TYPICAL_CALLS;
    if (read_only_root)
        calls.at(2) = read_only_root_call(host().root);
    return calls;
}

TEST_P(Refusal, EndsTheRunWithTheCallsLabel)
{
    const refusal_case &c = GetParam();
    std::vector<std::string> args = TYPICAL_ARGS;
    if (c.read_only_root)
        args.insert(args.begin(), "--root-ro");
    const launch_result result = run_launcher(args, with_env({"KRUN_RECORDER_FAIL=" + c.rule}));
    EXPECT_EQ(result.exit_status, 125);
    EXPECT_EQ(result.err, c.line);
    EXPECT_EQ(result.out, "");

    std::vector<std::string> expected = typical_calls(c.read_only_root);
    // Drops everything after the refused call, so the later comparison fails if the launcher made
    // even one more call.
    expected.resize(c.failing_call + 1);
    std::string &failed = expected.back();
    // Keeps the text up to the last closing parenthesis and its space, then puts the forced result
    // in place of the 0: "krun_create_ctx() = 0" becomes "krun_create_ctx() = -1". Searching from
    // the end avoids stopping at a parenthesis inside a quoted argument.
    failed = failed.substr(0, failed.rfind(") ") + 2) + "= " + c.code;
    EXPECT_EQ(result.calls, expected);
}

// Positive results count as failures as well, except from krun_create_ctx, where they are context
// ids. The 32-bit extremes check that the number reaches the failure line whole. The log and start
// calls have tests of their own below.
INSTANTIATE_TEST_SUITE_P(
    EveryCall, Refusal,
    testing::Values(
        refusal_case{"create_ctx", "krun_create_ctx=-1", false, 0, "-1", "velnor-krun: krun_create_ctx failed: -1\n"},
        refusal_case{"create_ctx_int32_min", "krun_create_ctx=-2147483648", false, 0, "-2147483648",
                     "velnor-krun: krun_create_ctx failed: -2147483648\n"},
        refusal_case{"set_vm_config", "krun_set_vm_config=-22", false, 1, "-22",
                     "velnor-krun: krun_set_vm_config failed: -22\n"},
        refusal_case{"set_root", "krun_set_root=-2", false, 2, "-2", "velnor-krun: krun_set_root failed: -2\n"},
        refusal_case{"read_only_root", "krun_add_virtiofs3#1=-13", true, 2, "-13",
                     "velnor-krun: krun_add_virtiofs3(root) failed: -13\n"},
        refusal_case{"share", "krun_add_virtiofs3=-17", false, 3, "-17",
                     "velnor-krun: krun_add_virtiofs3 failed: -17\n"},
        refusal_case{"share_after_read_only_root", "krun_add_virtiofs3#2=-17", true, 3, "-17",
                     "velnor-krun: krun_add_virtiofs3 failed: -17\n"},
        refusal_case{"net_unixstream", "krun_add_net_unixstream=-111", false, 4, "-111",
                     "velnor-krun: krun_add_net_unixstream failed: -111\n"},
        refusal_case{"disable_implicit_vsock", "krun_disable_implicit_vsock=-1", false, 5, "-1",
                     "velnor-krun: krun_disable_implicit_vsock failed: -1\n"},
        refusal_case{"add_vsock", "krun_add_vsock=-1", false, 6, "-1", "velnor-krun: krun_add_vsock failed: -1\n"},
        refusal_case{"add_vsock_port2", "krun_add_vsock_port2=-98", false, 7, "-98",
                     "velnor-krun: krun_add_vsock_port2 failed: -98\n"},
        refusal_case{"set_workdir", "krun_set_workdir=-20", false, 8, "-20",
                     "velnor-krun: krun_set_workdir failed: -20\n"},
        refusal_case{"set_exec", "krun_set_exec=-7", false, 9, "-7", "velnor-krun: krun_set_exec failed: -7\n"},
        refusal_case{"positive_result_is_a_failure", "krun_set_workdir=1", false, 8, "1",
                     "velnor-krun: krun_set_workdir failed: 1\n"},
        refusal_case{"int32_max_result", "krun_add_vsock=2147483647", false, 6, "2147483647",
                     "velnor-krun: krun_add_vsock failed: 2147483647\n"}),
    case_name<refusal_case>);

struct start_return_case {
    const char *name;
    std::string value;
};

void PrintTo(const start_return_case &c, std::ostream *out) { *out << c.name; }

class StartReturns : public testing::TestWithParam<start_return_case> {};

// A start call that works ends the process, so coming back at all is the failure, even with 0.
TEST_P(StartReturns, IsAFailureWhateverTheValue)
{
    const launch_result result = run_launcher(TYPICAL_ARGS, with_env({"KRUN_RECORDER_START=return:" + GetParam().value}));
    EXPECT_EQ(result.exit_status, 125);
    EXPECT_EQ(result.err, "velnor-krun: krun_start_enter failed: " + GetParam().value + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.calls.back(), "krun_start_enter(ctx_id=0) = " + GetParam().value);
    // Nothing is called after the start has returned, and the start is not tried again.
    EXPECT_EQ(result.calls.size(), TYPICAL_CALLS.size());
}

INSTANTIATE_TEST_SUITE_P(AnyValue, StartReturns,
                         testing::Values(start_return_case{"zero", "0"}, start_return_case{"negative", "-22"},
                                         start_return_case{"positive", "3"}),
                         case_name<start_return_case>);

// --log-level: one krun_init_log call before the context, with the level's
// number; the last occurrence wins. Without it the call is never made.
struct log_level_case {
    const char *name;
    std::vector<std::string> options;
    std::string level;
};

void PrintTo(const log_level_case &c, std::ostream *out) { *out << c.name; }

class LogLevel : public testing::TestWithParam<log_level_case> {};

TEST_P(LogLevel, IsSetUpOnceBeforeTheContext)
{
    const launch_result result = run_launcher(minimal_args(GetParam().options));
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> expected = minimal_calls();
    // Inserted once even for last_wins: trace followed by error must give a single call with level
    // 1, not a call for each occurrence.
    expected.insert(expected.begin(),
                    "krun_init_log(target_fd=-1, level=" + GetParam().level + ", style=2, options=1) = 0");
    EXPECT_EQ(result.calls, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LogLevel,
    testing::Values(log_level_case{"off", {"--log-level", "off"}, "0"},
                    log_level_case{"error", {"--log-level", "error"}, "1"},
                    log_level_case{"warn", {"--log-level", "warn"}, "2"},
                    log_level_case{"info", {"--log-level", "info"}, "3"},
                    log_level_case{"debug", {"--log-level", "debug"}, "4"},
                    log_level_case{"trace", {"--log-level", "trace"}, "5"},
                    log_level_case{"last_wins", {"--log-level", "trace", "--log-level", "error"}, "1"}),
    case_name<log_level_case>);

TEST(LogLevel, RefusedEndsTheRunBeforeTheContext)
{
    const launch_result result =
        run_launcher(minimal_args({"--log-level", "error"}), with_env({"KRUN_RECORDER_FAIL=krun_init_log=-22"}));
    EXPECT_EQ(result.exit_status, 125);
    EXPECT_EQ(result.err, "velnor-krun: krun_init_log failed: -22\n");
    // The refused log call is the whole record: no context was created after it.
    EXPECT_EQ(result.calls,
              std::vector<std::string>{"krun_init_log(target_fd=-1, level=1, style=2, options=1) = -22"});
}

class ContextId : public testing::TestWithParam<int> {};

TEST_P(ContextId, IsPassedToEveryLaterCall)
{
    const std::string id = std::to_string(GetParam());
    // The FAIL rule merely sets the result here. A value of zero or more from krun_create_ctx is a
    // valid id, so the run goes on and exits with 0.
    const launch_result result = run_launcher(TYPICAL_ARGS, with_env({"KRUN_RECORDER_FAIL=krun_create_ctx=" + id}));
    ASSERT_EQ(result.exit_status, 0) << result.err;
    ASSERT_EQ(result.calls.size(), TYPICAL_CALLS.size());
    EXPECT_EQ(result.calls.front(), "krun_create_ctx() = " + id);
    // Starts at 1 because krun_create_ctx, at 0, takes no context id.
    for (size_t i = 1; i < result.calls.size(); ++i) {
        const std::string &call = result.calls[i];
        const std::string first_argument = "(ctx_id=" + id;
        const size_t open = call.find('(');
        EXPECT_EQ(call.substr(open, first_argument.size()), first_argument) << call;
        // The id must end right there, at a comma or the closing parenthesis. Without this check,
        // an expected id of 7 would also accept ctx_id=70.
        EXPECT_NE(std::string(",)").find(call.at(open + first_argument.size())), std::string::npos) << call;
    }
}

INSTANTIATE_TEST_SUITE_P(ValidIds, ContextId, testing::Values(0, 1, 7, 2147483647));

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The stand-in as a supervisor's test suite meets it: a mistyped variable
// must fail loudly at the first call, never pass without testing anything.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher_process.h"

namespace {

// Checks the recorder library that stands in for the real one, by launching the launcher against
// it with chosen environment variables. Bad settings must abort with one exact line on stderr,
// while values at the limits must work. Without any settings a summary goes to stderr instead of a
// record file. The last group sends several launches into one shared file, and split_runs sorts
// its lines back into one record per launch before they are compared with the expected calls.
struct setting_fault_case {
    const char *name;
    std::string setting;  // NAME=VALUE of one of the stand-in's variables
    std::string line;
};

void PrintTo(const setting_fault_case &c, std::ostream *out) { *out << c.name; }

// The one test body below runs for three instantiations: failure rules, start actions and the
// record file. Their prefixes keep the case name "empty", used in each, from colliding.
class SettingFault : public testing::TestWithParam<setting_fault_case> {};

// The command line makes no network call: a rule is checked whether or not
// its call is ever made.
TEST_P(SettingFault, AbortsAtTheFirstCallWithOneLine)
{
    const launch_result result = run_launcher(minimal_args(), with_env({GetParam().setting}));
    // The process has to die by SIGABRT rather than exit with a status, which a supervisor could
    // take for the launcher's or the machine's own. The exit status is printed in case it ended
    // normally.
    EXPECT_EQ(result.signal, SIGABRT) << "status " << result.exit_status;
    EXPECT_EQ(result.err, GetParam().line);
    EXPECT_EQ(result.out, "");
    // The abort comes before anything is recorded, so a faulty setting leaves no partial record
    // that could pass for a run.
    EXPECT_TRUE(result.calls.empty());
}

const std::string EXPECTED_FORM = " (expected NAME=CODE or NAME#N=CODE)\n";
const std::string BAD_N = " (N is a decimal number from 1 to 4294967295)\n";
const std::string BAD_NAME = " (NAME is none of the stand-in's entry points)\n";
const std::string BAD_CODE = " (CODE is a decimal 32-bit signed integer)\n";
const std::string BAD_LAUNCH = " (launch#L: takes L, a decimal number from 1 to 4294967295, and a colon)\n";
const std::string BAD_START_END =
    " (expected exit:N with N from 0 to 255, return:CODE with a 32-bit signed CODE, or block)\n";

// The variable's full value and the rule echoed in the message are separate arguments because they
// can differ: with two rules just the faulty one is shown, and a newline in a rule is shown as
// \x0a.
setting_fault_case rule_fault(const char *name, const std::string &rules, const std::string &rule_shown,
                              const std::string &reason)
{
    return {name, "KRUN_RECORDER_FAIL=" + rules, "krun-recorder: bad rule in KRUN_RECORDER_FAIL: " + rule_shown + reason};
}

// The start variable holds a single action, so the value is echoed whole, and one ending lists the
// accepted forms for all of its faults.
setting_fault_case start_fault(const char *name, const std::string &action)
{
    return {name, "KRUN_RECORDER_START=" + action, "krun-recorder: bad KRUN_RECORDER_START: " + action + BAD_START_END};
}

// The cases fix which fault is named: no equals sign gives the expected form, an unknown name
// comes before its code, and a bad occurrence before a bad code. Numbers sit just past their
// limits, as 4294967296 for an unsigned and -2147483649 for a signed 32-bit value. A trailing
// comma counts as one more rule, which is empty. Text that a lenient number parser would take,
// such as a leading space, a plus sign or a trailing letter, is refused.
INSTANTIATE_TEST_SUITE_P(
    FailRules, SettingFault,
    testing::Values(
        rule_fault("word_alone", "bogus", "bogus", EXPECTED_FORM),
        rule_fault("name_without_code", "krun_set_root", "krun_set_root", EXPECTED_FORM),
        rule_fault("empty_code", "krun_set_root=", "krun_set_root=", BAD_CODE),
        rule_fault("occurrence_zero", "krun_set_root#0=-1", "krun_set_root#0=-1", BAD_N),
        rule_fault("occurrence_not_a_number", "krun_set_root#x=-1", "krun_set_root#x=-1", BAD_N),
        rule_fault("occurrence_above_uint32", "krun_set_root#4294967296=-1", "krun_set_root#4294967296=-1", BAD_N),
        rule_fault("empty_name", "=5", "=5", BAD_NAME),
        rule_fault("unknown_name", "krun_nosuch=-1", "krun_nosuch=-1", BAD_NAME),
        rule_fault("uncalled_entry_point_with_bad_code", "krun_add_net_unixstream=x", "krun_add_net_unixstream=x",
                   BAD_CODE),
        rule_fault("code_above_int32", "krun_set_root=99999999999", "krun_set_root=99999999999", BAD_CODE),
        rule_fault("code_below_int32", "krun_set_root=-2147483649", "krun_set_root=-2147483649", BAD_CODE),
        rule_fault("code_leading_space", "krun_set_root= -1", "krun_set_root= -1", BAD_CODE),
        rule_fault("code_plus_sign", "krun_set_root=+1", "krun_set_root=+1", BAD_CODE),
        rule_fault("code_trailing_text", "krun_set_root=-1x", "krun_set_root=-1x", BAD_CODE),
        rule_fault("second_rule_bad", "krun_set_root=-1,krun_set_exec=", "krun_set_exec=", BAD_CODE),
        rule_fault("trailing_comma", "krun_set_root=-1,", "", EXPECTED_FORM),
        rule_fault("control_bytes_escaped", "krun_set_root=\n1", "krun_set_root=\\x0a1", BAD_CODE),
        rule_fault("launch_zero", "launch#0:krun_set_root=-1", "launch#0:krun_set_root=-1", BAD_LAUNCH),
        rule_fault("launch_without_colon", "launch#2krun_set_root=-1", "launch#2krun_set_root=-1", BAD_LAUNCH),
        rule_fault("launch_not_a_number", "launch#two:krun_set_root=-1", "launch#two:krun_set_root=-1", BAD_LAUNCH),
        rule_fault("launch_with_a_bad_rule", "launch#2:krun_set_root", "launch#2:krun_set_root", EXPECTED_FORM),
        setting_fault_case{"empty", "KRUN_RECORDER_FAIL=", "krun-recorder: KRUN_RECORDER_FAIL is set but empty\n"}),
    case_name<setting_fault_case>);

// The limits are exceeded by one: 2147483648 is the first value above a signed 32-bit code, 256
// the first above an exit status. A trailing blank after block is refused rather than trimmed.
INSTANTIATE_TEST_SUITE_P(
    StartActions, SettingFault,
    testing::Values(start_fault("return_above_int32", "return:2147483648"),
                    start_fault("return_empty", "return:"), start_fault("return_leading_space", "return: 1"),
                    start_fault("exit_above_255", "exit:256"), start_fault("exit_negative", "exit:-1"),
                    start_fault("exit_empty", "exit:"), start_fault("unknown_action", "run"),
                    start_fault("block_with_trailing_text", "block "),
                    setting_fault_case{"empty", "KRUN_RECORDER_START=",
                                       "krun-recorder: KRUN_RECORDER_START is set but empty\n"}),
    case_name<setting_fault_case>);

INSTANTIATE_TEST_SUITE_P(RecordFile, SettingFault,
                         testing::Values(setting_fault_case{"empty", "KRUN_RECORDER_FILE=",
                                                            "krun-recorder: KRUN_RECORDER_FILE is set but empty\n"}),
                         case_name<setting_fault_case>);

TEST(StandinSettings, LaunchRulesNeedARecordFile)
{
    launch_setup setup = with_env({"KRUN_RECORDER_FAIL=launch#2:krun_set_root=-1"});
    // The rule itself is well formed, so the absent record file is the one fault left to report.
    // Launches are separate processes, and the count between them lives in that file.
    setup.unset_env = {"KRUN_RECORDER_FILE"};
    const launch_result result = run_launcher(minimal_args(), setup);
    EXPECT_EQ(result.signal, SIGABRT) << "status " << result.exit_status;
    EXPECT_EQ(result.err, "krun-recorder: KRUN_RECORDER_FAIL has launch#L: rules, which count launches in "
                          "KRUN_RECORDER_FILE, and it is not set\n");
}

// The bounds themselves are rules and actions that work.
TEST(StandinSettings, BoundsAreAccepted)
{
    // The first rule must be accepted but never fire, because the root call is made once and not
    // 4294967295 times. The run therefore gets past the root and stops at the second rule, whose
    // code is the lowest 32-bit value.
    const launch_result rule = run_launcher(
        minimal_args(), with_env({"KRUN_RECORDER_FAIL=krun_set_root#4294967295=5,krun_set_workdir=-2147483648"}));
    EXPECT_EQ(rule.exit_status, 125);
    EXPECT_EQ(rule.err, "velnor-krun: krun_set_workdir failed: -2147483648\n");

    const launch_result start = run_launcher(minimal_args(), with_env({"KRUN_RECORDER_START=return:-2147483648"}));
    EXPECT_EQ(start.err, "velnor-krun: krun_start_enter failed: -2147483648\n");

    // Unlike a returned code, which the launcher reports as a failure, an exit from the start ends
    // the process with that very status.
    const launch_result status = run_launcher(minimal_args(), with_env({"KRUN_RECORDER_START=exit:255"}));
    EXPECT_EQ(status.exit_status, 255);
    EXPECT_EQ(status.calls.back(), "krun_start_enter(ctx_id=0) exits 255");
}

// With none of the variables set, the start shows the machine on stderr.
TEST(DryRun, SummaryShowsEveryCallAndTheStart)
{
    launch_setup setup;
    setup.unset_env = {"KRUN_RECORDER_FILE", "KRUN_RECORDER_FAIL", "KRUN_RECORDER_START"};
    const launch_result result = run_launcher(minimal_args({"--log-level", "error"}), setup);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    // The nine calls include the log call, which --log-level adds ahead of the minimal ones, but
    // not the start, which the sentence names separately.
    std::string expected = "krun-recorder: dry run, no machine started; 9 calls configured it, then the start:\n"
                           "krun-recorder:   krun_init_log(target_fd=-1, level=1, style=2, options=1) = 0\n";
    for (const std::string &call : minimal_calls())
        expected += "krun-recorder:   " + call + "\n";
    // Just the beginning is compared, since lines about the state at the start follow. One of them
    // is looked for by itself below, wherever it stands.
    EXPECT_EQ(result.err.substr(0, expected.size()), expected);
    EXPECT_NE(result.err.find("krun-recorder:   at-start handed_over=unchanged\n"), std::string::npos) << result.err;
}

// Several launches into one record file, as a supervisor's restarts,
// retries and parallel machines make them.
struct recorded_run {
    std::string pid;
    std::vector<std::string> lines;
};

// Every line belongs to the run named by the nearest run line above it.
std::map<unsigned, recorded_run> split_runs(const std::string &record)
{
    std::map<unsigned, recorded_run> runs;
    std::istringstream lines(record);
    std::string line;
    // The header line is consumed here, so the loop sees run lines, call lines and at-start lines.
    std::getline(lines, line);
    EXPECT_EQ(line, "krun-recorder 3");
    recorded_run *current = nullptr;
    while (std::getline(lines, line)) {
        unsigned number = 0;
        char pid[32] = {};
        // Both fields must be read for a line to count as a run line. The width 31 leaves room for
        // the terminator in the 32-byte buffer.
        if (sscanf(line.c_str(), "run %u pid %31s", &number, pid) == 2) {
            // Looks up the run or creates it. The pointer stays valid while later runs are added,
            // because std::map does not move its elements; a vector would not give that guarantee.
            current = &runs[number];
            // A run line may come again when parallel launches alternate. With run 1, call A, run
            // 2, call B, run 1, call C, run 1 collects A and C and run 2 gets B. An empty pid
            // marks a run seen for the first time; a repeated one must name the same process.
            if (!current->pid.empty()) {
                EXPECT_EQ(current->pid, pid) << "run " << number << " named by two processes";
            }
            current->pid = pid;
        } else if (current == nullptr) {
            ADD_FAILURE() << "a line before any run line: " << line;
        } else if (line.rfind("at-start ", 0) != 0) {
            // At-start lines are left out, so that what remains can be compared directly with
            // minimal_calls().
            current->lines.push_back(line);
        }
    }
    return runs;
}

TEST(SharedRecord, TwoRunsGiveTwoRecords)
{
    const scratch_dir scratch;
    const std::string record = scratch.path() + "/shared";
    running_launcher first = start_launcher(minimal_args(), {}, record);
    // The first launcher is waited for before the second starts, which makes the numbering
    // certain: run 1 is the first, run 2 the second.
    const launch_result first_result = finish_launcher(first);
    running_launcher second = start_launcher(minimal_args({"--cpus", "4"}), {}, record);
    const launch_result second_result = finish_launcher(second);
    ASSERT_EQ(first_result.exit_status, 0) << first_result.err;
    ASSERT_EQ(second_result.exit_status, 0) << second_result.err;

    const std::map<unsigned, recorded_run> runs = split_runs(read_file(record));
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs.at(1).pid, std::to_string(first_result.pid));
    EXPECT_EQ(runs.at(1).lines, minimal_calls());
    EXPECT_EQ(runs.at(2).pid, std::to_string(second_result.pid));
    EXPECT_EQ(runs.at(2).lines.at(1), "krun_set_vm_config(ctx_id=0, num_vcpus=4, ram_mib=1024) = 0");
}

TEST(SharedRecord, EightParallelLaunchersLeaveEightWholeRecords)
{
    const scratch_dir scratch;
    const std::string record = scratch.path() + "/shared";
    std::vector<running_launcher> launchers;
    // The record is the subject: each launcher has its vsock path, as live
    // machines must, and the stand-in binds none.
    for (const char letter : std::string("abcdefgh")) {
        // The repeated letter marks which launcher wrote a record, and 1500 of them make the exec
        // line long enough that a torn or interleaved write would be noticed.
        std::vector<std::string> args = minimal_args({}, {"/bin/sh", std::string(1500, letter)});
        // Index 5 is the vsock path in the list from minimal_args(), so this depends on the order
        // of the arguments there.
        args.at(5) = scratch.path() + "/" + letter + ".sock";
        launchers.push_back(start_launcher(args, with_env({"KRUN_RECORDER_LIBRARY_CHECKS=off"}), record));
    }
    std::set<std::string> pids;
    // Waiting begins after all eight have been started; finishing each in the loop above would run
    // them one after another and test nothing parallel.
    for (running_launcher &launcher : launchers) {
        const launch_result result = finish_launcher(launcher);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        pids.insert(std::to_string(result.pid));
    }

    const std::map<unsigned, recorded_run> runs = split_runs(read_file(record));
    ASSERT_EQ(runs.size(), 8U);
    std::set<std::string> recorded_pids;
    for (unsigned number = 1; number <= 8; ++number) {
        const recorded_run &run = runs.at(number);
        recorded_pids.insert(run.pid);
        ASSERT_EQ(run.lines.size(), minimal_calls().size()) << "run " << number;
        const std::string exec_line = run.lines.at(7);
        // Which launcher received which number is left to chance, so the letter is read back from
        // the record itself. The 7 is the length of argv=[" and leads to the first character of
        // the argument.
        const char letter = exec_line.at(exec_line.find("argv=[\"") + 7);
        std::vector<std::string> expected = minimal_calls();
        expected.at(5) = "krun_add_vsock_port2(ctx_id=0, port=1024, path=\"" + scratch.path() + "/" + letter +
                         ".sock\", listen=true) = 0";
        expected.at(7) = "krun_set_exec(ctx_id=0, exec_path=\"/bin/sh\", argv=[\"" + std::string(1500, letter) +
                         "\"], envp=[]) = 0";
        EXPECT_EQ(run.lines, expected) << "run " << number;
    }
    // Comparing the sets ties the records to the processes that were really started: eight numbers
    // with one pid twice would leave another pid missing.
    EXPECT_EQ(recorded_pids, pids);
}

TEST(SharedRecord, LaunchCountedRuleFailsExactlyTheSecondLaunch)
{
    const scratch_dir scratch;
    const std::string record = scratch.path() + "/shared";
    const launch_setup setup = with_env({"KRUN_RECORDER_FAIL=launch#2:krun_set_root=-5"});
    std::vector<launch_result> results;
    for (int i = 0; i < 3; ++i) {
        // The same rule is given to all three launches, one after another, so the number in the
        // shared file alone decides which one is refused.
        running_launcher launcher = start_launcher(minimal_args(), setup, record);
        results.push_back(finish_launcher(launcher));
    }
    EXPECT_EQ(results.at(0).exit_status, 0) << results.at(0).err;
    EXPECT_EQ(results.at(1).exit_status, 125);
    EXPECT_EQ(results.at(1).err, "velnor-krun: krun_set_root failed: -5\n");
    EXPECT_EQ(results.at(2).exit_status, 0) << results.at(2).err;
    const std::map<unsigned, recorded_run> runs = split_runs(read_file(record));
    ASSERT_EQ(runs.size(), 3U);
    std::vector<std::string> refused = calls_through_root();
    // The last line through the root ends in "= 0"; replacing its final character turns that into
    // "= -5". The second record must stop there, while the third is complete again.
    refused.back().replace(refused.back().size() - 1, 1, "-5");
    EXPECT_EQ(runs.at(2).lines, refused);
    EXPECT_EQ(runs.at(3).lines, minimal_calls());
}

}  // namespace

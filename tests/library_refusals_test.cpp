// SPDX-License-Identifier: Apache-2.0
// The real library's refusals, one table for both: here the stand-in must
// refuse each row as the real library does (the real library's own suite
// runs the same rows), and the stand-in's own state: the socket a machine
// leaves behind, and the switch that turns the table off.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher_process.h"

namespace {

class StandinRefuses : public testing::TestWithParam<library_refusal> {};

TEST_P(StandinRefuses, AsTheRealLibraryDoes)
{
    const scratch_dir scratch;
    const std::string host_file = scratch.file("hostfile", "x");
    const std::string taken = scratch.file("taken", "");
    const launch_result result = run_launcher(minimal_args(refusal_example(GetParam(), host_file, taken)));
    EXPECT_EQ(result.exit_status, 125);
    EXPECT_EQ(result.err, "velnor-krun: " + std::string(GetParam().call) + " failed: " + std::to_string(GetParam().code) + "\n");
    EXPECT_EQ(result.out, "");
    ASSERT_FALSE(result.calls.empty());
    EXPECT_TRUE(result.calls.back().starts_with(std::string(GetParam().call) + "("));
    EXPECT_TRUE(result.calls.back().ends_with(") = " + std::to_string(GetParam().code))) << result.calls.back();
}

INSTANTIATE_TEST_SUITE_P(Table, StandinRefuses, testing::ValuesIn(refusals_with_an_example()),
                         [](const testing::TestParamInfo<library_refusal> &row) { return std::string(row.param.name); });

// A machine binds its vsock socket and leaves it when it ends: a
// supervisor that does not remove it has its next launch there refused.
TEST(StandinVsockSocket, LeftBehindRefusesTheNextLaunch)
{
    launch_setup keep;
    keep.keep_vsock_socket = true;
    const launch_result first = run_launcher(minimal_args(), keep);
    ASSERT_EQ(first.exit_status, 0) << first.err;
    struct stat status {};
    ASSERT_EQ(lstat(host().vsock.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));

    const launch_result second = run_launcher(minimal_args());
    EXPECT_EQ(second.exit_status, 125);
    EXPECT_EQ(second.err, "velnor-krun: --vsock-sock " + host().vsock + ": File exists\n");
    EXPECT_EQ(second.calls.back(), "krun_add_vsock(ctx_id=0, tsi_features=0) = 0");
    unlink(host().vsock.c_str());

    // A start that fails binds nothing.
    const launch_result failed_start = run_launcher(minimal_args(), [] {
        launch_setup setup = with_env({"KRUN_RECORDER_START=return:-2"});
        setup.keep_vsock_socket = true;
        return setup;
    }());
    EXPECT_EQ(failed_start.exit_status, 125);
    EXPECT_NE(lstat(host().vsock.c_str(), &status), 0);
}

TEST(StandinLibraryChecks, OffRecordsWhatTheRealLibraryWouldRefuse)
{
    const launch_result result = run_launcher(minimal_args({"--cpus", "0", "--mem", "0", "--overlay-dir", "/a/b"}),
                                              with_env({"KRUN_RECORDER_LIBRARY_CHECKS=off"}));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(std::ranges::find(result.calls, "krun_set_vm_config(ctx_id=0, num_vcpus=0, ram_mib=0) = 0"), result.calls.end());
    EXPECT_NE(std::ranges::find(result.calls, "krun_fs_add_overlay_dir(ctx_id=0, fs_tag=\"/dev/root\", path=\"/a/b\", mode=040755) = 0"),
              result.calls.end());

    // "on" is the default; anything else is a fault, as every setting's is.
    const launch_result on = run_launcher(minimal_args({"--cpus", "0"}), with_env({"KRUN_RECORDER_LIBRARY_CHECKS=on"}));
    EXPECT_EQ(on.err, "velnor-krun: krun_set_vm_config failed: -22\n");
    const launch_result bad = run_launcher(minimal_args(), with_env({"KRUN_RECORDER_LIBRARY_CHECKS=Off"}));
    EXPECT_EQ(bad.signal, SIGABRT);
    EXPECT_EQ(bad.err, "krun-recorder: bad KRUN_RECORDER_LIBRARY_CHECKS: Off (expected on or off)\n");
}

}  // namespace

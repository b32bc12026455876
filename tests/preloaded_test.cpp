// SPDX-License-Identifier: Apache-2.0
// Faults made by a library preloaded into the launcher: memory that runs out
// for the launcher or the stand-in, a host file that grows while it is read. The sanitizers' runtime must come
// first among a process's libraries, so these run on the distributed build.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "launcher_process.h"

namespace {

std::string preloaded(const std::string &library)
{
    return "LD_PRELOAD=" + from_environment_or("VELNOR_KRUN_TEST_PRELOAD_DIR", VELNOR_KRUN_PRELOAD_DIR) + "/lib" +
           library + ".so";
}

TEST(OutOfMemory, SpecCopyThatCannotBeMadeEndsTheRun)
{
    const launch_result result = run_launcher(minimal_args({"--share", "a=/x"}), with_env({preloaded("strdup_fails")}));
    EXPECT_EQ(result.exit_status, 125);
    EXPECT_EQ(result.err, "velnor-krun: out of memory\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.calls, calls_through_root());
}

TEST(OutOfMemory, StandinSaysSoBeforeItAborts)
{
    const launch_result result = run_launcher(minimal_args(), with_env({preloaded("realloc_fails")}));
    EXPECT_EQ(result.signal, SIGABRT) << "status " << result.exit_status;
    EXPECT_EQ(result.err, "krun-recorder: out of memory\n");
    EXPECT_EQ(result.out, "");
}

// The length is taken, then the file grows: the guest would get a prefix.
TEST(GrowingHostFile, IsRefusedLikeOneThatShrinks)
{
    const scratch_dir scratch;
    const std::string file = scratch.file("log", "first lines\n");
    const launch_result result =
        run_launcher(minimal_args({"--inject", "/log=" + file}), with_env({preloaded("grows_after_length")}));
    EXPECT_EQ(result.exit_status, 125);
    EXPECT_EQ(result.err, file + ": Input/output error\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.calls, calls_through_root());
}

}  // namespace

// What the process itself carries into the machine: the parent-death signal
// and the raised open-file limit.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>

#include "launcher_process.h"

namespace {

TEST(ProcessGuard, ParentDeathSignalAndRaisedLimitReachTheStart)
{
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const launch_result result = run_launcher(minimal_args());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.at_start.at("pdeathsig"), "9");
    const std::string hard = std::to_string(limit.rlim_max);
    EXPECT_EQ(result.at_start.at("rlimit_nofile"), hard + ":" + hard);
}

TEST(ProcessGuard, HandedOverMemoryIsUnchangedAtStart)
{
    const launch_result result = run_launcher(
        minimal_args({"--share", "a=/x", "--share-ro", "b=/y", "--net-sock", "/n", "--env", "K=V"}, {"/bin/sh", "-c", "x"}));
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.at_start.at("handed_over"), "unchanged");
}

TEST(ProcessGuard, StdoutStaysEmptyAndNoArgumentsGiveTheUsageLine)
{
    const launch_result result = run_launcher({});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.size(), 116U);
}

}  // namespace

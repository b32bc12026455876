// SPDX-License-Identifier: Apache-2.0
// The real launcher against the real libkrun, whose own checks run on every
// configuring call. No guest can boot here, so the start call is replaced by
// a preloaded one that records it was reached and ends the process.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "launcher_process.h"

namespace {

struct real_run {
    launch_result result;
    std::vector<std::string> record;  // create_ctx, init_log and the start, as the preloaded library saw them
};

real_run run_against_real_libkrun(const std::vector<std::string> &args)
{
    const scratch_dir scratch;
    const std::string record = scratch.path() + "/start-record";
    real_run run;
    // A launcher of another architecture, run under an emulator, names its own library and preload.
    const std::string library_dir = from_environment_or("VELNOR_KRUN_TEST_REAL_LIBKRUN_DIR", VELNOR_KRUN_REAL_LIBKRUN_DIR);
    const std::string start_replaced =
        from_environment_or("VELNOR_KRUN_TEST_PRELOAD_DIR", VELNOR_KRUN_PRELOAD_DIR) + "/libstart_replaced.so";
    run.result = run_launcher(args, with_env({"LD_LIBRARY_PATH=" + library_dir, "LD_PRELOAD=" + start_replaced,
                                              "VELNOR_KRUN_START_RECORD=" + record}));
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);)
        run.record.push_back(line);
    return run;
}

const std::vector<std::string> STARTED = {"krun_create_ctx() = 0", "krun_start_enter(0) reached"};

class RealLibkrun : public testing::Test {
protected:
    // The guest init's mount points, which a read-only root must hold.
    void SetUp() override
    {
        for (const char *name : {"root/dev", "root/proc", "root/sys"})
            scratch.make_dir(name);
    }

    std::vector<std::string> args(std::vector<std::string> extra, std::vector<std::string> exec = {"/bin/sh"}) const
    {
        std::vector<std::string> words = {"--root", root, "--vsock-port", "1024", "--vsock-sock", scratch.path() + "/v.sock"};
        words.insert(words.end(), extra.begin(), extra.end());
        words.emplace_back("--");
        words.insert(words.end(), exec.begin(), exec.end());
        return words;
    }

    void expect_started(const real_run &run, const std::vector<std::string> &record = STARTED) const
    {
        EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.record, record);
    }

    scratch_dir scratch;
    std::string root = scratch.make_dir("root");
    std::string workdir = scratch.make_dir("root/srv");
    std::string data = scratch.make_dir("data");
    std::string host_file = scratch.file("hostname", "guest\n");
};

TEST_F(RealLibkrun, TypicalCommandLineReachesTheStart)
{
    expect_started(run_against_real_libkrun(args({"--share", "data=" + data, "--env", "PATH=/bin"}, {"/bin/sh", "-c", "x"})));
}

TEST_F(RealLibkrun, EveryOptionReachesTheStart)
{
    const real_run run = run_against_real_libkrun(
        args({"--root-ro", "--net-sock", host().socket, "--cpus", "4", "--mem", "512", "--workdir",
              "/srv", "--share", "data=" + data, "--share-ro", "ro=" + data, "--env", "A=1", "--overlay-dir", "/etc",
              "--inject", "/etc/hostname=" + host_file, "--inject", "/motd=" + host_file, "--log-level", "error"},
             {"/bin/sh", "-c", "echo hi"}));
    expect_started(run, {"krun_init_log(-1, 1, 2, 1) = 0", "krun_create_ctx() = 0", "krun_start_enter(0) reached"});
}

TEST_F(RealLibkrun, ReadOnlyRootReachesTheStart)
{
    expect_started(run_against_real_libkrun(args({"--root-ro", "--overlay-dir", "/d", "--inject", "/d/f=" + host_file})));
}

TEST_F(RealLibkrun, TheMostOfEachListReachTheStart)
{
    // Every overlay directory and injected file the lists hold; as many
    // entries and shares as the guest takes.
    std::vector<std::string> extra;
    const auto max_shares = static_cast<int>(launcher_guest_limits().max_shares);
    for (int i = 0; i < 64; ++i) {
        const std::string n = std::to_string(i);
        extra.insert(extra.end(), {"--overlay-dir", "/d" + n, "--inject", "/d" + n + "/f=" + host_file});
        if (i < 29)
            extra.insert(extra.end(), {"--env", "K" + n + "=" + n});
        if (i < max_shares)
            extra.insert(extra.end(), {i % 2 == 0 ? "--share" : "--share-ro", "tag" + n + "=" + data});
    }
    expect_started(run_against_real_libkrun(args(extra)));
}

// The library would accept them, and the guest lose files: refused first.
TEST_F(RealLibkrun, RepeatedOverlayPathsAreRefusedBeforeAnyCall)
{
    const real_run run = run_against_real_libkrun(
        args({"--overlay-dir", "/etc", "--inject", "/motd=" + host_file, "--inject", "motd=" + host_file}));
    EXPECT_EQ(run.result.exit_status, 2);
    EXPECT_EQ(run.result.err, "invalid value for --inject: motd=" + host_file + "\n");
    EXPECT_EQ(run.record, std::vector<std::string>{});
}

TEST_F(RealLibkrun, NestedOverlayDirectoriesGivenParentFirst)
{
    // The files are offered after every directory, whatever the order here.
    expect_started(run_against_real_libkrun(args({"--inject", "/a/b/c/f=" + host_file, "--overlay-dir", "/a",
                                                  "--overlay-dir", "/a/b", "--overlay-dir", "/a/b/c", "--inject",
                                                  "/a/g=" + host_file})));
}

TEST_F(RealLibkrun, InjectedFilesInOverlayDirectoriesAndAtTheTop)
{
    expect_started(run_against_real_libkrun(args({"--overlay-dir", "/etc", "--inject", "/etc/hostname=" + host_file,
                                                  "--inject", "/motd=" + host_file})));
}

// The guest init's config file in place of the working directory and the
// program, beside overlays and injected files, in both root modes.
TEST_F(RealLibkrun, TheConfigFileReachesTheStart)
{
    expect_started(run_against_real_libkrun(
        args({"--env", "Q=x\"y", "--workdir", "/srv", "--overlay-dir", "/etc", "--inject", "/etc/hostname=" + host_file},
             {"/bin/sh", "-c", "printf \"%s\\n\" \"$Q\"", "--", "\xc3\xa9"})));
    expect_started(run_against_real_libkrun(args({"--root-ro", "--inject", "/motd=" + host_file}, {"/bin/sh", "a\nb"})));
    scratch.file("root/.krun_config.json", "{}");
    expect_started(run_against_real_libkrun(args({})));
}

// The library's own checks, the rows the stand-in applies too: each refusal
// reaches the launcher's failure line.
class RealLibkrunRefuses : public RealLibkrun, public testing::WithParamInterface<library_refusal> {};

TEST_P(RealLibkrunRefuses, WithTheFailureLineAndStatus125)
{
    const std::string taken = scratch.file("taken", "");
    const real_run run = run_against_real_libkrun(args(refusal_example(GetParam(), host_file, taken)));
    EXPECT_EQ(run.result.exit_status, 125);
    EXPECT_EQ(run.result.err,
              "velnor-krun: " + std::string(GetParam().call) + " failed: " + std::to_string(GetParam().code) + "\n");
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.record, std::vector<std::string>{"krun_create_ctx() = 0"}) << "the start was reached";
}

INSTANTIATE_TEST_SUITE_P(OwnChecks, RealLibkrunRefuses, testing::ValuesIn(refusals_with_an_example()),
                         [](const testing::TestParamInfo<library_refusal> &row) { return std::string(row.param.name); });

// Each level is set up once, before the context, and the library accepts it.
class RealLibkrunLogLevel : public RealLibkrun, public testing::WithParamInterface<int> {};

TEST_P(RealLibkrunLogLevel, IsSetUpOnceBeforeTheContext)
{
    static const char *const NAMES[] = {"off", "error", "warn", "info", "debug", "trace"};
    const int level = GetParam();
    const real_run run = run_against_real_libkrun(args({"--log-level", NAMES[level]}));
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(run.record, (std::vector<std::string>{"krun_init_log(-1, " + std::to_string(level) + ", 2, 1) = 0",
                                                    "krun_create_ctx() = 0", "krun_start_enter(0) reached"}));
    if (level <= 2) {
        EXPECT_EQ(run.result.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryName, RealLibkrunLogLevel, testing::Range(0, 6));

TEST_F(RealLibkrun, BadLogLevelIsRefusedAtTheScan)
{
    const real_run run = run_against_real_libkrun(args({"--log-level", "ERROR"}));
    EXPECT_EQ(run.result.exit_status, 2);
    EXPECT_EQ(run.result.err, "invalid value for --log-level: ERROR\n");
    EXPECT_TRUE(run.record.empty());
}

}  // namespace

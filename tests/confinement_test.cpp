// SPDX-License-Identifier: Apache-2.0
// The machine's process confined to what it was given: from the start call
// on it may read the root and the shares (write where they are not
// read-only), make its vsock socket and open /dev/kvm, and nothing else.
// Where the kernel has no Landlock the machine runs unconfined, and says so.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../src/confinement.h"
#include "launcher_process.h"

namespace {

// What the launcher confines with here: the kernel's ABI up to what it
// knows. An emulator may offer none, or another: -1 where it is not known.
int expected_abi()
{
    if (!runner_prefix().empty())
        return -1;
    const long offered = syscall(444, nullptr, 0, 1U);
    if (offered <= 0)
        return 0;
    return offered < LANDLOCK_ABI_KNOWN ? static_cast<int>(offered) : LANDLOCK_ABI_KNOWN;
}

// The ABI the record says the machine was confined with; natively it must
// be the one this kernel offers.
int confined_with(const launch_result &result)
{
    const int abi = std::stoi(result.at_start.at("landlock_abi"));
    if (expected_abi() >= 0) {
        EXPECT_EQ(abi, expected_abi());
    }
    return abi;
}

TEST(Confinement, NothingOutsideWhatWasGivenIsReadWrittenOrExecuted)
{
    const launch_result result = run_launcher(minimal_args());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const int abi = confined_with(result);
    EXPECT_EQ(result.at_start.at("outside"),
              abi > 0 ? "read:EACCES,write:EACCES,execute:EACCES" : "read:ok,write:ok,execute:ok");
    if (expected_abi() == 0)
        GTEST_SKIP() << "this kernel has no Landlock: the machine ran unconfined, as the record says";
}

// The given paths stay usable: the stand-in's machine binds its vsock
// socket in its directory after the confinement, as the real one does.
TEST(Confinement, TheVsockSocketIsStillMadeInItsDirectory)
{
    const scratch_dir scratch;
    std::vector<std::string> args = minimal_args();
    args.at(5) = scratch.path() + "/v.sock";
    launch_setup setup;
    setup.keep_vsock_socket = true;
    const launch_result result = run_launcher(args, setup);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(access((scratch.path() + "/v.sock").c_str(), F_OK), 0);
}

#ifndef VELNOR_KRUN_SANITIZED
// The sanitizers' runtime must come first among a process's libraries: the
// preloaded cases run on the distributed build.

std::string preloaded(const std::string &library)
{
    return "LD_PRELOAD=" + from_environment_or("VELNOR_KRUN_TEST_PRELOAD_DIR", VELNOR_KRUN_PRELOAD_DIR) + "/lib" +
           library + ".so";
}

// A supervisor on a kernel without Landlock keeps working, and is told.
TEST(Confinement, WithoutLandlockTheMachineRunsUnconfinedAndSaysSo)
{
    std::string line;
    const launch_result result =
        run_with_status_fd(minimal_args({"--status-fd", "3"}), with_env({preloaded("landlock_absent")}), line);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(line,
              "{\"event\":\"starting\",\"pid\":" + std::to_string(result.pid) + ",\"landlock_abi\":0}\n");
    EXPECT_EQ(result.at_start.at("landlock_abi"), "0");
    EXPECT_EQ(result.at_start.at("outside"), "read:ok,write:ok,execute:ok");
}

// The machine's own process tries each access at the start call: what it
// was given works, and nothing else does.
struct probe_case {
    const char *name;
    bool read_only_root;
    std::vector<std::string> expected;  // "ACTION PATH: RESULT", PATH with ROOT, SHARE, SHARE_RO, OUTSIDE, TMP
};

void PrintTo(const probe_case &c, std::ostream *out) { *out << c.name; }

class MachineProcess : public testing::TestWithParam<probe_case> {};

TEST_P(MachineProcess, ReachesOnlyWhatItWasGiven)
{
    const scratch_dir scratch;
    const std::string root = scratch.make_dir("root");
    for (const char *name : {"dev", "proc", "sys", "bin"})
        scratch.make_dir(std::string("root/") + name);
    scratch.file("root/etc-file", "root's own");
    const std::string program = scratch.file("root/bin/program", "#!/bin/sh\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const std::string share = scratch.make_dir("share");
    const std::string share_ro = scratch.make_dir("share-ro");
    scratch.file("share-ro/file", "read-only share's own");
    const std::string outside = scratch.file("outside", "the host's");
    const std::string injected = scratch.file("injected", "for the guest");
    const std::string tmp = scratch.make_dir("tmp");

    std::vector<std::string> expected = GetParam().expected;
    std::string probes;
    for (std::string &line : expected) {
        for (const auto &[name, path] : std::vector<std::pair<std::string, std::string>>{
                 {"ROOT", root}, {"SHARE_RO", share_ro}, {"SHARE", share}, {"OUTSIDE", outside},
                 {"INJECTED", injected}, {"TMP", tmp}}) {
            if (const size_t at = line.find(name); at != std::string::npos)
                line.replace(at, name.size(), path);
        }
        const std::string action = line.substr(6, line.find(' ', 6) - 6);
        const std::string path = line.substr(line.find(' ', 6) + 1, line.rfind(": ") - line.find(' ', 6) - 1);
        probes += (probes.empty() ? "" : ";") + action + "=" + path;
    }
    std::vector<std::string> args = {"--root", root, "--vsock-port", "1", "--vsock-sock", scratch.path() + "/v.sock",
                                     "--share", "rw=" + share, "--share-ro", "ro=" + share_ro,
                                     "--inject", "/injected=" + injected};
    if (GetParam().read_only_root)
        args.emplace_back("--root-ro");
    args.insert(args.end(), {"--", "/bin/sh"});
    const launch_result result =
        run_launcher(args, with_env({preloaded("confinement_probe"), "VELNOR_KRUN_PROBES=" + probes}));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    if (confined_with(result) == 0)
        GTEST_SKIP() << "the machine ran unconfined here (no Landlock in this kernel or emulator), as the record says";
    std::vector<std::string> seen;
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);)
        seen.push_back(line);
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Landlock, MachineProcess,
    testing::Values(
        probe_case{"read_write_root",
                   false,
                   {"probe read ROOT/etc-file: ok", "probe list ROOT: ok", "probe write ROOT/made: ok",
                    "probe write SHARE/made: ok", "probe mkfifo SHARE/fifo: ok", "probe read SHARE_RO/file: ok",
                    "probe write SHARE_RO/made: EACCES", "probe mknod SHARE/node: EACCES", "probe mknod ROOT/node: EACCES",
                    "probe exec ROOT/bin/program: EACCES", "probe read OUTSIDE: EACCES", "probe read INJECTED: EACCES",
                    "probe list TMP: EACCES", "probe write TMP/made: EACCES", "probe exec /bin/true: EACCES"}},
        probe_case{"read_only_root",
                   true,
                   {"probe read ROOT/etc-file: ok", "probe list ROOT: ok", "probe write ROOT/made: EACCES",
                    "probe write SHARE/made: ok"}}),
    case_name<probe_case>);

// No TCP where the kernel's Landlock knows it (ABI 4 on).
TEST(MachineProcess, OpensNoTcpConnection)
{
    const launch_result result =
        run_launcher(minimal_args(), with_env({preloaded("confinement_probe"), "VELNOR_KRUN_PROBES=tcp=9"}));
    if (confined_with(result) < 4)
        GTEST_SKIP() << "Landlock here does not confine TCP, as the record says";
    EXPECT_EQ(result.err, "probe tcp 9: EACCES\n");
}
#endif

}  // namespace

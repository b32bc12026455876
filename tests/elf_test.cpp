// SPDX-License-Identifier: Apache-2.0
// The launcher binary as a distribution would check it: what it needs at run
// time, where it looks for libkrun, and how it is hardened.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "launcher_process.h"

namespace {

// Checks the built binaries by running readelf and nm on them and searching the text they print,
// then starts the launcher once against a library that lacks a function. command_output gathers
// what a shell command writes to standard output, and dynamic_entries picks the values of one tag
// out of the dynamic section. A tool that cannot be run shows only as missing text.
std::string command_output(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    size_t count = 0;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, count);
    pclose(pipe);
    return output;
}

std::vector<std::string> dynamic_entries(const std::string &tag)
{
    std::vector<std::string> values;
    const std::string table = command_output("readelf -d '" + launcher_path() + "'");
    size_t position = 0;
    while ((position = table.find("(" + tag + ")", position)) != std::string::npos) {
        const size_t open = table.find('[', position);
        const size_t close = table.find(']', open);
        // For [libc.so.6] with its brackets at offsets 0 and 10 this takes the 9 characters
        // between them.
        values.push_back(table.substr(open + 1, close - open - 1));
        position = close;
    }
    return values;
}

// libkrun is loaded at run time: the loader never refuses the launcher for it.
TEST(Elf, NeedsOnlyTheCLibrary)
{
    std::vector<std::string> needed;
    for (const std::string &library : dynamic_entries("NEEDED"))
        if (library.rfind("ld-linux", 0) != 0)  // the C library's own loader, named on some targets
            needed.push_back(library);
    EXPECT_EQ(needed, (std::vector<std::string>{"libc.so.6"}));
    const std::string symbols = command_output("readelf -sW -D --dyn-syms '" + launcher_path() + "'");
    EXPECT_EQ(symbols.find(" krun_"), std::string::npos) << "an entry point bound by the loader";
    EXPECT_NE(symbols.find(" dlopen@"), std::string::npos);
}

TEST(Elf, RunPathIsTheLocalLibraryDirectoriesOnly)
{
    // Both directories form one entry. A RUNPATH is searched after LD_LIBRARY_PATH, which lets a
    // test put another library in front; an RPATH would be searched before it.
    EXPECT_EQ(dynamic_entries("RUNPATH"), (std::vector<std::string>{"/usr/local/lib64:/usr/local/lib"}));
    EXPECT_TRUE(dynamic_entries("RPATH").empty());
}

// The stand-in's own helpers would otherwise be bound to, or replaced by,
// symbols of the program that loads it.
TEST(Elf, StandinExportsTheEntryPointsAlone)
{
    const std::string symbols = command_output("nm -D --defined-only '" + standin_dir() + "/libkrun.so.1'");
    std::vector<std::string> names;
    std::istringstream lines(symbols);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line.substr(line.rfind(' ') + 1));
    // The order nm prints is not relied on: the expected names are alphabetical, and a new entry
    // point has to be put in at its place there.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "krun_add_net_unixstream", "krun_add_virtiofs3", "krun_add_vsock", "krun_add_vsock_port2",
                         "krun_create_ctx", "krun_disable_implicit_vsock", "krun_fs_add_overlay_dir",
                         "krun_fs_add_overlay_file", "krun_init_log", "krun_set_exec", "krun_set_root",
                         "krun_set_vm_config", "krun_set_workdir", "krun_start_enter"}));
}

TEST(Elf, IsHardened)
{
    const std::string dynamic = command_output("readelf -d '" + launcher_path() + "'");
    EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << "immediate binding";
    EXPECT_NE(dynamic.find("PIE"), std::string::npos) << "position independent";
    const std::string segments = command_output("readelf -lW '" + launcher_path() + "'");
    EXPECT_NE(segments.find("GNU_RELRO"), std::string::npos);
    EXPECT_EQ(segments.find("GNU_STACK      0x000000 0x0000000000000000 0x0000000000000000 0x000000 0x000000 RWE"),
              std::string::npos);
    const std::string symbols = command_output("readelf -sW --dyn-syms '" + launcher_path() + "'");
    EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos) << "stack protector";
    EXPECT_NE(symbols.find("_chk@"), symbols.find("__stack_chk_fail@")) << "fortified calls";
}

// Without libkrun.so.1, or with one that lacks an entry point, the run is
// the launcher's failure: 125 and its line, kind library on the status
// channel, before any call. The loader's 127 is also what the guest init
// gives a missing EXEC.
struct missing_library_case {
    const char *name;
    std::string library_path;
    std::string reason;  // the loader's text, after "velnor-krun: libkrun.so.1: "
    const char *call;    // the entry point missing, or nullptr
};

void PrintTo(const missing_library_case &c, std::ostream *out) { *out << c.name; }

class MissingLibrary : public testing::TestWithParam<missing_library_case> {};

TEST_P(MissingLibrary, IsTheLaunchersOwnFailure)
{
    launch_setup setup;
    setup.env = {"LD_LIBRARY_PATH=" + GetParam().library_path};
    std::string status;
    const launch_result result = run_with_status_fd(minimal_args({"--status-fd", "3"}), setup, status);
    EXPECT_EQ(result.exit_status, 125);
    const std::string line = "velnor-krun: libkrun.so.1: " + GetParam().reason;
    EXPECT_EQ(result.err.substr(0, line.size()), line) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.calls.empty());
    nlohmann::json expected = {{"event", "failed"}, {"pid", result.pid}, {"status", 125}, {"kind", "library"},
                               {"message", result.err.substr(0, result.err.size() - 1)}};
    if (GetParam().call != nullptr)
        expected["call"] = GetParam().call;
    EXPECT_EQ(nlohmann::json::parse(status, nullptr, false), expected) << status;
}

INSTANTIATE_TEST_SUITE_P(
    Loader, MissingLibrary,
    testing::Values(missing_library_case{"none_on_the_path", "/nonexistent",
                                         "libkrun.so.1: cannot open shared object file: No such file or directory",
                                         nullptr},
                    missing_library_case{"lacking_an_entry_point",
                                         from_environment_or("VELNOR_KRUN_TEST_INCOMPLETE_STANDIN_DIR",
                                                             VELNOR_KRUN_INCOMPLETE_STANDIN_DIR),
                                         "", "krun_add_vsock_port2"}),
    case_name<missing_library_case>);

// What needs no machine needs no library either.
TEST(MissingLibrary, HelpAndVersionStillWork)
{
    for (const char *word : {"--help", "--version"}) {
        launch_setup setup;
        setup.env = {"LD_LIBRARY_PATH=/nonexistent"};
        const launch_result result = run_launcher({word}, setup);
        EXPECT_EQ(result.exit_status, 0) << word << ": " << result.err;
        EXPECT_FALSE(result.out.empty()) << word;
    }
}

}  // namespace

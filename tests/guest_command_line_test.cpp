// SPDX-License-Identifier: Apache-2.0
// How EXEC, its arguments, the entries and the working directory reach the
// guest: on the guest kernel's command line where it carries them as
// written, in the guest init's config file otherwise, and refused with one
// line and status 2, before any library call, where neither way would.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "launcher_process.h"

namespace {

// The left side is taken by value, so both operands stay as they were and the words keep their
// order, which matters because options are checked in the order given. A braced list cannot be an
// operand of +, so callers spell out std::vector<std::string>{...}.
std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string> &second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// "--env NAME0=v --env NAME1=v ..."
std::vector<std::string> env_names(int count, const std::string &prefix = "E")
{
    // Numbering starts at 0 on each call, so two calls with the same prefix repeat the same names.
    // env_names(29) + env_names(29) gives 58 entries but only 29 different names, which the
    // boundary cases below rely on.
    std::vector<std::string> words;
    for (int i = 0; i < count; ++i)
        words.insert(words.end(), {"--env", prefix + std::to_string(i) + "=v"});
    return words;
}

std::vector<std::string> shares(size_t count)
{
    // The tags t0, t1, ... all differ, so a long list is refused for its count and not for a tag
    // given twice. The host path may repeat; only the tag has to be unique.
    std::vector<std::string> words;
    for (size_t i = 0; i < count; ++i)
        words.insert(words.end(), {"--share", "t" + std::to_string(i) + "=" + host().data});
    return words;
}

// Round parentheses pick the constructor that takes a count and a value. Each argument is a single
// byte, so a test can reach the limit on the number of arguments while adding little to the length
// of the line.
std::vector<std::string> guest_args(int count) { return std::vector<std::string>(static_cast<size_t>(count), "x"); }

// minimal_args() with one argument that makes the guest's line exactly length bytes long.
std::vector<std::string> line_of_length(size_t length)
{
    // The filler is what remains once line_base is taken off: with a base of 200, a length of 2047
    // would give 1847 times 'y'. The length must not be below line_base, since the unsigned
    // subtraction would wrap round to a huge count.
    return minimal_args({}, {"/bin/sh", std::string(length - launcher_guest_limits().line_base, 'y')});
}

// One command line that must be refused. The args are complete and go to run_launcher as they are,
// because some cases leave out required options on purpose. The line is the whole of standard
// error, newline included.
struct refused_case {
    // Only a pointer is kept, so the text behind it has to live as long as the registered cases
    // do.
    const char *name;
    std::vector<std::string> args;
    std::string line;
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter. Without it a
// failure would show the raw bytes of the struct instead of the case's name.
void PrintTo(const refused_case &c, std::ostream *out) { *out << c.name; }

// Several groups are instantiated on this one fixture. The group's prefix is part of the test
// name, so a case name needs to be unique only within its group: overlay_dir stands in both
// GivenTwice and GuestInitFile.
class RefusedForTheGuest : public testing::TestWithParam<refused_case> {};

TEST_P(RefusedForTheGuest, BeforeAnyLibraryCall)
{
    // An empty call list is what shows that the refusal came first: a launcher that printed the
    // right line after creating a context would still fail here. Status 2 also sets these apart
    // from the 125 of a failed library call or a missing working directory.
    const launch_result result = run_launcher(GetParam().args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, GetParam().line);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.calls, std::vector<std::string>{});
}

// The byte sequences cover the separate ways UTF-8 can be broken: \xc0\xaf is '/' in two bytes
// where one is enough, \xed\xa0\x80 would be U+D800, and \xf4\x90\x80\x80 would be U+110000, one
// past the last code point. The message must show such bytes as printable \xNN text, never raw.
// KRUN_INIT is tried again with an argument holding a quote, because that one would send EXEC to
// the config file.
INSTANTIATE_TEST_SUITE_P(
    Env, RefusedForTheGuest,
    testing::Values(
        refused_case{"no_equals", minimal_args({"--env", "NOEQ"}), "invalid value for --env: NOEQ\n"},
        refused_case{"empty_name", minimal_args({"--env", "=x"}), "invalid value for --env: =x\n"},
        refused_case{"empty_entry", minimal_args({"--env", ""}), "invalid value for --env: \n"},
        refused_case{"krun_init", minimal_args({"--env", "KRUN_INIT=/bin/true"}),
                     "invalid value for --env: KRUN_INIT=/bin/true\n"},
        refused_case{"krun_workdir", minimal_args({"--env", "KRUN_WORKDIR=/tmp"}),
                     "invalid value for --env: KRUN_WORKDIR=/tmp\n"},
        refused_case{"krun_init_pid1", minimal_args({"--env", "KRUN_INIT_PID1=1"}),
                     "invalid value for --env: KRUN_INIT_PID1=1\n"},
        refused_case{"krun_init_beside_a_long_line", minimal_args({"--env", "KRUN_INIT=/bin/true"}, {"/bin/sh", "a\"b"}),
                     "invalid value for --env: KRUN_INIT=/bin/true\n"},
        refused_case{"lone_continuation_byte", minimal_args({"--env", "A=\x80"}), "invalid value for --env: A=\\x80\n"},
        refused_case{"truncated_sequence", minimal_args({"--env", "A=\xc3"}), "invalid value for --env: A=\\xc3\n"},
        refused_case{"overlong_slash", minimal_args({"--env", "A=\xc0\xaf"}), "invalid value for --env: A=\\xc0\\xaf\n"},
        refused_case{"surrogate", minimal_args({"--env", "A=\xed\xa0\x80"}), "invalid value for --env: A=\\xed\\xa0\\x80\n"},
        refused_case{"above_unicode", minimal_args({"--env", "A=\xf4\x90\x80\x80"}),
                     "invalid value for --env: A=\\xf4\\x90\\x80\\x80\n"},
        refused_case{"name_not_utf8", minimal_args({"--env", "\xff=1"}), "invalid value for --env: \\xff=1\n"}),
    case_name<refused_case>);

// The three inject cases carry a command that has to go in the config file (a quote, a lone "--",
// a byte outside ASCII), so the injected file and the launcher's own would claim the same path.
// The path is recognised with a doubled slash, a "./" or no leading slash. With a command that
// fits the kernel's line the same inject is accepted, as OnTheKernelLine shows.
INSTANTIATE_TEST_SUITE_P(
    Program, RefusedForTheGuest,
    testing::Values(
        refused_case{"workdir_not_utf8", minimal_args({"--workdir", "/\xe6\x97"}), "invalid value for --workdir: /\\xe6\\x97\n"},
        refused_case{"exec_not_utf8", minimal_args({}, {"/bin/\xfe"}), "invalid value for EXEC: /bin/\\xfe\n"},
        refused_case{"arg_not_utf8", minimal_args({}, {"/bin/sh", "\xff"}), "invalid value for ARG: \\xff\n"},
        refused_case{"arg_overlong_nul", minimal_args({}, {"/bin/sh", "\xc0\x80"}), "invalid value for ARG: \\xc0\\x80\n"},
        refused_case{"inject_of_the_config_file", minimal_args({"--inject", "/.krun_config.json=" + host().empty}, {"/bin/sh", "a\"b"}),
                     "invalid value for --inject: /.krun_config.json=" + host().empty + "\n"},
        refused_case{"inject_of_the_config_file_spelt_otherwise",
                     minimal_args({"--inject", "/etc=" + host().empty, "--inject", "//./.krun_config.json=x"}, {"/bin/sh", "--"}),
                     "invalid value for --inject: //./.krun_config.json=x\n"},
        refused_case{"inject_of_the_config_file_unrooted",
                     minimal_args({"--inject", ".krun_config.json="}, {"/bin/sh", "\xc3\xa9"}),
                     "invalid value for --inject: .krun_config.json=\n"}),
    case_name<refused_case>);

// Each case has two faults, or a fault and a missing option, and pins which one is reported.
// Option values such as --env and --cpus fail where they stand, even before the usage check. Then
// come the usage line, the working directory, EXEC, the arguments from the left, and last the
// share tags and their number. Moving a check in the launcher changes the line a supervisor sees.
INSTANTIATE_TEST_SUITE_P(
    Order, RefusedForTheGuest,
    testing::Values(
        refused_case{"env_where_it_stands", minimal_args({"--env", "=c", "--cpus", "x"}), "invalid value for --env: =c\n"},
        refused_case{"number_where_it_stands", minimal_args({"--cpus", "x", "--env", "=c"}), "invalid value for --cpus: x\n"},
        refused_case{"workdir_before_exec", minimal_args({"--workdir", "\xff"}, {"\xff"}), "invalid value for --workdir: \\xff\n"},
        refused_case{"exec_before_args", minimal_args({}, {"\xff", "\xfe"}), "invalid value for EXEC: \\xff\n"},
        refused_case{"first_bad_arg", minimal_args({}, {"/bin/sh", "ok", "\x80", "\xff"}), "invalid value for ARG: \\x80\n"},
        refused_case{"share_tag_empty", minimal_args({"--share", "=" + host().data}), "invalid value for --share: =" + host().data + "\n"},
        refused_case{"share_tag_of_37_bytes", minimal_args({"--share-ro", std::string(37, 't') + "=/"}),
                     "invalid value for --share-ro: " + std::string(37, 't') + "=/\n"},
        refused_case{"share_tag_after_the_args", minimal_args({"--share", "=/x"}, {"/bin/sh", "\xff"}),
                     "invalid value for ARG: \\xff\n"},
        refused_case{"args_before_shares", minimal_args(shares(launcher_guest_limits().max_shares + 1), {"/bin/sh", "\xff"}),
                     "invalid value for ARG: \\xff\n"},
        refused_case{"scan_before_the_guest", {"--env", "=c"}, "invalid value for --env: =c\n"},
        refused_case{"usage_before_the_guest", {"--root", "/", "--", "\xff"},
                     "usage: velnor-krun --root DIR --vsock-port N --vsock-sock PATH [--share TAG=DIR]... "
                     "[--env K=V]... -- EXEC [ARG]...\n"}),
    case_name<refused_case>);

// A share tag, overlay directory or injected path given twice: the guest
// would lose one of them. Paths are one where they differ only by a
// leading '/', as the library takes them.
INSTANTIATE_TEST_SUITE_P(
    GivenTwice, RefusedForTheGuest,
    testing::Values(
        refused_case{"share_tag", minimal_args({"--share", "a=/x", "--share-ro", "a=/y"}), "invalid value for --share-ro: a=/y\n"},
        refused_case{"share_tag_of_the_root", minimal_args({"--share", "/dev/root=/x"}),
                     "invalid value for --share: /dev/root=/x\n"},
        refused_case{"share_tags_before_overlay_dirs",
                     minimal_args({"--overlay-dir", "/d", "--overlay-dir", "/d", "--share", "b=/x", "--share", "b=/x"}),
                     "invalid value for --share: b=/x\n"},
        refused_case{"overlay_dir", minimal_args({"--overlay-dir", "/etc", "--overlay-dir", "etc"}),
                     "invalid value for --overlay-dir: etc\n"},
        refused_case{"overlay_dirs_before_injects",
                     minimal_args({"--inject", "/f=/x", "--inject", "/f=/y", "--overlay-dir", "/e", "--overlay-dir", "/e"}),
                     "invalid value for --overlay-dir: /e\n"},
        refused_case{"inject_path", minimal_args({"--inject", "/etc/hostname=/x", "--inject", "etc/hostname=/y"}),
                     "invalid value for --inject: etc/hostname=/y\n"},
        refused_case{"inject_of_an_overlay_dir_given_later", minimal_args({"--inject", "/d=/x", "--overlay-dir", "d"}),
                     "invalid value for --inject: /d=/x\n"}),
    case_name<refused_case>);

// Every name the guest init reads for itself, whichever way EXEC would
// take: on the kernel's line the init acts on it before EXEC, in the
// config file too late.
std::vector<refused_case> guest_init_name_cases()
{
    // Eleven names in two ways of handing over give 22 cases. A name the init reads for itself has
    // to be added to this list as well as to the launcher, or its refusal goes untested.
    std::vector<refused_case> cases;
    for (const char *name : {"KRUN_INIT", "KRUN_WORKDIR", "KRUN_INIT_PID1", "KRUN_CONFIG", "KRUN_HOME", "KRUN_TERM",
                             "KRUN_RLIMITS", "KRUN_DHCP", "KRUN_BLOCK_ROOT_DEVICE", "KRUN_BLOCK_ROOT_FSTYPE",
                             "KRUN_BLOCK_ROOT_OPTIONS"}) {
        // The value is a harmless "1" for each name, so the refusal can only rest on the name.
        const std::string entry = std::string(name) + "=1";
        for (const bool config_file : {false, true}) {
            static std::vector<std::string> names;  // the cases keep their names for the whole run
            names.push_back(std::string(name) + (config_file ? "_config_file" : "_kernel_line"));
            // The quote in a"b cannot go on the kernel's line and forces the config file, while
            // /bin/sh alone stays on the line.
            const std::vector<std::string> exec =
                config_file ? std::vector<std::string>{"/bin/sh", "a\"b"} : std::vector<std::string>{"/bin/sh"};
            // The acceptable A=1 stands first, so the launcher has to look past it and name the
            // second entry in its message.
            cases.push_back({names.back().c_str(), minimal_args({"--env", "A=1", "--env", entry}, exec),
                             "invalid value for --env: " + entry + "\n"});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(GuestInitNames, RefusedForTheGuest, testing::ValuesIn(guest_init_name_cases()),
                         case_name<refused_case>);

// The library lays the guest init at /init.krun: an overlay there takes
// its place, and the machine would end before EXEC with status 0.
INSTANTIATE_TEST_SUITE_P(
    GuestInitFile, RefusedForTheGuest,
    testing::Values(
        refused_case{"overlay_dir", minimal_args({"--overlay-dir", "/init.krun"}), "invalid value for --overlay-dir: /init.krun\n"},
        refused_case{"overlay_dir_unrooted", minimal_args({"--overlay-dir", "/d", "--overlay-dir", "init.krun"}),
                     "invalid value for --overlay-dir: init.krun\n"},
        refused_case{"overlay_dir_below", minimal_args({"--overlay-dir", "/init.krun/x"}),
                     "invalid value for --overlay-dir: /init.krun/x\n"},
        refused_case{"inject", minimal_args({"--inject", "/init.krun=" + host().empty}),
                     "invalid value for --inject: /init.krun=" + host().empty + "\n"},
        refused_case{"inject_below", minimal_args({"--inject", "init.krun/sh=" + host().empty}, {"/bin/sh", "a\"b"}),
                     "invalid value for --inject: init.krun/sh=" + host().empty + "\n"}),
    case_name<refused_case>);

// Names and paths beside the guest init's own are the supervisor's.
TEST(GuestInit, NeighbouringNamesAndPathsStart)
{
    // These names and paths come close to a reserved one without being it: KRUN_INITX is longer
    // than KRUN_INIT, KRUN_ is only the common prefix, /init.krunx only begins like the init's
    // file, and /etc/init.krun has its name in another directory. A check by prefix or by last
    // path component would wrongly refuse them.
    const launch_result result =
        run_launcher(minimal_args({"--env", "KRUN_INITX=1", "--env", "KRUN_=2", "--env", "HOSTNAME=box", "--overlay-dir", "/init.krunx", "--overlay-dir", "/etc", "--inject",
                                   "/etc/init.krun=" + host().empty, "--inject", "/init=" + host().empty}));
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.exit_status, 0);
    // The entries must arrive in the order given and unchanged. The argv list is empty because
    // EXEC itself travels as exec_path and only what follows it counts as an argument.
    EXPECT_NE(std::ranges::find(result.calls, "krun_set_exec(ctx_id=0, exec_path=\"/bin/sh\", argv=[], envp=[\"KRUN_INITX=1\", "
                                              "\"KRUN_=2\", \"HOSTNAME=box\"]) = 0"),
              result.calls.end());
}

TEST(GivenOnce, NeighbouringPathsAndTagsStart)
{
    // Tags are compared byte for byte, so dev/root is not the root's own /dev/root. For paths just
    // one leading slash is ignored: /a and //a are still two directories, and a path below an
    // overlay directory may be injected.
    const launch_result result = run_launcher(
        minimal_args({"--share", "a=" + host().data, "--share", "ab=" + host().data, "--share", "dev/root=" + host().data,
                      "--overlay-dir", "/a", "--overlay-dir", "/a/b", "--overlay-dir", "//a", "--inject", "/a/c=" + host().empty,
                      "--inject", "/a/b/c=" + host().empty}),
        with_env({"KRUN_RECORDER_LIBRARY_CHECKS=off"}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
}

// Refused one past a limit that depends on the launcher's architecture.
TEST(GuestLimits, SharesOnePastTheLimit)
{
    // The limit is asked of the launcher helper rather than written here, since it differs by
    // architecture. From 64 on, the option list itself would be full first, so the message tested
    // here could not appear.
    const size_t limit = launcher_guest_limits().max_shares;
    if (limit >= 64)
        GTEST_SKIP() << "no share limit below the list's capacity on this architecture";
    // With a limit of 10, the tags t0 to t10 make 11 shares and the line reads "11, at most 10".
    // The message gives the number asked for as well as the limit.
    launch_result result = run_launcher(minimal_args(shares(limit + 1)));
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "too many shares for the guest: " + std::to_string(limit + 1) + ", at most " +
                              std::to_string(limit) + "\n");
    EXPECT_EQ(result.calls, std::vector<std::string>{});

    // On x86_64 a network link takes one of the devices.
    const size_t beside_a_link = launcher_guest_limits().max_shares_beside_a_link;
    // The smaller limit has to appear in the message too, so this fails if the launcher lowers its
    // check for the link but still prints the general limit.
    result = run_launcher(minimal_args(shares(beside_a_link + 1) + std::vector<std::string>{"--net-sock", host().socket}));
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "too many shares for the guest: " + std::to_string(beside_a_link + 1) + ", at most " +
                              std::to_string(beside_a_link) + "\n");

    // Counted before the length of the line.
    result = run_launcher(minimal_args(shares(limit + 1), {"/bin/sh", std::string(3000, 'y')}));
    // An argument of 3000 bytes is past the kernel line's 2047 and would send EXEC to the config
    // file. That way out does not lift the share limit, so the refusal stays the same.
    EXPECT_EQ(result.err, "too many shares for the guest: " + std::to_string(limit + 1) + ", at most " +
                              std::to_string(limit) + "\n");
}

// The record's quoted text, from just behind its opening quote, unquoted.
std::string unquote_recorded(const std::string &line, size_t start)
{
    // The scan ends at the first quote that has no backslash before it. An escaped character is
    // consumed together with its backslash, so \" inside the data does not end the text early.
    std::string text;
    for (size_t i = start; i < line.size(); ++i) {
        if (line[i] == '"')
            return text;
        if (line[i] != '\\') {
            text += line[i];
            continue;
        }
        // Using at() makes a record that ends in a lone backslash throw and fail the test, rather
        // than read past the end.
        const char escape = line.at(++i);
        if (escape == 'x') {
            // In \x1f, i stands on the 'x', the two characters after it are read as hexadecimal
            // and give 31. Adding 2 leaves i on the 'f', and the loop's own step moves past it.
            text += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            text += escape == 'n' ? '\n' : escape == 't' ? '\t' : escape == 'r' ? '\r' : escape;
        }
    }
    // Reached only when the closing quote is missing. The failure is recorded without stopping the
    // test, and the caller still gets the text read so far.
    ADD_FAILURE() << "unterminated text in " << line;
    return text;
}

// The text ends just behind the quote that opens the data, so its length is also the offset at
// which the data begins. It is an array and not a pointer so that sizeof gives that length, plus
// one for the closing NUL.
constexpr char CONFIG_CALL_HEAD[] =
    "krun_fs_add_overlay_file(ctx_id=0, fs_tag=\"/dev/root\", path=\".krun_config.json\", data=\"";

// The bytes of the guest init's config file that the run placed, or "" when it placed none.
std::string placed_config(const launch_result &result)
{
    // The first matching record decides. A file placed with no content would also come back as "",
    // so callers that expect a file go on to parse the result, which fails on empty text.
    for (const std::string &call : result.calls)
        if (call.starts_with(CONFIG_CALL_HEAD))
            return unquote_recorded(call, sizeof CONFIG_CALL_HEAD - 1);
    return "";
}

bool handed_over_on_the_kernel_line(const launch_result &result)
{
    // It is enough that krun_set_exec was called, whatever it returned. When the config file is
    // used, this call must be missing altogether.
    return std::ranges::any_of(result.calls, [](const std::string &call) { return call.starts_with("krun_set_exec("); });
}

// Exactly the minimal calls, with the config file in place of the working
// directory and the program: the same calls before it, the start after it.
void expect_config_file_way(const launch_result &result, const std::string &config)
{
    // The first six of the minimal calls are kept, and the config file takes the seventh place. A
    // change in the number of setup calls before the working directory has to be followed here and
    // in RefusedPlacementIsReported, which counts on the same position.
    std::vector<std::string> expected = minimal_calls();
    expected.resize(6);
    // The length comes from the unquoted bytes, so the recorded data_len is checked against the
    // content itself. The mode 0100644 is a regular file, readable by all and writable by its
    // owner.
    expected.push_back(CONFIG_CALL_HEAD + std::string("...\", data_len=") + std::to_string(config.size()) +
                       ", mode=0100644, one_shot=true) = 0");
    expected.emplace_back("krun_start_enter(ctx_id=0) exits 0");
    std::vector<std::string> calls = result.calls;
    // The data is cut out of the seventh record so that a mismatch prints a short line and not
    // 100000 bytes. If the number of calls or the head differs, the records stay untouched and the
    // comparison below shows them in full.
    if (calls.size() == expected.size() && calls[6].starts_with(CONFIG_CALL_HEAD)) {
        // The search runs from the end because an argument could itself contain the text of this
        // marker. The real one is the last.
        const size_t tail = calls[6].rfind("\", data_len=");
        calls[6] = CONFIG_CALL_HEAD + std::string("...") + calls[6].substr(tail);
    }
    EXPECT_EQ(calls, expected);
}

// At each of the kernel line's limits EXEC still goes on it; one past, it
// goes in the config file, with every argument and entry.
struct boundary_case {
    // Both members are complete command lines for the same limit. They should differ in that one
    // respect, or the second run could take the config file for another reason.
    const char *name;
    std::vector<std::string> at_the_limit;
    std::vector<std::string> one_past;
};

void PrintTo(const boundary_case &c, std::ostream *out) { *out << c.name; }

class KernelLineBoundary : public testing::TestWithParam<boundary_case> {};

TEST_P(KernelLineBoundary, AtTheLimitOnTheLineOnePastInTheFile)
{
    // The first run must use the line and place no config file; checking both rules out a launcher
    // that does the two at once.
    const launch_result on_the_line = run_launcher(GetParam().at_the_limit);
    EXPECT_EQ(on_the_line.err, "");
    EXPECT_EQ(on_the_line.exit_status, 0);
    EXPECT_TRUE(handed_over_on_the_kernel_line(on_the_line));
    EXPECT_EQ(placed_config(on_the_line), "");

    const launch_result in_the_file = run_launcher(GetParam().one_past);
    EXPECT_EQ(in_the_file.err, "");
    EXPECT_EQ(in_the_file.exit_status, 0);
    EXPECT_FALSE(handed_over_on_the_kernel_line(in_the_file));
    const nlohmann::json config = nlohmann::json::parse(placed_config(in_the_file));
    const auto &args = GetParam().one_past;
    // The first "--" separates options from the command, as no option value in these cases is
    // "--". Everything behind it, EXEC included, must come back as Cmd, which shows that nothing
    // was cut off at the limit.
    const auto separator = std::ranges::find(args, "--");
    EXPECT_EQ(config["Cmd"], std::vector<std::string>(separator + 1, args.end()));
}

// 32 arguments after EXEC fit and 33 do not. In the names case 29 names given twice still count as
// 29, and HOME and TERM take no extra place, while 30 other names are one too many. The line may
// be 2047 bytes long but not 2048.
INSTANTIATE_TEST_SUITE_P(
    Limits, KernelLineBoundary,
    testing::Values(
        boundary_case{"arguments", minimal_args({}, std::vector<std::string>{"/bin/sh"} + guest_args(32)),
                      minimal_args({}, std::vector<std::string>{"/bin/sh"} + guest_args(33))},
        boundary_case{"names", minimal_args(env_names(29) + env_names(29) +
                                            std::vector<std::string>{"--env", "HOME=/h", "--env", "TERM=t"}),
                      minimal_args(env_names(30))},
        boundary_case{"line_length", line_of_length(2047), line_of_length(2048)}),
    case_name<boundary_case>);

// What else stays on the kernel line.
struct kernel_line_case {
    // No outcome is listed, since each of these must simply start by way of the kernel's line.
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const kernel_line_case &c, std::ostream *out) { *out << c.name; }

class OnTheKernelLine : public testing::TestWithParam<kernel_line_case> {};

TEST_P(OnTheKernelLine, StillStarts)
{
    const launch_result result = run_launcher(GetParam().args);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(handed_over_on_the_kernel_line(result));
    // An assertion and not an expectation, because back() on an empty list is undefined.
    ASSERT_FALSE(result.calls.empty());
    EXPECT_EQ(result.calls.back(), "krun_start_enter(ctx_id=0) exits 0");
}

// A space is fine inside an argument or an entry's value here, though not in EXEC or the working
// directory, which take the config file for it. The arguments "-" and "---" stay on the line, and
// only exactly "--" leaves it.
INSTANTIATE_TEST_SUITE_P(
    Limits, OnTheKernelLine,
    testing::Values(
        kernel_line_case{"shares_at_the_limit", minimal_args(shares(launcher_guest_limits().max_shares))},
        kernel_line_case{"shares_at_the_limit_beside_a_link",
                         minimal_args(shares(launcher_guest_limits().max_shares_beside_a_link) +
                                      std::vector<std::string>{"--net-sock", host().socket})},
        kernel_line_case{"every_byte_a_value_may_hold",
                         minimal_args({"--env", "V= !#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", "--workdir", "/w"},
                                      {"/bin/sh", " !#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", "", "-", "---", "$HOME"})},
        kernel_line_case{"inject_of_the_config_file", minimal_args({"--inject", "/.krun_config.json=" + host().empty})},
        // Names the guest kernel leaves to the init: none of its own parameters is upper case.
        kernel_line_case{"upper_case_digits_and_underscores",
                         minimal_args({"--env", "PANIC=0", "--env", "_X1=a", "--env", "HTTP_PROXY=x"})},
        kernel_line_case{"share_tag_of_36_bytes_of_utf8",
                         minimal_args({"--share", [] {
                                           std::string tag;
                                           // 18 times a character of two bytes makes 36 bytes, the
                                           // longest tag allowed. The limit counts bytes and not
                                           // characters; the 37 bytes refused above are its other
                                           // side.
                                           for (int i = 0; i < 18; ++i)
                                               tag += "\xc3\xa9";
                                           return tag;
                                       }() + "=" + host().data})}),
    case_name<kernel_line_case>);

// What the kernel line cannot carry goes to the guest init in its config
// file, exactly: the file parses back to EXEC with its arguments, one entry
// per name (the last given), and the working directory.
struct config_case {
    // Options and command are kept apart because the command serves twice: as input and as the Cmd
    // expected back.
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> command;
    // The entries as the file must hold them, not as they were given: repeated names are already
    // reduced to the last one.
    std::vector<std::string> env;
    // This is "/" where no --workdir is given, because the file always names a working directory.
    std::string workdir;
};

void PrintTo(const config_case &c, std::ostream *out) { *out << c.name; }

class InTheConfigFile : public testing::TestWithParam<config_case> {};

TEST_P(InTheConfigFile, ParsesBackExactly)
{
    const launch_result result = run_launcher(minimal_args(GetParam().options, GetParam().command));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_status, 0);
    // The same unquoted bytes are used for the recorded length and for the parse, so an error in
    // either shows.
    const std::string placed = placed_config(result);
    expect_config_file_way(result, placed);
    const nlohmann::json expected = {
        {"Cmd", GetParam().command}, {"Env", GetParam().env}, {"WorkingDir", GetParam().workdir}};
    // Comparing parsed values ignores the order of keys and the choice of escapes, which
    // ExactBytes pins instead. The order within Cmd and Env does count.
    EXPECT_EQ(nlohmann::json::parse(placed), expected) << placed;
}

const std::string EVERY_CONTROL_BYTE = [] {
    std::string bytes;
    // Starts at 1 because a NUL would end a process argument. That leaves 31 bytes, up to 0x1f.
    for (int byte = 1; byte < 0x20; ++byte)
        bytes += static_cast<char>(byte);
    return bytes;
}();

// Most cases hold one thing the kernel's line cannot carry, so each shows on its own that the file
// is chosen. In last_entry_of_a_name_wins an entry stands where its name was last given: A=1,
// HOME=/h, B, A=2, HOME=/i becomes B, A=2, HOME=/i. The large values stay at about 100000 bytes
// since Linux limits a single argument to 128 KiB with 4 KiB pages.
INSTANTIATE_TEST_SUITE_P(
    Values, InTheConfigFile,
    testing::Values(
        config_case{"quotes_and_backslashes", {}, {"/bin/sh", "-c", "printf \"%s\\n\" \"$x\""}, {}, "/"},
        config_case{"every_control_byte_and_delete", {}, {"/bin/sh", EVERY_CONTROL_BYTE, "\x7f"}, {}, "/"},
        config_case{"utf8", {"--env", "T=\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82"},
                    {"/bin/\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac"}, {"T=\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82"}, "/"},
        config_case{"separator_and_empty_args", {}, {"/bin/sh", "--", "", "init=/bin/sh", "{\"k\":[1]}"}, {}, "/"},
        config_case{"exec_with_space", {}, {"/bin/show args"}, {}, "/"},
        config_case{"env_the_kernel_line_cannot_carry",
                    {"--env", "Q=x\"y z", "--env", "a.b=c", "--env", "1A=v", "--env", "init=/bin/sh", "--env", "N=a\nb"},
                    {"/bin/sh"}, {"Q=x\"y z", "a.b=c", "1A=v", "init=/bin/sh", "N=a\nb"}, "/"},
        // The guest kernel would take these for its own parameters, and EXEC never see them.
        config_case{"env_the_kernel_would_take",
                    {"--env", "panic=0", "--env", "quiet=no", "--env", "mem=32M", "--env", "http_proxy=x", "--env", "A=1"},
                    {"/bin/sh"}, {"panic=0", "quiet=no", "mem=32M", "http_proxy=x", "A=1"}, "/"},
        config_case{"one_lower_case_letter", {"--env", "HTTp=x"}, {"/bin/sh"}, {"HTTp=x"}, "/"},
        config_case{"last_entry_of_a_name_wins",
                    {"--env", "A=1", "--env", "HOME=/h", "--env", "B=\"", "--env", "A=2", "--env", "HOME=/i"},
                    {"/bin/sh"}, {"B=\"", "A=2", "HOME=/i"}, "/"},
        config_case{"workdir_with_space", {"--workdir", "/a b"}, {"/bin/sh"}, {}, "/a b"},
        config_case{"workdir_utf8", {"--workdir", "/\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"}, {"/bin/sh"}, {},
                    "/\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
        config_case{"workdir_with_tab_and_quote", {"--workdir", "/t\tab", "--env", "X=1"}, {"/bin/sh"}, {"X=1"}, "/t\tab"},
        config_case{"thirty_names", env_names(30), {"/bin/sh"}, [] {
                        // The expected entries are the ones env_names(30) produces, without the
                        // "--env" words between them.
                        std::vector<std::string> entries;
                        for (int i = 0; i < 30; ++i)
                            entries.push_back("E" + std::to_string(i) + "=v");
                        return entries;
                    }(), "/"},
        config_case{"two_hundred_arguments", {}, std::vector<std::string>{"/bin/sh"} + guest_args(200), {}, "/"},
        config_case{"hundred_thousand_bytes", {"--env", "V=" + std::string(100000, 'v')},
                    {"/bin/sh", std::string(100000, 'a')}, {"V=" + std::string(100000, 'v')}, "/"}),
    case_name<config_case>);

// Written as the init reads it: keys in this order, no white space, '"' and
// '\' behind a backslash, bytes below 0x20 as \u00XX, UTF-8 as it is.
TEST(ConfigFile, ExactBytes)
{
    const launch_result result =
        run_launcher(minimal_args({"--env", "A=\"\\", "--workdir", "/q\"uote"}, {"/bin/sh", "a\nb\x1f", "\xc3\xa9"}));
    EXPECT_EQ(placed_config(result),
              "{\"Cmd\":[\"/bin/sh\",\"a\\u000ab\\u001f\",\"\xc3\xa9\"],\"Env\":[\"A=\\\"\\\\\"],\"WorkingDir\":\"/q\\\"uote\"}");
    EXPECT_EQ(result.exit_status, 0);
}

// A root that holds anything at the config file's name (the init would read
// it, and add its entries to EXEC's) takes the file's way for any line.
TEST(ConfigFile, RootThatHoldsItsOwn)
{
    const scratch_dir scratch;
    // The dangling link is the telling case: a check that follows links would find nothing there
    // and put EXEC on the kernel's line. What counts is that the name exists in the root.
    for (const char *kind : {"file", "directory", "dangling_link"}) {
        SCOPED_TRACE(kind);
        const std::string root = scratch.make_dir(kind);
        const std::string config = root + "/.krun_config.json";
        if (std::string_view(kind) == "file")
            scratch.file(std::string(kind) + "/.krun_config.json", "{\"Env\":[\"LEAK=1\"]}");
        else if (std::string_view(kind) == "directory")
            scratch.make_dir(std::string(kind) + "/.krun_config.json");
        else
            ASSERT_EQ(symlink("/nonexistent", config.c_str()), 0);
        // The command line is written out because the root is the one made here. Its EXEC, one
        // argument and one plain entry would all fit the kernel's line, so only the root's content
        // can cause the switch.
        const launch_result result = run_launcher({"--root", root, "--vsock-port", "1024", "--vsock-sock", host().vsock,
                                                   "--env", "A=1", "--", "/bin/sh", "x"});
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_FALSE(handed_over_on_the_kernel_line(result));
        // Env must be A=1 alone. If LEAK=1 showed up, the root's own file would have been merged
        // instead of replaced.
        const nlohmann::json expected = {{"Cmd", {"/bin/sh", "x"}}, {"Env", {"A=1"}}, {"WorkingDir", "/"}};
        EXPECT_EQ(nlohmann::json::parse(placed_config(result)), expected);
    }
}

// The config file is placed where the working directory and the program
// would have been set, after every host path check: a refusal names it.
TEST(ConfigFile, RefusedPlacementIsReported)
{
    // The quote brings on the config file, and the recorder is told to answer that one call with
    // -22. The launcher must then end with 125 and give both the call and the value in its line.
    const launch_result result =
        run_launcher(minimal_args({}, {"/bin/sh", "a\"b"}), with_env({"KRUN_RECORDER_FAIL=krun_fs_add_overlay_file=-22"}));
    EXPECT_EQ(result.exit_status, 125);
    EXPECT_EQ(result.err, "velnor-krun: krun_fs_add_overlay_file(config) failed: -22\n");
    // Six setup calls and the failed placement make seven, so no start follows it. This must hold
    // before the record at index 6 is read.
    ASSERT_EQ(result.calls.size(), 7U);
    EXPECT_TRUE(result.calls[6].starts_with(CONFIG_CALL_HEAD));
    EXPECT_TRUE(result.calls[6].ends_with(", mode=0100644, one_shot=true) = -22"));

    // A working directory missing from the root is refused before it, in this
    // way too, where the kernel resolves it inside the root (an emulator has
    // no openat2, and the launcher leaves it to the guest there).
    if (runner_prefix().empty()) {
        // The space in the directory's name means the config file would be used, so this also
        // covers the order of the two steps: six calls are recorded, and the placement would have
        // been the seventh.
        const launch_result missing = run_launcher(minimal_args({"--workdir", "/no such dir"}));
        EXPECT_EQ(missing.exit_status, 125);
        EXPECT_EQ(missing.err, "velnor-krun: --workdir /no such dir: No such file or directory\n");
        EXPECT_EQ(missing.calls.size(), 6U);
    }
}

}  // namespace

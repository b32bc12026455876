// SPDX-License-Identifier: Apache-2.0
// The command line as a supervisor writes it: every rejection with its one
// line and status 2, and what an accepted command line configures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher_process.h"

namespace {

// What an incomplete command line gets, compared byte for byte. The text of --help opens with a
// different usage line, which HelpAndVersion checks.
const std::string USAGE =
    "usage: velnor-krun --root DIR --vsock-port N --vsock-sock PATH [--share TAG=DIR]... "
    "[--env K=V]... -- EXEC [ARG]...\n";

// Numbers the values so that order and loss can be seen: ("--env", 2, "K=") gives --env K=0 --env
// K=1. A count of 65 therefore ends with the value numbered 64.
std::vector<std::string> repeated(const std::string &option, int count, const std::string &value_prefix)
{
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        args.push_back(option);
        args.push_back(value_prefix + std::to_string(i));
    }
    return args;
}

// Takes left by value and extends that copy, so REQUIRED stays unchanged however many cases build
// on it. A bare braced list cannot be an operand, which is why the cases spell out
// std::vector<std::string>{...} on the right.
std::vector<std::string> operator+(std::vector<std::string> left, const std::vector<std::string> &right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

struct rejection_case {
    // GoogleTest takes only letters, digits and underscores in the names of parameterized tests,
    // and no duplicates within one instantiation, so keep these plain and distinct.
    const char *name;
    std::vector<std::string> args;
    // The whole of stderr, its final newline included, not a part to be searched for.
    std::string message;
};

// GoogleTest finds this by its name when it prints a parameter; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const rejection_case &c, std::ostream *out) { *out << c.name; }

class Rejection : public testing::TestWithParam<rejection_case> {};

TEST_P(Rejection, WritesOneLineMakesNoCallAndExitsTwo)
{
    const launch_result result = run_launcher(GetParam().args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, GetParam().message);
    EXPECT_EQ(result.out, "");
    // The streamed text is evaluated only when the expectation fails, that is when calls has an
    // element, so front() is never used on an empty list.
    EXPECT_TRUE(result.calls.empty()) << result.calls.front();
}

// The three required options with their values, but no separator and no EXEC: alone it is still
// incomplete. Cases append the one thing they test, so whatever they add is scanned after these
// six words.
const std::vector<std::string> REQUIRED = {"--root", "/r", "--vsock-port", "5", "--vsock-sock", "/s"};

// In these cases the scan finds no fault, but something required is absent: the separator, an EXEC
// after it, or one of the three options. --root-ro takes no value, so as the last word it leads to
// the usage line and not to "missing value", and it does not stand in for --root.
INSTANTIATE_TEST_SUITE_P(
    Usage, Rejection,
    testing::Values(
        rejection_case{"no_arguments", {}, USAGE},
        rejection_case{"no_separator", REQUIRED, USAGE},
        rejection_case{"separator_last", REQUIRED + std::vector<std::string>{"--"}, USAGE},
        rejection_case{"no_root", {"--vsock-port", "5", "--vsock-sock", "/s", "--", "x"}, USAGE},
        rejection_case{"no_vsock_sock", {"--root", "/r", "--vsock-port", "5", "--", "x"}, USAGE},
        rejection_case{"no_vsock_port", {"--root", "/r", "--vsock-sock", "/s", "--", "x"}, USAGE},
        rejection_case{"root_ro_without_root", {"--root-ro", "--vsock-port", "5", "--vsock-sock", "/s", "--", "x"},
                       USAGE},
        rejection_case{"root_ro_last", REQUIRED + std::vector<std::string>{"--root-ro"}, USAGE},
        rejection_case{"only_separator", {"--"}, USAGE}),
    case_name<rejection_case>);

// The last word, when it is neither the separator nor --root-ro, is reported as lacking a value
// before its name is judged: "foo" alone is a missing value, while "foo bar" in the next suite is
// an unknown flag. The same order holds for a full list: after 64 entries a bare --env still gives
// "missing value".
INSTANTIATE_TEST_SUITE_P(
    MissingValue, Rejection,
    testing::Values(rejection_case{"root_last", {"--root"}, "missing value for --root\n"},
                    rejection_case{"cpus_last", REQUIRED + std::vector<std::string>{"--cpus"},
                                   "missing value for --cpus\n"},
                    rejection_case{"unknown_word_last", {"foo"}, "missing value for foo\n"},
                    rejection_case{"abbreviation_last", REQUIRED + std::vector<std::string>{"--vsock"},
                                   "missing value for --vsock\n"},
                    rejection_case{"sixty_fifth_env_last", repeated("--env", 64, "K=") + std::vector<std::string>{"--env"},
                                   "missing value for --env\n"}),
    case_name<rejection_case>);

// Names must match exactly: no abbreviation, no other case, no --name=value form. An option whose
// list already holds 64 entries is reported as unknown too, so the 65th --env gives "unknown flag
// --env". --share and --share-ro fill one list between them: 40 of one and 24 of the other make
// 64, and one more of either kind is refused under the name it was given by.
INSTANTIATE_TEST_SUITE_P(
    UnknownFlag, Rejection,
    testing::Values(
        rejection_case{"word", {"foo", "bar"}, "unknown flag foo\n"},
        rejection_case{"single_dash", {"-", "x"}, "unknown flag -\n"},
        rejection_case{"triple_dash", {"---", "x"}, "unknown flag ---\n"},
        rejection_case{"upper_case", {"--ROOT", "/r"}, "unknown flag --ROOT\n"},
        rejection_case{"name_equals_value", {"--root=/x", "y"}, "unknown flag --root=/x\n"},
        rejection_case{"abbreviation", {"--vsock", "5"}, "unknown flag --vsock\n"},
        rejection_case{"empty_word", {"", "x"}, "unknown flag \n"},
        rejection_case{"positional_before_separator", REQUIRED + std::vector<std::string>{"/bin/sh", "-c", "--", "x"},
                       "unknown flag /bin/sh\n"},
        rejection_case{"sixty_fifth_env", repeated("--env", 65, "K="), "unknown flag --env\n"},
        rejection_case{"sixty_fifth_overlay_dir", repeated("--overlay-dir", 65, "/d"),
                       "unknown flag --overlay-dir\n"},
        rejection_case{"sixty_fifth_inject", repeated("--inject", 65, "/f="), "unknown flag --inject\n"},
        rejection_case{"sixty_fifth_share", repeated("--share", 40, "t=") + repeated("--share-ro", 24, "u=") +
                                                 std::vector<std::string>{"--share", "v=/x"},
                       "unknown flag --share\n"},
        rejection_case{"sixty_fifth_share_ro", repeated("--share-ro", 40, "t=") + repeated("--share", 24, "u=") +
                                                   std::vector<std::string>{"--share-ro", "v=/x"},
                       "unknown flag --share-ro\n"}),
    case_name<rejection_case>);

// Numbers are strict: digits with at most one sign, within what the library
// receives unchanged. Anything else is refused at the option.
INSTANTIATE_TEST_SUITE_P(
    InvalidValue, Rejection,
    testing::Values(
        rejection_case{"port_negative", {"--vsock-port", "-1"}, "invalid value for --vsock-port: -1\n"},
        rejection_case{"port_above_int32", {"--vsock-port", "2147483648"},
                       "invalid value for --vsock-port: 2147483648\n"},
        rejection_case{"port_uint32_max", {"--vsock-port", "4294967295"},
                       "invalid value for --vsock-port: 4294967295\n"},
        rejection_case{"port_wraps_to_zero", {"--vsock-port", "4294967296"},
                       "invalid value for --vsock-port: 4294967296\n"},
        rejection_case{"port_twenty_nines", {"--vsock-port", "99999999999999999999"},
                       "invalid value for --vsock-port: 99999999999999999999\n"},
        rejection_case{"port_empty", {"--vsock-port", ""}, "invalid value for --vsock-port: \n"},
        rejection_case{"port_letters", {"--vsock-port", "abc"}, "invalid value for --vsock-port: abc\n"},
        rejection_case{"port_trailing_letters", {"--vsock-port", "12abc"}, "invalid value for --vsock-port: 12abc\n"},
        rejection_case{"port_leading_space", {"--vsock-port", " 12"}, "invalid value for --vsock-port:  12\n"},
        rejection_case{"port_sign_only", {"--vsock-port", "+"}, "invalid value for --vsock-port: +\n"},
        rejection_case{"port_two_signs", {"--vsock-port", "+-1"}, "invalid value for --vsock-port: +-1\n"},
        rejection_case{"cpus_above_255", {"--cpus", "256"}, "invalid value for --cpus: 256\n"},
        rejection_case{"cpus_258", {"--cpus", "258"}, "invalid value for --cpus: 258\n"},
        rejection_case{"cpus_negative", {"--cpus", "-1"}, "invalid value for --cpus: -1\n"},
        rejection_case{"cpus_fraction", {"--cpus", "1.5"}, "invalid value for --cpus: 1.5\n"},
        rejection_case{"mem_with_unit", {"--mem", "2G"}, "invalid value for --mem: 2G\n"},
        rejection_case{"mem_hex", {"--mem", "0x400"}, "invalid value for --mem: 0x400\n"},
        rejection_case{"mem_negative", {"--mem", "-5"}, "invalid value for --mem: -5\n"},
        rejection_case{"mem_above_uint32", {"--mem", "4294967296"}, "invalid value for --mem: 4294967296\n"},
        rejection_case{"mem_long_zero_run_then_overflow", {"--mem", "0000000000000000000004294967296"},
                       "invalid value for --mem: 0000000000000000000004294967296\n"},
        rejection_case{"log_level_upper_case", {"--log-level", "Error"}, "invalid value for --log-level: Error\n"},
        rejection_case{"log_level_number", {"--log-level", "1"}, "invalid value for --log-level: 1\n"},
        rejection_case{"log_level_empty", {"--log-level", ""}, "invalid value for --log-level: \n"},
        rejection_case{"log_level_longer", {"--log-level", "warning"}, "invalid value for --log-level: warning\n"},
        rejection_case{"log_level_prefix", {"--log-level", "err"}, "invalid value for --log-level: err\n"},
        rejection_case{"log_level_padded", {"--log-level", " error"}, "invalid value for --log-level:  error\n"},
        // A line separator to some readers: escaped, so that nobody reads a second line there.
        rejection_case{"line_separators_escaped",
                       {"--cpus", "1\xe2\x80\xa8velnor-krun: krun_create_ctx failed: -12\xe2\x80\xa9\xc2\x85"},
                       "invalid value for --cpus: 1\\xe2\\x80\\xa8velnor-krun: krun_create_ctx failed: "
                       "-12\\xe2\\x80\\xa9\\xc2\\x85\n"},
        // The C1 controls (U+009B is a terminal's CSI) and every byte of no
        // valid UTF-8 sequence escaped, so that nothing raw reaches a
        // terminal; the rest of UTF-8 as it is.
        rejection_case{"other_utf8_as_it_is", {"--cpus", "\xe2\x80\xa7\xe2\x80\xaa\xc3\xa9\xc2\xa0"},
                       "invalid value for --cpus: \xe2\x80\xa7\xe2\x80\xaa\xc3\xa9\xc2\xa0\n"},
        rejection_case{"c1_controls_escaped", {"--cpus", "\xc2\x9b" "2J\xc2\x84\xc2\x80\xc2\x9f"},
                       "invalid value for --cpus: \\xc2\\x9b2J\\xc2\\x84\\xc2\\x80\\xc2\\x9f\n"},
        rejection_case{"invalid_utf8_escaped", {"--cpus", "\xff\xe2\x80" "a\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80"},
                       "invalid value for --cpus: \\xff\\xe2\\x80a\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80\n"}),
    case_name<rejection_case>);

// The scan stops at the first fault; the usage test comes only after it.
INSTANTIATE_TEST_SUITE_P(
    Precedence, Rejection,
    testing::Values(
        rejection_case{"invalid_before_unknown", {"--cpus", "x", "--bogus", "v"}, "invalid value for --cpus: x\n"},
        rejection_case{"unknown_before_invalid", {"--bogus", "v", "--cpus", "x"}, "unknown flag --bogus\n"},
        rejection_case{"invalid_before_missing_value", {"--mem", "1k", "--root"}, "invalid value for --mem: 1k\n"},
        rejection_case{"unknown_before_missing_value", {"--bogus", "v", "--root"}, "unknown flag --bogus\n"},
        rejection_case{"later_port_invalid", REQUIRED + std::vector<std::string>{"--vsock-port", "-1", "--", "x"},
                       "invalid value for --vsock-port: -1\n"},
        rejection_case{"scan_fault_beats_usage", {"--vsock-port", "5", "--bogus", "v"}, "unknown flag --bogus\n"},
        rejection_case{"nothing_after_separator_is_examined", {"--", "--bogus"}, USAGE},
        rejection_case{"value_is_never_examined", {"--root", "--bogus", "--", "x"}, USAGE}),
    case_name<rejection_case>);

// Accepted command lines, checked by the calls they configure.
struct accepted_case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> changed_calls;  // each replaces the minimal call of the same name
};

void PrintTo(const accepted_case &c, std::ostream *out) { *out << c.name; }

// Builds the expected calls from the minimal ones, so that a case states only what differs. The
// order and number of calls stay as they were; a change can replace a call but not add or remove
// one.
std::vector<std::string> replace_calls(std::vector<std::string> calls, const std::vector<std::string> &changes)
{
    for (const auto &change : changes) {
        // The opening parenthesis belongs to the name: "krun_add_vsock(" does not match a call of
        // krun_add_vsock_port2, as "krun_add_vsock" would. Each change must therefore contain one;
        // without it the name comes out empty and matches every call.
        const std::string name = change.substr(0, change.find('(') + 1);
        bool found = false;
        for (auto &call : calls)
            if (call.rfind(name, 0) == 0) {
                call = change;
                found = true;
            }
        // A change that matches no call fails the test here and is shown, so a misspelt name is
        // not mistaken for a difference in what the launcher did.
        EXPECT_TRUE(found) << change;
    }
    return calls;
}

class Accepted : public testing::TestWithParam<accepted_case> {};

TEST_P(Accepted, ConfiguresTheMachineAsWritten)
{
    const launch_result result = run_launcher(GetParam().args);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_status, 0);
    // Compares the complete list, so an extra, absent or reordered call fails as well as a wrong
    // argument.
    EXPECT_EQ(result.calls, replace_calls(minimal_calls(), GetParam().changed_calls));
}

// A repeated --root or --vsock-port replaces the earlier value, while repeated --env entries are
// all kept in order, A=1 and A=2 alike. A value is taken as it stands, even "--", and so are the
// words after the separator. Ports may carry one sign and leading zeros: "+0007" is 7, and "-0"
// passes where "-1" is refused. The largest accepted numbers, 2147483647, 255 and 4294967295, are
// each one below a value that InvalidValue refuses.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Accepted,
    testing::Values(
        accepted_case{"defaults", minimal_args(), {}},
        accepted_case{"options_in_any_order",
                      {"--vsock-sock", host().vsock, "--vsock-port", "1024", "--root", host().root, "--", "/bin/sh"},
                      {}},
        accepted_case{"last_root_wins",
                      minimal_args({"--root", host().data}),
                      {set_root_call(host().data)}},
        accepted_case{"last_port_wins",
                      minimal_args({"--vsock-port", "7"}),
                      {"krun_add_vsock_port2(ctx_id=0, port=7, path=\"" + host().vsock + "\", listen=true) = 0"}},
        accepted_case{"workdir_takes_separator_as_value",
                      minimal_args({"--workdir", "--"}),
                      {"krun_set_workdir(ctx_id=0, workdir=\"--\") = 0"}},
        accepted_case{"exec_named_like_an_option",
                      minimal_args({}, {"--root", "--cpus", "-"}),
                      {"krun_set_exec(ctx_id=0, exec_path=\"--root\", argv=[\"--cpus\", \"-\"], envp=[]) = 0"}},
        accepted_case{"empty_exec",
                      minimal_args({}, {""}),
                      {"krun_set_exec(ctx_id=0, exec_path=\"\", argv=[], envp=[]) = 0"}},
        accepted_case{"port_zero",
                      minimal_args({"--vsock-port", "0"}),
                      {"krun_add_vsock_port2(ctx_id=0, port=0, path=\"" + host().vsock + "\", listen=true) = 0"}},
        accepted_case{"port_int32_max",
                      minimal_args({"--vsock-port", "2147483647"}),
                      {"krun_add_vsock_port2(ctx_id=0, port=2147483647, path=\"" + host().vsock + "\", listen=true) = 0"}},
        accepted_case{"port_signed_and_leading_zeros",
                      minimal_args({"--vsock-port", "+0007"}),
                      {"krun_add_vsock_port2(ctx_id=0, port=7, path=\"" + host().vsock + "\", listen=true) = 0"}},
        accepted_case{"port_minus_zero",
                      minimal_args({"--vsock-port", "-0"}),
                      {"krun_add_vsock_port2(ctx_id=0, port=0, path=\"" + host().vsock + "\", listen=true) = 0"}},
        accepted_case{"cpus_and_mem_bounds",
                      minimal_args({"--cpus", "255", "--mem", "4294967295"}),
                      {"krun_set_vm_config(ctx_id=0, num_vcpus=255, ram_mib=4294967295) = 0"}},
        accepted_case{"env_taken_unchanged",
                      minimal_args({"--env", "A=1", "--env", "_B2=x=y 'z'", "--env", "C=", "--env", "A=2"}),
                      {"krun_set_exec(ctx_id=0, exec_path=\"/bin/sh\", argv=[], envp=[\"A=1\", \"_B2=x=y 'z'\", "
                       "\"C=\", \"A=2\"]) = 0"}}),
    case_name<accepted_case>);

TEST(RootReadOnly, MayStandAnywhereAndBeRepeated)
{
    // The flag stands first, between two options and last before the separator. A scan that took a
    // value for it would swallow the next word and fail.
    const launch_result result =
        run_launcher({"--root-ro", "--root", host().root, "--root-ro", "--vsock-port", "1024", "--vsock-sock",
                      host().vsock, "--root-ro", "--", "/bin/sh"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> expected = minimal_calls();
    // The third call is replaced by position, not through replace_calls, which can only swap a
    // call for another of the same function.
    expected.at(2) = read_only_root_call(host().root);
    EXPECT_EQ(result.calls, expected);
}

// The accepted side of the limit whose 65th entry is refused in UnknownFlag.
TEST(ListLimits, SixtyFourEnvEntriesReachTheGuestInOrder)
{
    const launch_result result = run_launcher(minimal_args(repeated("--env", 64, "K=")));
    // Stops here on failure, with the launcher's own message, as at(7) below would throw on a
    // shorter list of calls.
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::string envp;
    for (int i = 0; i < 64; ++i)
        envp += (i == 0 ? "\"K=" : ", \"K=") + std::to_string(i) + "\"";
    EXPECT_EQ(result.calls.at(7), "krun_set_exec(ctx_id=0, exec_path=\"/bin/sh\", argv=[], envp=[" + envp + "]) = 0");
}

TEST(ListLimits, FortySharesAndTwentyFourReadOnlySharesFillOneList)
{
    // The list takes them all; the guest then refuses them, after the scan.
    std::vector<std::string> shares;
    // Tags s0 to s39 are writable shares and s40 to s63 read-only ones, so no tag occurs twice.
    for (int i = 0; i < 64; ++i)
        shares.insert(shares.end(), {i < 40 ? "--share" : "--share-ro", "s" + std::to_string(i) + "=/srv"});
    const launch_result result = run_launcher(minimal_args(shares));
    EXPECT_EQ(result.exit_status, 2);
    // The total of 64 shows that both kinds were counted together and that the scan accepted them
    // all. The maximum comes from launcher_guest_limits(), so this line follows a change of that
    // limit, provided it stays below 64.
    EXPECT_EQ(result.err, "too many shares for the guest: 64, at most " + std::to_string(launcher_guest_limits().max_shares) + "\n");
    EXPECT_EQ(result.calls, std::vector<std::string>{});
}

}  // namespace

namespace {

// --help and --version as the only argument write on stdout, the one time
// the launcher does; anywhere else they are what they always were.
TEST(HelpAndVersion, AsTheOnlyArgument)
{
    const launch_result help = run_launcher({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.calls, std::vector<std::string>{});
    EXPECT_TRUE(help.out.starts_with("usage: velnor-krun [OPTION]... -- EXEC [ARG]...\n")) << help.out;
    // The space after an option that takes a value keeps "--root " from being satisfied by
    // "--root-ro", and "--share " by "--share-ro". The numbers have spaces on both sides so that
    // digits inside a longer number do not count.
    for (const char *option : {"--root ", "--root-ro", "--vsock-port ", "--vsock-sock ", "--net-sock ", "--cpus ", "--mem ",
                               "--workdir ", "--share ", "--share-ro ", "--env ", "--overlay-dir ", "--inject ",
                               "--log-level ", "--status-fd ", " 2 ", " 125 ", " 137 "})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;

    const launch_result version = run_launcher({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    // The literals are joined at compile time, so VELNOR_KRUN_VERSION has to expand to a string
    // literal.
    EXPECT_EQ(version.out, "velnor-krun " VELNOR_KRUN_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

TEST(HelpAndVersion, AnyOtherUseIsAsBefore)
{
    EXPECT_EQ(run_launcher({"-h"}).err, "missing value for -h\n");
    // With a second word present, --help is an ordinary name that takes --version as its value,
    // and the name is unknown.
    EXPECT_EQ(run_launcher({"--help", "--version"}).err, "unknown flag --help\n");
    // Here --help stands where --env expects its value, so it is refused as a value and no help is
    // printed.
    const launch_result as_a_value = run_launcher(minimal_args({"--env", "--help"}));
    EXPECT_EQ(as_a_value.out, "");
    EXPECT_EQ(as_a_value.err, "invalid value for --env: --help\n");
    // After the separator the word is the program to run in the machine, so the launch goes ahead
    // and stdout stays empty.
    const launch_result as_exec = run_launcher(minimal_args({}, {"--version"}));
    EXPECT_EQ(as_exec.out, "");
    EXPECT_EQ(as_exec.exit_status, 0);
}

}  // namespace

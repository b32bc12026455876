// SPDX-License-Identifier: Apache-2.0
// Command lines whose program, arguments, working directory or environment
// the guest would not receive as written: refused with one line and status 2
// before any library call. Those at the limits still start.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher_process.h"

namespace {

std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string> &second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// "--env NAME0=v --env NAME1=v ..."
std::vector<std::string> env_names(int count, const std::string &prefix = "E")
{
    std::vector<std::string> words;
    for (int i = 0; i < count; ++i)
        words.insert(words.end(), {"--env", prefix + std::to_string(i) + "=v"});
    return words;
}

std::vector<std::string> shares(size_t count)
{
    std::vector<std::string> words;
    for (size_t i = 0; i < count; ++i)
        words.insert(words.end(), {"--share", "t" + std::to_string(i) + "=" + host().data});
    return words;
}

std::vector<std::string> guest_args(int count) { return std::vector<std::string>(static_cast<size_t>(count), "x"); }

// minimal_args() with one argument that makes the guest's line exactly length bytes long.
std::vector<std::string> line_of_length(size_t length)
{
    return minimal_args({}, {"/bin/sh", std::string(length - launcher_guest_limits().line_base, 'y')});
}

struct refused_case {
    const char *name;
    std::vector<std::string> args;
    std::string line;
};

void PrintTo(const refused_case &c, std::ostream *out) { *out << c.name; }

class RefusedForTheGuest : public testing::TestWithParam<refused_case> {};

TEST_P(RefusedForTheGuest, BeforeAnyLibraryCall)
{
    const launch_result result = run_launcher(GetParam().args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, GetParam().line);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.calls, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Env, RefusedForTheGuest,
    testing::Values(
        refused_case{"control_byte", minimal_args({"--env", "A=x\ny"}), "invalid value for --env: A=x\\x0ay\n"},
        refused_case{"tab", minimal_args({"--env", "A=\t"}), "invalid value for --env: A=\\x09\n"},
        refused_case{"delete", minimal_args({"--env", "A=\x7f"}), "invalid value for --env: A=\\x7f\n"},
        refused_case{"non_ascii", minimal_args({"--env", "A=\xc3\xa9"}), "invalid value for --env: A=\xc3\xa9\n"},
        refused_case{"double_quote", minimal_args({"--env", "Q=x\"y z"}), "invalid value for --env: Q=x\"y z\n"},
        refused_case{"name_with_dot", minimal_args({"--env", "a.b=c"}), "invalid value for --env: a.b=c\n"},
        refused_case{"name_with_leading_digit", minimal_args({"--env", "1A=c"}), "invalid value for --env: 1A=c\n"},
        refused_case{"no_equals", minimal_args({"--env", "NOEQ"}), "invalid value for --env: NOEQ\n"},
        refused_case{"empty_name", minimal_args({"--env", "=x"}), "invalid value for --env: =x\n"},
        refused_case{"empty_entry", minimal_args({"--env", ""}), "invalid value for --env: \n"},
        refused_case{"kernel_init", minimal_args({"--env", "init=/bin/sh"}), "invalid value for --env: init=/bin/sh\n"},
        refused_case{"krun_init", minimal_args({"--env", "KRUN_INIT=/bin/true"}),
                     "invalid value for --env: KRUN_INIT=/bin/true\n"},
        refused_case{"krun_workdir", minimal_args({"--env", "KRUN_WORKDIR=/tmp"}),
                     "invalid value for --env: KRUN_WORKDIR=/tmp\n"},
        refused_case{"thirty_names", minimal_args(env_names(30)), "too many --env entries for the guest: 30, at most 29\n"},
        refused_case{"thirty_names_beside_home_and_term",
                     minimal_args(env_names(30) + std::vector<std::string>{"--env", "HOME=/h", "--env", "TERM=t"}),
                     "too many --env entries for the guest: 30, at most 29\n"}),
    case_name<refused_case>);

INSTANTIATE_TEST_SUITE_P(
    Program, RefusedForTheGuest,
    testing::Values(
        refused_case{"workdir_with_space", minimal_args({"--workdir", "/tmp/a b"}), "invalid value for --workdir: /tmp/a b\n"},
        refused_case{"workdir_with_quote", minimal_args({"--workdir", "/\""}), "invalid value for --workdir: /\"\n"},
        refused_case{"workdir_with_control_byte", minimal_args({"--workdir", "/\x1b"}),
                     "invalid value for --workdir: /\\x1b\n"},
        refused_case{"workdir_delete", minimal_args({"--workdir", "/\x7f"}), "invalid value for --workdir: /\\x7f\n"},
        refused_case{"workdir_non_ascii", minimal_args({"--workdir", "/\xc3\xa9"}), "invalid value for --workdir: /\xc3\xa9\n"},
        refused_case{"exec_with_space", minimal_args({}, {"/bin/show args"}), "invalid value for EXEC: /bin/show args\n"},
        refused_case{"exec_with_control_byte", minimal_args({}, {"/bin/sh\t"}), "invalid value for EXEC: /bin/sh\\x09\n"},
        refused_case{"exec_delete", minimal_args({}, {"/bin/\x7f"}), "invalid value for EXEC: /bin/\\x7f\n"},
        refused_case{"exec_with_quote", minimal_args({}, {"/bin/\"sh"}), "invalid value for EXEC: /bin/\"sh\n"},
        refused_case{"exec_non_ascii", minimal_args({}, {"/bin/\xc3\xa9"}), "invalid value for EXEC: /bin/\xc3\xa9\n"},
        refused_case{"arg_separator", minimal_args({}, {"/bin/sh", "a", "--", "b"}), "invalid value for ARG: --\n"},
        refused_case{"arg_with_quote", minimal_args({}, {"/bin/sh", "q\"u'te"}), "invalid value for ARG: q\"u'te\n"},
        refused_case{"arg_with_newline", minimal_args({}, {"/bin/sh", "a\nb"}), "invalid value for ARG: a\\x0ab\n"},
        refused_case{"arg_delete", minimal_args({}, {"/bin/sh", "\x7f"}), "invalid value for ARG: \\x7f\n"},
        refused_case{"arg_non_ascii", minimal_args({}, {"/bin/sh", "\xff"}), "invalid value for ARG: \xff\n"},
        refused_case{"thirty_three_args", minimal_args({}, std::vector<std::string>{"/bin/sh"} + guest_args(33)),
                     "too many arguments for the guest: 33, at most 32\n"}),
    case_name<refused_case>);

INSTANTIATE_TEST_SUITE_P(
    Order, RefusedForTheGuest,
    testing::Values(
        refused_case{"env_where_it_stands", minimal_args({"--env", "a.b=c", "--cpus", "x"}), "invalid value for --env: a.b=c\n"},
        refused_case{"number_where_it_stands", minimal_args({"--cpus", "x", "--env", "a.b=c"}), "invalid value for --cpus: x\n"},
        refused_case{"workdir_before_exec", minimal_args({"--workdir", "a b"}, {"a b"}), "invalid value for --workdir: a b\n"},
        refused_case{"exec_before_args", minimal_args({}, {"a b", "--"}), "invalid value for EXEC: a b\n"},
        refused_case{"first_bad_arg", minimal_args({}, {"/bin/sh", "ok", "\"", "--"}), "invalid value for ARG: \"\n"},
        refused_case{"args_before_their_count", minimal_args({}, std::vector<std::string>{"/bin/sh"} + guest_args(40) +
                                                                     std::vector<std::string>{"--"}),
                     "invalid value for ARG: --\n"},
        refused_case{"arg_count_before_env_count", minimal_args(env_names(30), std::vector<std::string>{"/bin/sh"} + guest_args(33)),
                     "too many arguments for the guest: 33, at most 32\n"},
        refused_case{"scan_before_the_guest", {"--env", "a.b=c"}, "invalid value for --env: a.b=c\n"},
        refused_case{"usage_before_the_guest", {"--root", "/", "--", "a b"},
                     "usage: velnor-krun --root DIR --vsock-port N --vsock-sock PATH [--share TAG=DIR]... "
                     "[--env K=V]... -- EXEC [ARG]...\n"}),
    case_name<refused_case>);

// Refused one past a limit that depends on the launcher's architecture.
TEST(GuestLimits, SharesOnePastTheLimit)
{
    const size_t limit = launcher_guest_limits().max_shares;
    if (limit >= 64)
        GTEST_SKIP() << "no share limit below the list's capacity on this architecture";
    launch_result result = run_launcher(minimal_args(shares(limit + 1)));
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "too many shares for the guest: " + std::to_string(limit + 1) + ", at most " +
                              std::to_string(limit) + "\n");
    EXPECT_EQ(result.calls, std::vector<std::string>{});

    // On x86_64 a network link takes one of the devices.
    const size_t beside_a_link = launcher_guest_limits().max_shares_beside_a_link;
    result = run_launcher(minimal_args(shares(beside_a_link + 1) + std::vector<std::string>{"--net-sock", host().socket}));
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "too many shares for the guest: " + std::to_string(beside_a_link + 1) + ", at most " +
                              std::to_string(beside_a_link) + "\n");

    // Counted before the length of the line.
    result = run_launcher(minimal_args(shares(limit + 1), {"/bin/sh", std::string(3000, 'y')}));
    EXPECT_EQ(result.err, "too many shares for the guest: " + std::to_string(limit + 1) + ", at most " +
                              std::to_string(limit) + "\n");
}

TEST(GuestLimits, LineOnePastTheLimit)
{
    const launch_result result = run_launcher(line_of_length(2048));
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "guest command line too long: 2048 bytes, at most 2047\n");
    EXPECT_EQ(result.calls, std::vector<std::string>{});
}

// Each limit reached exactly, and the machine still configured.
struct at_limit_case {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const at_limit_case &c, std::ostream *out) { *out << c.name; }

class AtTheGuestsLimit : public testing::TestWithParam<at_limit_case> {};

TEST_P(AtTheGuestsLimit, StillStarts)
{
    const launch_result result = run_launcher(GetParam().args);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
    ASSERT_FALSE(result.calls.empty());
    EXPECT_EQ(result.calls.back(), "krun_start_enter(ctx_id=0) exits 0");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, AtTheGuestsLimit,
    testing::Values(
        at_limit_case{"thirty_two_args", minimal_args({}, std::vector<std::string>{"/bin/sh"} + guest_args(32))},
        at_limit_case{"twenty_nine_names_home_term_and_repeats",
                      minimal_args(env_names(29) + env_names(29) +
                                   std::vector<std::string>{"--env", "HOME=/h", "--env", "TERM=t"})},
        at_limit_case{"line_of_2047_bytes", line_of_length(2047)},
        at_limit_case{"shares_at_the_limit", minimal_args(shares(launcher_guest_limits().max_shares))},
        at_limit_case{"shares_at_the_limit_beside_a_link",
                      minimal_args(shares(launcher_guest_limits().max_shares_beside_a_link) +
                                   std::vector<std::string>{"--net-sock", host().socket})},
        at_limit_case{"every_byte_a_value_may_hold",
                      minimal_args({"--env", "V= !#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", "--workdir", "/w"},
                                   {"/bin/sh", " !#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", "", "-", "---", "$HOME"})}),
    case_name<at_limit_case>);

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// An independent witness: ltrace, which the project did not write, watches
// the launcher's calls into libkrun. It must see the calls that the stand-in
// recorded, with the same arguments, in the same order.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher_process.h"

namespace {

// Splits "a, [b, c], "d, e"" at the commas that stand outside quotes and brackets.
std::vector<std::string> split_arguments(const std::string &text)
{
    // Parts keep their quotes and brackets, because the callers use them to tell a character, an
    // array and a string apart.
    std::vector<std::string> parts;
    std::string current;
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Inside quotes, commas and brackets are plain text, so this check has to come before the
        // ones below.
        if (quote != 0) {
            current += c;
            // A backslash takes the next character along with it, so an escaped quote does not end
            // the quoted text.
            if (c == '\\' && i + 1 < text.size())
                current += text[++i];
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        if (c == '[')
            ++depth;
        if (c == ']')
            --depth;
        // The spaces after a comma are dropped, so "1, 2" and "1,2" split alike.
        if (c == ',' && depth == 0) {
            parts.push_back(current);
            current.clear();
            while (i + 1 < text.size() && text[i + 1] == ' ')
                ++i;
            continue;
        }
        current += c;
    }
    // Empty text yields no parts, so a call without arguments is rebuilt as "name()".
    if (!current.empty())
        parts.push_back(current);
    return parts;
}

// ltrace shows a byte as a character: 'v', '\002', '\0'.
int character_value(const std::string &text)
{
    // Drops the surrounding quotes; an escape still has its backslash here.
    const std::string inner = text.substr(1, text.size() - 2);
    if (inner.size() == 1)
        return static_cast<unsigned char>(inner[0]);
    if (inner == "\\n")
        return '\n';
    if (inner == "\\t")
        return '\t';
    // What remains is read as an octal escape: '\002' leaves "002" and gives 2. A non-octal escape
    // makes stoi throw, which fails the test.
    return static_cast<int>(std::stoi(inner.substr(1), nullptr, 8));
}

// Brings one argument as ltrace prints it into the notation of the records, so that the two can be
// compared as text.
std::string canonical_ltrace_value(std::string value)
{
    if (value.size() >= 3 && value.front() == '\'')
        return std::to_string(character_value(value));
    // This must precede the general array case, which would also match. Cutting four characters
    // removes "[ " and " ]", so "[ '\002', 'v' ]" becomes "02:76".
    if (value.rfind("[ '", 0) == 0) {  // a byte array: the MAC
        std::string bytes;
        for (const std::string &element : split_arguments(value.substr(2, value.size() - 4))) {
            char hex[4];
            snprintf(hex, sizeof hex, "%02x", character_value(element));
            bytes += (bytes.empty() ? "" : ":") + std::string(hex);
        }
        return bytes;
    }
    // Removes only the padding inside the brackets: "[ 1, 2 ]" becomes "[1, 2]".
    if (value.rfind("[ ", 0) == 0)
        return "[" + value.substr(2, value.size() - 4) + "]";
    if (value == "[]" || value == "[ ]")
        return "[]";
    return value;
}

std::string canonical_record_value(const std::string &value)
{
    // ltrace's side shows a flag as a number, so the words are turned into 1 and 0.
    if (value == "true")
        return "1";
    if (value == "false")
        return "0";
    return value;
}

// The library the launcher loads at run time, where ltrace sets its breakpoints.
constexpr char IN_LIBKRUN[] = "@libkrun.so.1";

// "name(v, v, ...) = r" from one ltrace line "name@libkrun.so.1(...) = r".
std::string canonical_ltrace_call(const std::string &line)
{
    const size_t at = line.find(IN_LIBKRUN);
    const size_t open = line.find('(', at);
    const size_t no_return = line.find(" <no return ...>");
    const size_t close = no_return != std::string::npos ? no_return : line.rfind(')');
    std::string call = line.substr(0, at) + "(";
    const std::vector<std::string> arguments = split_arguments(line.substr(open + 1, close - open - 1));
    for (size_t i = 0; i < arguments.size(); ++i)
        call += (i == 0 ? "" : ", ") + canonical_ltrace_value(arguments[i]);
    call += ")";
    if (no_return == std::string::npos) {
        const size_t equals = line.rfind(" = ");
        call += " = " + line.substr(equals + 3);
    }
    return call;
}

std::string canonical_record_call(const std::string &line)
{
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    std::string call = line.substr(0, open + 1);
    const std::vector<std::string> arguments = split_arguments(line.substr(open + 1, close - open - 1));
    bool first = true;
    for (const std::string &argument : arguments) {
        // The stand-in's own note of what a held descriptor holds, no argument.
        if (argument.rfind("held=", 0) == 0)
            continue;
        call += (first ? "" : ", ") + canonical_record_value(argument.substr(argument.find('=') + 1));
        first = false;
    }
    call += ")";
    const std::string rest = line.substr(close + 1);
    if (rest.rfind(" = ", 0) == 0)  // a start call that exits or blocks has no result
        call += rest;
    return call;
}

std::vector<std::string> ltrace_calls(const std::string &path)
{
    std::vector<std::string> calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("krun_", 0) == 0 && line.find(IN_LIBKRUN) != std::string::npos) {
            calls.push_back(canonical_ltrace_call(line));
        } else if (line.find("<... krun_") != std::string::npos && line.find(" resumed> ") != std::string::npos &&
                   !calls.empty()) {
            // A signal (the stand-in's own child ending) came inside the
            // call: ltrace shows its result on a line of its own.
            const size_t equals = line.rfind(" = ");
            if (equals != std::string::npos)
                calls.back() += " = " + line.substr(equals + 3);
        }
    }
    return calls;
}

// One launcher run: its label, its command line and the environment settings handed to with_env.
struct witness_case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// witness_case.
void PrintTo(const witness_case &c, std::ostream *out) { *out << c.name; }

class Witness : public testing::TestWithParam<witness_case> {};

TEST_P(Witness, LtraceSeesTheRecordedCalls)
{
    const scratch_dir scratch;
    scratch.file("motd", "hello, guest\n");
    const std::string trace = scratch.path() + "/ltrace";
    launch_setup setup = with_env(GetParam().env);
    setup.working_dir = scratch.path();
    // Only the library's entry points, which the launcher calls through the
    // pointers it looked up: breakpoints on them, none on its other calls.
    setup.wrapper = {"ltrace", "-o", trace, "-A", "16", "-s", "256", "-F", LTRACE_CONFIG, "-e", "-*",
                     "-x", std::string("krun_*") + IN_LIBKRUN};
    const launch_result result = run_launcher(GetParam().args, setup);
    ASSERT_FALSE(result.calls.empty()) << result.err;

    std::vector<std::string> recorded;
    for (const std::string &call : result.calls)
        recorded.push_back(canonical_record_call(call));
    const std::vector<std::string> witnessed = ltrace_calls(trace);
    EXPECT_EQ(witnessed, recorded);
}

// The last two cases pass KRUN_RECORDER_ settings, so that calls with unusual outcomes are
// compared as well.
INSTANTIATE_TEST_SUITE_P(
    TypicalCommandLines, Witness,
    testing::Values(
        witness_case{"typical",
                     minimal_args({"--share", "data=" + host().data, "--net-sock", host().socket, "--env", "A=1", "--env",
                                   "TERM=dumb", "--cpus", "4", "--mem", "512", "--workdir", "/w", "--log-level", "warn"},
                                  {"/bin/sh", "-c", "echo hi"}),
                     {}},
        witness_case{"read_only_root_with_overlays",
                     {"--root-ro", "--root", host().root, "--vsock-port", "2", "--vsock-sock", "/v", "--overlay-dir", "/opt",
                      "--inject", "/etc/motd=motd", "--share-ro", "x=/", "--", "/init"},
                     {}},
        witness_case{"refused_call",
                     minimal_args({"--share", "a=/", "--share", "b=/tmp"}),
                     {"KRUN_RECORDER_FAIL=krun_add_virtiofs3#2=-22"}},
        witness_case{"start_returns", minimal_args(), {"KRUN_RECORDER_START=return:-1"}}),
    case_name<witness_case>);

}  // namespace

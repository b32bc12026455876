// SPDX-License-Identifier: Apache-2.0
#include "help.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "failure.h"
#include "launch_options.h"
#include "write_whole.h"

#ifndef VELNOR_KRUN_VERSION
#error "the build names the version"
#endif

namespace {

// The help output is this head, one line per row of OPTION_TABLE and then HELP_TAIL, gathered in a
// help_text so that a single write_whole call sends it.
constexpr std::string_view HELP_HEAD =
    "usage: velnor-krun [OPTION]... -- EXEC [ARG]...\n"
    "Boots one libkrun virtual machine and runs EXEC in it.\n"
    "\n";

// Its first line is aligned by hand with HELP_COLUMN: 17 characters of names and 5 spaces make 22.
// A change of the column has to be repeated here.
constexpr std::string_view HELP_TAIL =
    "  --help, --version     this text, or the version, each as the only argument\n"
    "\n"
    "Exit status: the machine's once it has started; before that\n"
    "  2    the command line is malformed, or the guest would not receive it\n"
    "  125  libkrun.so.1 cannot be loaded or refused a call, a host path or file is\n"
    "       unusable, or no memory\n"
    "  137  the parent ended while the launcher armed its parent-death guard\n"
    "See velnor-krun(1).\n";

// Where each option's help starts, counted from the option's name.
constexpr size_t HELP_COLUMN = 22;

// The help text, one line for each option of the table, in one block.
struct help_text {
    // Left uninitialised: only the first length bytes are ever written out.
    std::array<char, 4096> bytes;
    size_t length = 0;

    // Text past the array's end is dropped without a sign, so a growing option table may need a
    // larger array.
    void append(std::string_view text)
    {
        for (const char byte : text)
            if (length < bytes.size())
                bytes[length++] = byte;
    }
};

// Joined from adjacent literals, so the build has to define the version as a quoted string.
constexpr std::string_view VERSION_TEXT = "velnor-krun " VELNOR_KRUN_VERSION "\n";

}  // namespace

bool asks_for_help_or_version(int argc, char *const argv[])
{
    // The program's name and one word; this also guarantees that argv[1] exists before it is read.
    if (argc != 2)
        return false;
    const std::string_view word = argv[1];
    return word == "--help" || word == "--version";
}

int write_help_or_version(const char *word)
{
    // Every word other than --version gets the help text, so asks_for_help_or_version has to
    // accept the word first.
    if (std::string_view(word) == "--version")
        return write_whole(1, VERSION_TEXT.data(), VERSION_TEXT.size()) ? 0 : EXIT_LAUNCH_FAILURE;
    help_text help;
    help.append(HELP_HEAD);
    for (const option_row &row : OPTION_TABLE) {
        help.append("  ");
        help.append(row.name);
        // Counts from the name, without the two-space indent: a name of 6 and a value name of 3
        // give 6 + 1 + 3 = 10, so 12 spaces follow. At 22 or more none would.
        size_t width = row.name.size();
        if (!row.value_name.empty()) {
            help.append(" ");
            help.append(row.value_name);
            width += 1 + row.value_name.size();
        }
        for (; width < HELP_COLUMN; ++width)
            help.append(" ");
        help.append(row.help);
        help.append("\n");
    }
    help.append(HELP_TAIL);
    return write_whole(1, help.bytes.data(), help.length) ? 0 : EXIT_LAUNCH_FAILURE;
}

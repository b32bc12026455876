// SPDX-License-Identifier: Apache-2.0
// --help and --version, each as the only argument: the one time the
// launcher writes to stdout. Anywhere else the words are what they always
// were (an option with no value, or a word that is no option).
#pragma once

// Whether argv asks for the help text or the version alone.
bool asks_for_help_or_version(int argc, char *const argv[]);

// Writes the help text or "velnor-krun VERSION" on stdout; gives the
// status: 0, or EXIT_LAUNCH_FAILURE when stdout cannot take it.
int write_help_or_version(const char *word);

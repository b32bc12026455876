// SPDX-License-Identifier: Apache-2.0
#include "help.h"

#include <string_view>

#include "failure.h"
#include "write_whole.h"

#ifndef VELNOR_KRUN_VERSION
#error "the build names the version"
#endif

namespace {

constexpr std::string_view HELP_TEXT =
    "usage: velnor-krun [OPTION]... -- EXEC [ARG]...\n"
    "Boots one libkrun virtual machine and runs EXEC in it.\n"
    "\n"
    "  --root DIR            host directory that becomes the guest's root (required)\n"
    "  --root-ro             attach the root read-only\n"
    "  --vsock-port N        guest vsock port, 0 to 2147483647 (required)\n"
    "  --vsock-sock PATH     host unix socket paired with the port (required)\n"
    "  --net-sock PATH       host unix stream socket for the guest's network link\n"
    "  --cpus N              virtual CPUs, 0 to 255 (default 2)\n"
    "  --mem N               guest memory in MiB (default 1024)\n"
    "  --workdir DIR         working directory of EXEC in the guest (default /)\n"
    "  --share TAG=DIR       share a host directory read-write (up to 64 with --share-ro)\n"
    "  --share-ro TAG=DIR    share a host directory read-only\n"
    "  --env K=V             environment entry of EXEC (up to 64)\n"
    "  --overlay-dir PATH    empty directory laid over the guest's root (up to 64)\n"
    "  --inject PATH=FILE    host file laid over the guest's root (up to 64)\n"
    "  --log-level LEVEL     the library's messages: off, error, warn, info, debug, trace\n"
    "  --status-fd N         report how the run ends, as JSON lines, on descriptor N\n"
    "  --help, --version     this text, or the version, each as the only argument\n"
    "\n"
    "Exit status: the machine's once it has started; before that\n"
    "  2    the command line is malformed, or the guest would not receive it\n"
    "  125  the library refused a call, a host path or file is unusable, or no memory\n"
    "  137  the parent ended while the launcher armed its parent-death guard\n"
    "  127  libkrun.so.1 cannot be loaded (the loader's own line)\n"
    "See velnor-krun(1).\n";

constexpr std::string_view VERSION_TEXT = "velnor-krun " VELNOR_KRUN_VERSION "\n";

}  // namespace

bool asks_for_help_or_version(int argc, char *const argv[])
{
    if (argc != 2)
        return false;
    const std::string_view word = argv[1];
    return word == "--help" || word == "--version";
}

int write_help_or_version(const char *word)
{
    const std::string_view text = std::string_view(word) == "--help" ? HELP_TEXT : VERSION_TEXT;
    return write_whole(1, text.data(), text.size()) ? 0 : EXIT_LAUNCH_FAILURE;
}

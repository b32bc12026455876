// SPDX-License-Identifier: Apache-2.0
// Runs the real velnor-krun binary as a supervisor would, against the
// recording stand-in, and collects everything it left behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "../standin/library_refusals.h"

struct launch_result {
    std::string out;
    std::string err;
    int exit_status = -1;  // -1 when a signal ended the process
    int signal = 0;
    pid_t pid = -1;
    std::string record_header;
    std::vector<std::string> runs;                // the record's run lines, "run N pid P"
    std::vector<std::string> calls;               // one recorded call per entry
    std::map<std::string, std::string> at_start;  // what the machine would inherit
};

struct launch_setup {
    std::vector<std::string> env;  // NAME=VALUE added to (or replacing) the defaults
    std::vector<std::string> unset_env;  // NAMEs taken out of the defaults
    int stdin_fd = -1;             // /dev/null when -1
    std::vector<int> inherited_fds;
    std::vector<int> closed_fds;   // standard descriptors the launcher starts without
    bool nonblocking_stderr = false;  // the launcher's stderr pipe, as an event loop's would be
    std::string working_dir;
    std::vector<std::string> wrapper;  // a command that runs the launcher: strace, prlimit, ...
    // Leave the socket a started machine binds at --vsock-sock; by default it
    // is removed once the launcher has ended, as a careful supervisor does.
    bool keep_vsock_socket = false;
};

// A temporary directory, removed with its contents.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name, const std::string &contents) const;
    std::string make_dir(const std::string &name) const;

private:
    std::string path_;
};

// A launcher that has been started and not yet waited for.
struct running_launcher {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string record_path;
    std::string vsock_socket;  // to remove once it has ended; "" to keep it
};

running_launcher start_launcher(const std::vector<std::string> &args, const launch_setup &setup,
                                const std::string &record_path);
launch_result finish_launcher(running_launcher &launcher);

launch_result run_launcher(const std::vector<std::string> &args, const launch_setup &setup = {});

// The same with a pipe as the first inherited descriptor (3 where nothing
// else is inherited), for --status-fd: status is what the launcher wrote on
// it, read to its end.
launch_result run_with_status_fd(const std::vector<std::string> &args, launch_setup setup, std::string &status);

// Binds a unix stream socket at path and closes it: the socket file stays.
void make_socket_file(const std::string &path);

// Host paths that the launcher checks before it hands them on, made once for
// the test process: a guest root, a directory to share and a bound socket.
struct host_fixture {
    std::string root;    // --root
    std::string data;    // a directory for --share
    std::string socket;  // a unix socket for --net-sock
    std::string vsock;   // --vsock-sock of minimal_args(), in this test's own directory
    std::string empty;   // an empty regular file, for --inject
};
const host_fixture &host();

// The guest's limits for the launcher under test, by the architecture it is
// built for: what its real guests were measured to take.
struct guest_limits {
    size_t max_shares;       // without a network link
    size_t max_shares_beside_a_link;
    size_t line_base;        // command-line bytes of minimal_args() with one empty ARG
};
const guest_limits &launcher_guest_limits();

// The command line used by most cases: every required option and an EXEC.
std::vector<std::string> minimal_args(std::vector<std::string> extra = {},
                                      std::vector<std::string> exec = {"/bin/sh"});

// The library's path to a directory the launcher holds at descriptor fd,
// with the directory the stand-in finds it holds: the root of most runs is
// held at 3, the first share at 4.
std::string held_path_arguments(const std::string &argument, const std::string &dir, int fd);
std::string set_root_call(const std::string &root, int fd = 3);
std::string share_call(const std::string &tag, const std::string &dir, int fd, bool read_only);
// A read-only root, a share under the root's tag.
std::string read_only_root_call(const std::string &root, int fd = 3);

// The calls that minimal_args configures, before any extra option changes them.
std::vector<std::string> minimal_calls();

// The minimal calls up to and including the root, then the calls given: the
// record of a run that ends in the overlays.
std::vector<std::string> calls_through_root(const std::vector<std::string> &overlay_calls = {});

// The rows of the real library's refusals that a launcher command line meets.
std::vector<library_refusal> refusals_with_an_example();

// A row's example options, with HOSTFILE and TAKEN replaced by the paths given.
std::vector<std::string> refusal_example(const library_refusal &row, const std::string &host_file,
                                         const std::string &taken);

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string &path);

// Waits up to 30 s until the file holds text (a launcher's record reaching
// its start call, say); false when it never did.
bool wait_for_text(const std::string &path, const std::string &text);

std::string from_environment_or(const char *name, const char *fallback);
std::string launcher_path();
std::string standin_dir();
std::vector<std::string> runner_prefix();

// Names a parameterised case after its own name field.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case> &test)
{
    return test.param.name;
}

inline launch_setup with_env(std::vector<std::string> env)
{
    launch_setup setup;
    setup.env = std::move(env);
    return setup;
}

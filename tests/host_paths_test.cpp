// SPDX-License-Identifier: Apache-2.0
// Host paths the guest would never get: a root or share that is no
// directory, a network socket that is no socket, a vsock socket that the
// machine could not bind, a working directory the root does not hold, a
// root or share whose last component is a link that anyone who may write
// its directory could have planted. Each ends the run with its line and
// status 125 where its call would have been made, and no call follows.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher_process.h"

namespace {

// A scratch host tree: a guest root with a working directory, a link inside
// it that leaves the root, a regular file, a socket, and links to them.
struct host_tree {
    // Must stay the first member: the initializers below call it, and members are initialized in
    // declaration order. It is also destroyed last, after the strings built from it.
    scratch_dir scratch;
    std::string root = scratch.make_dir("root");
    std::string file = scratch.file("file", "x");
    // Only a path at this point; the constructor creates the socket itself. The path below it is
    // never created, so that the cases have something that is certainly absent.
    std::string socket = scratch.path() + "/sock";
    std::string missing = scratch.path() + "/missing";
    // Roots the guest init cannot mount on when they are read-only.
    std::string bare = scratch.make_dir("bare");
    // A root with dev and sys as directories but proc as a regular file, so that the check of a
    // read-only root can fail on proc alone, and with "Not a directory" rather than "No such file
    // or directory".
    std::string proc_file = scratch.make_dir("proc-file");

    // Runs after the member initializers, so root, bare and proc-file already exist here and only
    // their contents and the links are added.
    host_tree()
    {
        scratch.make_dir("proc-file/dev");
        scratch.file("proc-file/proc", "");
        scratch.make_dir("proc-file/sys");
        scratch.make_dir("root/srv/data");
        // With these three in place the root passes the mount point check under --root-ro. The
        // Workdir case read_only_root_missing needs that to get as far as its working directory.
        for (const char *name : {"dev", "proc", "sys"})
            scratch.make_dir(std::string("root/") + name);
        scratch.file("root/etc-file", "x");
        // Used both bare, where it must be refused as a link, and with a trailing slash or a
        // further component, where the kernel follows it and the run starts.
        std::filesystem::create_directory_symlink(root, scratch.path() + "/root-link");
        // The target is never created, so a check that followed the link would report "No such
        // file or directory". The cases expect the link error instead, which tells the two apart.
        std::filesystem::create_symlink(missing, scratch.path() + "/dangling");
        std::filesystem::create_directory_symlink("/", scratch.path() + "/host-root");
        // The target is absolute and names a directory made under root above. Resolved from the
        // guest root it is root/srv/data; resolved from the host's "/" it would be an unrelated
        // path.
        std::filesystem::create_symlink("/srv/data", root + "/inside-link");
        // Absolute: the guest resolves it in its own root, where it is missing.
        std::filesystem::create_directory_symlink(scratch.path(), root + "/outside-link");
        // The network socket cases need a real socket file here, given directly or through
        // sock-link. For --vsock-sock the same file is an obstacle, because that path must not
        // exist yet.
        make_socket_file(socket);
        std::filesystem::create_symlink(socket, scratch.path() + "/sock-link");
    }
};

// One run of the launcher and what it must leave behind. The paths are functions of the tree
// because the cases are built when the tests are registered, while each test makes its own tree
// only when it runs.
struct host_path_case {
    const char *name;
    // The command line, given the tree.
    std::function<std::vector<std::string>(const host_tree &)> args;
    // The line on stderr, given the tree; "" for a run that starts.
    std::function<std::string(const host_tree &)> line;
    // Compared only when a refusal is expected. Cases that start pass 0, which nothing reads.
    size_t calls_made;  // recorded calls before the check that failed
    // Set on refusals only. A run that is expected to start does so whether the launcher resolves
    // the path or leaves it to the guest, so those cases also run under an emulator.
    bool resolved_in_root = false;  // a refusal that needs the kernel's openat2()
    // A call the record must hold, given the tree; "" for none.
    std::function<std::string(const host_tree &)> recorded = [](const host_tree &) { return std::string(); };
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as the raw bytes of the object.
void PrintTo(const host_path_case &c, std::ostream *out) { *out << c.name; }

// Has no state of its own. All the suites below instantiate it, and their prefixes keep equal case
// names apart: "missing" occurs in Root, Shares and Workdir.
class HostPaths : public testing::TestWithParam<host_path_case> {};

// The required options, with the root given, then extra, then EXEC.
std::vector<std::string> args_with_root(const host_tree &tree, const std::string &root, std::vector<std::string> extra = {})
{
    // The vsock socket path lies in the tree's own scratch directory and does not exist yet, so by
    // default the vsock check passes and each test gets a path of its own.
    std::vector<std::string> args = {"--root", root, "--vsock-port", "1", "--vsock-sock", tree.scratch.path() + "/v.sock"};
    // extra follows the defaults on purpose: a case may give --vsock-sock a second time, and the
    // expected lines name that later value. It must also come before "--", after which the
    // launcher's options end.
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--", "/bin/sh"});
    return args;
}

// For cases about anything but the root: the tree's own root passes its check, so a refusal comes
// from what extra adds.
std::vector<std::string> args_with(const host_tree &tree, std::vector<std::string> extra)
{
    return args_with_root(tree, tree.root, std::move(extra));
}

TEST_P(HostPaths, AreCheckedWhereTheirCallIsMade)
{
    // Skipping comes before the tree is built, so nothing is created for a case that cannot run. A
    // non-empty runner prefix means that the launcher runs under an emulator.
    if (GetParam().resolved_in_root && !runner_prefix().empty())
        GTEST_SKIP() << "the emulator has no openat2(): the launcher leaves the working directory to the guest";
    // The same tree supplies the arguments, the expected line and the expected call, and it has to
    // outlive the run, since its files are what the launcher checks.
    const host_tree tree;
    const launch_result result = run_launcher(GetParam().args(tree));
    const std::string line = GetParam().line(tree);
    // Compares the whole of stderr, not a part of it: a refusal must print its single line and
    // nothing else, and a run that starts must print nothing.
    EXPECT_EQ(result.err, line);
    EXPECT_EQ(result.out, "");
    // Finds the call anywhere in the record, by its full text. This shows that a path reached the
    // library exactly as given, which a successful start alone would not.
    if (const std::string call = GetParam().recorded(tree); !call.empty()) {
        EXPECT_NE(std::ranges::find(result.calls, call), result.calls.end()) << call;
    }
    if (line.empty()) {
        EXPECT_EQ(result.exit_status, 0);
        // Has to be an assertion that ends the test, because calling back() on an empty vector is
        // undefined.
        ASSERT_FALSE(result.calls.empty());
        EXPECT_EQ(result.calls.back(), "krun_start_enter(ctx_id=0) exits 0");
    } else {
        EXPECT_EQ(result.exit_status, 125);
        // An exact count covers both directions: a smaller number means that the check came before
        // calls it should follow, a larger one that the launcher went on past the failure.
        EXPECT_EQ(result.calls.size(), GetParam().calls_made);
    }
}

// Expects path as the launcher prints it, so a case with control characters passes the escaped
// form. An empty path leaves the space before the colon: "--root : No such file or directory".
std::string refused(const std::string &option, const std::string &path, const std::string &reason)
{
    return "velnor-krun: " + option + " " + path + ": " + reason + "\n";
}

// These four are the system's texts for ENOENT, ENOTDIR, ENOTSOCK and ELOOP, compared literally,
// so the tests depend on untranslated error messages.
const char *const MISSING = "No such file or directory";
const char *const NOT_A_DIRECTORY = "Not a directory";
const char *const NOT_A_SOCKET = "Socket operation on non-socket";
// No link in the tree forms a loop. Linux also gives this error when a path is opened without
// following links and its last component is one.
const char *const LINK = "Too many levels of symbolic links";

// Calls before the check: the context and its size; then the root; then
// the overlay directory of the cases that have one; then vsock's two.
constexpr size_t BEFORE_ROOT = 2;
// The two calls above plus the one that sets the root. The --net-sock refusals use it too, as none
// of them has a share; a case with an overlay directory or an earlier share that succeeds adds
// one.
constexpr size_t BEFORE_SHARE = 3;
// 3 calls up to the root and 2 for vsock make 5. It holds only for cases without shares, overlays
// or a network socket, each of which would shift the count.
constexpr size_t BEFORE_VSOCK_PORT = 5;
// One more than above, as the vsock port has been added by then: the working directory is checked
// after every other path. --root-ro does not change the number.
constexpr size_t BEFORE_WORKDIR = 6;

// An empty expected line makes the test body take the branch for a run that starts, with status 0
// and krun_start_enter as the last call.
const auto STARTS = [](const host_tree &) { return std::string(); };

// 108 bytes, one more than a unix socket address holds.
std::string socket_path_of_length(const host_tree &tree, size_t length)
{
    // Pads one file name to the exact length: with a scratch path of 20 bytes, head has 21 and 87
    // letters follow to make 108. length must not be below the size of head, since the subtraction
    // is unsigned and would wrap.
    const std::string head = tree.scratch.path() + "/";
    return head + std::string(length - head.size(), 's');
}

INSTANTIATE_TEST_SUITE_P(
    Root, HostPaths,
    testing::Values(
        host_path_case{"missing", [](const host_tree &h) { return args_with_root(h, h.missing); },
                       [](const host_tree &h) { return refused("--root", h.missing, MISSING); }, BEFORE_ROOT},
        // Nothing inside a root that is not there decides how EXEC is handed over.
        host_path_case{"missing_with_an_inject_of_the_config_file",
                       [](const host_tree &h) { return args_with_root(h, h.missing, {"--inject", "/.krun_config.json=" + h.file}); },
                       [](const host_tree &h) { return refused("--root", h.missing, MISSING); }, BEFORE_ROOT},
        host_path_case{"empty", [](const host_tree &h) { return args_with_root(h, ""); },
                       [](const host_tree &) { return refused("--root", "", MISSING); }, BEFORE_ROOT},
        host_path_case{"regular_file", [](const host_tree &h) { return args_with_root(h, h.file); },
                       [](const host_tree &h) { return refused("--root", h.file, NOT_A_DIRECTORY); }, BEFORE_ROOT},
        host_path_case{"read_only_missing", [](const host_tree &h) { return args_with_root(h, h.missing, {"--root-ro"}); },
                       [](const host_tree &h) { return refused("--root", h.missing, MISSING); }, BEFORE_ROOT},
        // The library opens the last component without following it: a
        // link planted there must fail, dangling or not, and never reach it resolved.
        host_path_case{"dangling_link", [](const host_tree &h) { return args_with_root(h, h.scratch.path() + "/dangling"); },
                       [](const host_tree &h) { return refused("--root", h.scratch.path() + "/dangling", LINK); },
                       BEFORE_ROOT},
        host_path_case{"escaped_as_echoed", [](const host_tree &h) { return args_with_root(h, h.missing + "\n"); },
                       [](const host_tree &h) { return refused("--root", h.missing + "\\x0a", MISSING); }, BEFORE_ROOT},
        host_path_case{"link_to_a_directory", [](const host_tree &h) { return args_with_root(h, h.scratch.path() + "/root-link"); },
                       [](const host_tree &h) { return refused("--root", h.scratch.path() + "/root-link", LINK); },
                       BEFORE_ROOT},
        host_path_case{"read_only_link_to_a_directory",
                       [](const host_tree &h) { return args_with_root(h, h.scratch.path() + "/root-link", {"--root-ro"}); },
                       [](const host_tree &h) { return refused("--root", h.scratch.path() + "/root-link", LINK); },
                       BEFORE_ROOT},
        host_path_case{"link_to_the_host_root", [](const host_tree &h) { return args_with_root(h, h.scratch.path() + "/host-root"); },
                       [](const host_tree &h) { return refused("--root", h.scratch.path() + "/host-root", LINK); },
                       BEFORE_ROOT},
        // A link inside the path is the supervisor's own, as any directory it names.
        host_path_case{"link_before_the_last_component",
                       [](const host_tree &h) { return args_with_root(h, h.scratch.path() + "/root-link/srv"); }, STARTS, 0,
                       false,
                       [](const host_tree &h) {
                           return set_root_call(h.root + "/srv");
                       }},
        host_path_case{"link_with_a_trailing_slash_as_given",
                       [](const host_tree &h) { return args_with_root(h, h.scratch.path() + "/root-link/"); }, STARTS, 0,
                       false,
                       [](const host_tree &h) {
                           return set_root_call(h.root);
                       }}),
    case_name<host_path_case>);

// The guest init creates dev, proc and sys where they are missing, which a
// read-only root refuses: it then ends before EXEC with status 0.
INSTANTIATE_TEST_SUITE_P(
    ReadOnlyRoot, HostPaths,
    testing::Values(
        host_path_case{"without_its_mount_points", [](const host_tree &h) { return args_with_root(h, h.bare, {"--root-ro"}); },
                       [](const host_tree &h) { return refused("--root-ro", h.bare + "/dev", MISSING); }, BEFORE_ROOT, true},
        host_path_case{"given_with_a_trailing_slash", [](const host_tree &h) { return args_with_root(h, h.bare + "/", {"--root-ro"}); },
                       [](const host_tree &h) { return refused("--root-ro", h.bare + "/dev", MISSING); }, BEFORE_ROOT, true},
        host_path_case{"proc_a_file", [](const host_tree &h) { return args_with_root(h, h.proc_file, {"--root-ro"}); },
                       [](const host_tree &h) { return refused("--root-ro", h.proc_file + "/proc", NOT_A_DIRECTORY); },
                       BEFORE_ROOT, true},
        host_path_case{"proc_overlaid",
                       [](const host_tree &h) { return args_with_root(h, h.proc_file, {"--root-ro", "--overlay-dir", "proc"}); },
                       STARTS, 0},
        host_path_case{"the_rest_overlaid",
                       [](const host_tree &h) {
                           // Overlays stand on both sides of --root-ro, so the order of the
                           // options must not matter. With sys and dev covered, proc is the one
                           // left to report. The count stays at 2 despite two overlays, because
                           // this check precedes the root and overlay calls.
                           return args_with_root(h, h.bare, {"--overlay-dir", "/sys", "--root-ro", "--overlay-dir", "/dev"});
                       },
                       [](const host_tree &h) { return refused("--root-ro", h.bare + "/proc", MISSING); }, BEFORE_ROOT, true},
        host_path_case{"all_three_overlaid",
                       [](const host_tree &h) {
                           // The same bare root that is refused above starts once each of the
                           // three names is covered by an overlay, since nothing has to be created
                           // in the read-only root any more.
                           return args_with_root(h, h.bare, {"--root-ro", "--overlay-dir", "/dev", "--overlay-dir", "/proc",
                                                             "--overlay-dir", "/sys"});
                       },
                       STARTS, 0},
        // Writable, the init makes them itself.
        host_path_case{"writable_without_them", [](const host_tree &h) { return args_with_root(h, h.bare); }, STARTS, 0}),
    case_name<host_path_case>);

INSTANTIATE_TEST_SUITE_P(
    Shares, HostPaths,
    testing::Values(
        host_path_case{"missing", [](const host_tree &h) { return args_with(h, {"--share", "a=" + h.missing}); },
                       [](const host_tree &h) { return refused("--share", h.missing, MISSING); }, BEFORE_SHARE},
        host_path_case{"regular_file", [](const host_tree &h) { return args_with(h, {"--share", "a=" + h.file}); },
                       [](const host_tree &h) { return refused("--share", h.file, NOT_A_DIRECTORY); }, BEFORE_SHARE},
        host_path_case{"read_only_missing", [](const host_tree &h) { return args_with(h, {"--share-ro", "a=" + h.missing}); },
                       [](const host_tree &h) { return refused("--share-ro", h.missing, MISSING); }, BEFORE_SHARE},
        host_path_case{"empty_host_dir", [](const host_tree &h) { return args_with(h, {"--share", "a="}); },
                       [](const host_tree &) { return refused("--share", "", MISSING); }, BEFORE_SHARE},
        host_path_case{"second_share_after_the_first",
                       [](const host_tree &h) { return args_with(h, {"--share", "a=/", "--share-ro", "b=" + h.file}); },
                       [](const host_tree &h) { return refused("--share-ro", h.file, NOT_A_DIRECTORY); }, BEFORE_SHARE + 1},
        host_path_case{"after_the_overlays",
                       [](const host_tree &h) { return args_with(h, {"--share", "a=" + h.missing, "--overlay-dir", "/o"}); },
                       [](const host_tree &h) { return refused("--share", h.missing, MISSING); }, BEFORE_SHARE + 1},
        host_path_case{"link_to_a_directory",
                       [](const host_tree &h) { return args_with(h, {"--share", "a=" + h.scratch.path() + "/host-root"}); },
                       [](const host_tree &h) { return refused("--share", h.scratch.path() + "/host-root", LINK); },
                       BEFORE_SHARE},
        host_path_case{"dangling_link", [](const host_tree &h) { return args_with(h, {"--share-ro", "a=" + h.scratch.path() + "/dangling"}); },
                       [](const host_tree &h) { return refused("--share-ro", h.scratch.path() + "/dangling", LINK); },
                       BEFORE_SHARE},
        host_path_case{"link_with_a_trailing_slash_as_given",
                       [](const host_tree &h) { return args_with(h, {"--share-ro", "a=" + h.scratch.path() + "/root-link/"}); },
                       STARTS, 0, false,
                       [](const host_tree &h) {
                           return share_call("a", h.root, 4, true);
                       }}),
    case_name<host_path_case>);

// The two kinds of socket have opposite needs. --net-sock must name an existing socket, and a link
// to one is followed. --vsock-sock must name nothing, not even a dangling link, in a directory
// that exists. Lengths of 107 and 108 bytes lie on either side of the limit; the 108-byte
// --net-sock path does not exist either, so "File name too long" shows that length is checked
// before existence.
INSTANTIATE_TEST_SUITE_P(
    Sockets, HostPaths,
    testing::Values(
        host_path_case{"net_missing", [](const host_tree &h) { return args_with(h, {"--net-sock", h.missing}); },
                       [](const host_tree &h) { return refused("--net-sock", h.missing, MISSING); }, BEFORE_SHARE},
        host_path_case{"net_regular_file", [](const host_tree &h) { return args_with(h, {"--net-sock", h.file}); },
                       [](const host_tree &h) { return refused("--net-sock", h.file, NOT_A_SOCKET); }, BEFORE_SHARE},
        host_path_case{"net_directory", [](const host_tree &h) { return args_with(h, {"--net-sock", h.root}); },
                       [](const host_tree &h) { return refused("--net-sock", h.root, NOT_A_SOCKET); }, BEFORE_SHARE},
        host_path_case{"net_empty", [](const host_tree &h) { return args_with(h, {"--net-sock", ""}); },
                       [](const host_tree &) { return refused("--net-sock", "", MISSING); }, BEFORE_SHARE},
        host_path_case{"net_socket", [](const host_tree &h) { return args_with(h, {"--net-sock", h.socket}); }, STARTS, 0},
        host_path_case{"net_link_to_a_socket",
                       [](const host_tree &h) { return args_with(h, {"--net-sock", h.scratch.path() + "/sock-link"}); },
                       STARTS, 0},
        host_path_case{"vsock_in_a_missing_directory",
                       [](const host_tree &h) { return args_with(h, {"--vsock-sock", h.missing + "/v.sock"}); },
                       [](const host_tree &h) { return refused("--vsock-sock", h.missing + "/v.sock", MISSING); },
                       BEFORE_VSOCK_PORT},
        host_path_case{"vsock_under_a_file",
                       [](const host_tree &h) { return args_with(h, {"--vsock-sock", h.file + "/v.sock"}); },
                       [](const host_tree &h) { return refused("--vsock-sock", h.file + "/v.sock", NOT_A_DIRECTORY); },
                       BEFORE_VSOCK_PORT},
        host_path_case{"vsock_relative", [](const host_tree &h) { return args_with(h, {"--vsock-sock", "v.sock"}); },
                       STARTS, 0},
        host_path_case{"vsock_empty", [](const host_tree &h) { return args_with(h, {"--vsock-sock", ""}); },
                       [](const host_tree &) { return refused("--vsock-sock", "", MISSING); }, BEFORE_VSOCK_PORT},
        host_path_case{"vsock_longer_than_a_socket_address",
                       [](const host_tree &h) { return args_with(h, {"--vsock-sock", socket_path_of_length(h, 108)}); },
                       [](const host_tree &h) { return refused("--vsock-sock", socket_path_of_length(h, 108), "File name too long"); },
                       BEFORE_VSOCK_PORT},
        host_path_case{"vsock_as_long_as_a_socket_address",
                       [](const host_tree &h) { return args_with(h, {"--vsock-sock", socket_path_of_length(h, 107)}); },
                       STARTS, 0},
        host_path_case{"net_longer_than_a_socket_address",
                       [](const host_tree &h) { return args_with(h, {"--net-sock", socket_path_of_length(h, 108)}); },
                       [](const host_tree &h) { return refused("--net-sock", socket_path_of_length(h, 108), "File name too long"); },
                       BEFORE_SHARE},
        // The socket an earlier machine left, or anything else: never removed.
        host_path_case{"vsock_path_taken_by_a_file", [](const host_tree &h) { return args_with(h, {"--vsock-sock", h.file}); },
                       [](const host_tree &h) { return refused("--vsock-sock", h.file, "File exists"); }, BEFORE_VSOCK_PORT},
        host_path_case{"vsock_path_taken_by_a_socket", [](const host_tree &h) { return args_with(h, {"--vsock-sock", h.socket}); },
                       [](const host_tree &h) { return refused("--vsock-sock", h.socket, "File exists"); }, BEFORE_VSOCK_PORT},
        host_path_case{"vsock_path_taken_by_a_dangling_link",
                       [](const host_tree &h) { return args_with(h, {"--vsock-sock", h.scratch.path() + "/dangling"}); },
                       [](const host_tree &h) { return refused("--vsock-sock", h.scratch.path() + "/dangling", "File exists"); },
                       BEFORE_VSOCK_PORT},
        host_path_case{"vsock_in_the_top_directory",
                       [](const host_tree &h) { return args_with(h, {"--vsock-sock", "/v.sock"}); }, STARTS, 0}),
    case_name<host_path_case>);

// Messages repeat the guest path as given, not its place on the host. /outside-link/root tells
// host from guest resolution: on the host it leads to the tree's real root directory, while inside
// the root the link's target is missing. /opt/x and /proc/self do not exist in the tree but start,
// because an overlay or one of the guest's own mounts will cover them.
INSTANTIATE_TEST_SUITE_P(
    Workdir, HostPaths,
    testing::Values(
        host_path_case{"missing", [](const host_tree &h) { return args_with(h, {"--workdir", "/nonexistent"}); },
                       [](const host_tree &) { return refused("--workdir", "/nonexistent", MISSING); }, BEFORE_WORKDIR, true},
        host_path_case{"a_file", [](const host_tree &h) { return args_with(h, {"--workdir", "/etc-file"}); },
                       [](const host_tree &) { return refused("--workdir", "/etc-file", NOT_A_DIRECTORY); }, BEFORE_WORKDIR, true},
        host_path_case{"link_leaving_the_root",
                       [](const host_tree &h) { return args_with(h, {"--workdir", "/outside-link/root"}); },
                       [](const host_tree &) { return refused("--workdir", "/outside-link/root", MISSING); },
                       BEFORE_WORKDIR, true},
        host_path_case{"read_only_root_missing",
                       [](const host_tree &h) { return args_with(h, {"--root-ro", "--workdir", "/nonexistent"}); },
                       [](const host_tree &) { return refused("--workdir", "/nonexistent", MISSING); }, BEFORE_WORKDIR, true},
        host_path_case{"existing", [](const host_tree &h) { return args_with(h, {"--workdir", "/srv/data"}); }, STARTS, 0},
        host_path_case{"relative", [](const host_tree &h) { return args_with(h, {"--workdir", "srv"}); }, STARTS, 0},
        host_path_case{"link_resolved_inside_the_root",
                       [](const host_tree &h) { return args_with(h, {"--workdir", "/inside-link"}); }, STARTS, 0},
        host_path_case{"dot_dot_stops_at_the_root",
                       [](const host_tree &h) { return args_with(h, {"--workdir", "/../../srv/./data"}); }, STARTS, 0},
        host_path_case{"under_an_overlay_directory",
                       [](const host_tree &h) { return args_with(h, {"--overlay-dir", "/opt", "--workdir", "//opt/./x"}); },
                       STARTS, 0},
        host_path_case{"under_the_guest_inits_mounts",
                       [](const host_tree &h) { return args_with(h, {"--workdir", "/proc/self"}); }, STARTS, 0},
        // In the guest ".." may climb out of one of its own mounts.
        host_path_case{"dot_dot_anywhere_is_left_to_the_guest",
                       [](const host_tree &h) { return args_with(h, {"--workdir", "/srv/../proc/self"}); }, STARTS, 0},
        host_path_case{"dot_dot_at_the_end_is_left_to_the_guest",
                       [](const host_tree &h) { return args_with(h, {"--workdir", "/nonexistent/.."}); }, STARTS, 0}),
    case_name<host_path_case>);

// Separate from the cases above because it changes permissions between building the tree and
// starting the launcher, and may need to run it as another user.
TEST(HostPaths, DirectoryWithoutSearchPermission)
{
    // Root searches every directory: as root, the launcher runs as nobody.
    const host_tree tree;
    // The root inside is really created, so the missing search permission on its parent is the
    // only thing that can stop the launcher.
    const std::string locked = tree.scratch.make_dir("locked");
    tree.scratch.make_dir("locked/root");
    launch_setup setup;
    // Permission bits do not hold root back, so without the wrapper both refusals below would fail
    // to appear. Any other user runs the launcher directly, with the default setup.
    if (geteuid() == 0) {
        // User 65534 must be able to pass through the scratch directory and to create the record
        // files and the vsock socket in it.
        ASSERT_EQ(chmod(tree.scratch.path().c_str(), 0777), 0);
        // The trial run without arguments should end in status 2. Any other status means that the
        // launcher could not be run under this user, so the test is skipped instead of failing for
        // a reason unrelated to paths.
        setup.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        if (run_launcher({}, setup).exit_status != 2)
            GTEST_SKIP() << "nobody cannot run the launcher where this checkout lies";
    }
    // Comes after locked/root has been made, since a user other than root could no longer create
    // anything inside.
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    // The record is placed in the scratch directory, where the launcher can write it even after
    // switching user.
    running_launcher launcher = start_launcher(args_with_root(tree, locked + "/root"), setup, tree.scratch.path() + "/record");
    const launch_result result = finish_launcher(launcher);
    // Restored only once the launcher has finished, because it must meet the locked directory, and
    // before the checks, so that the tree can be removed afterwards whatever they find.
    chmod(locked.c_str(), 0700);
    EXPECT_EQ(result.exit_status, 125);
    EXPECT_EQ(result.err, refused("--root", locked + "/root", "Permission denied"));
    EXPECT_EQ(result.calls.size(), BEFORE_ROOT);

    // A vsock socket in a directory the launcher cannot write into.
    const std::string read_only = tree.scratch.make_dir("read-only");
    // Reading and searching stay allowed, so the path resolves and only the creation of the socket
    // is refused. The directory stays empty, so removing it needs no write permission on it.
    ASSERT_EQ(chmod(read_only.c_str(), 0555), 0);
    // A record file of its own keeps the calls of the first run out of the count below.
    launcher = start_launcher(args_with(tree, {"--vsock-sock", read_only + "/v.sock"}), setup, tree.scratch.path() + "/record2");
    const launch_result unwritable = finish_launcher(launcher);
    EXPECT_EQ(unwritable.exit_status, 125);
    EXPECT_EQ(unwritable.err, refused("--vsock-sock", read_only + "/v.sock", "Permission denied"));
    // The count of 5 shows that the launcher got past the root and the first vsock calls, and that
    // the refusal came where the port would have been added.
    EXPECT_EQ(unwritable.calls.size(), BEFORE_VSOCK_PORT);
}

// A root or share is held from its check on: what is renamed, swapped or
// linked at its path afterwards never reaches the machine. The library
// gets /proc/self/fd/N/, and the process's descriptor N stays the
// directory that was checked.
TEST(HeldDirectories, SwappedAfterTheCheckTheMachineStillReachesTheCheckedOnes)
{
    const host_tree tree;
    const std::string share = tree.scratch.make_dir("share");
    tree.scratch.file("share/mark", "original");
    const std::string record = tree.scratch.path() + "/record";
    running_launcher launcher = start_launcher(args_with(tree, {"--share", "data=" + share}),
                                               with_env({"KRUN_RECORDER_START=block"}), record);
    ASSERT_TRUE(wait_for_text(record, "at-start handed_over="));
    struct stat root_checked {};
    struct stat share_checked {};
    ASSERT_EQ(stat(tree.root.c_str(), &root_checked), 0);
    ASSERT_EQ(stat(share.c_str(), &share_checked), 0);
    // A tenant swaps both, and leaves a link to the host's top in one place.
    std::filesystem::rename(tree.root, tree.root + ".old");
    std::filesystem::create_directory_symlink("/", tree.root);
    std::filesystem::rename(share, share + ".old");
    tree.scratch.make_dir("share");
    struct stat root_reached {};
    struct stat share_reached {};
    const std::string fds = "/proc/" + std::to_string(launcher.pid) + "/fd/";
    const int root_found = stat((fds + "3/").c_str(), &root_reached);
    const int share_found = stat((fds + "4/").c_str(), &share_reached);
    kill(launcher.pid, SIGKILL);
    const launch_result result = finish_launcher(launcher);
    ASSERT_EQ(root_found, 0);
    ASSERT_EQ(share_found, 0);
    EXPECT_EQ(root_reached.st_ino, root_checked.st_ino);
    EXPECT_EQ(share_reached.st_ino, share_checked.st_ino);
    EXPECT_EQ(result.calls.at(2), set_root_call(tree.root));
    EXPECT_EQ(result.calls.at(3), share_call("data", share, 4, false));
}

// The library reaches held directories only through /proc/self/fd, and its
// file server needs it too: without it the run is refused, not started.
TEST(HeldDirectories, WithoutProcSelfFdTheRunIsRefused)
{
#ifdef VELNOR_KRUN_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime reads /proc itself";
#endif
    if (geteuid() != 0 || !runner_prefix().empty())
        GTEST_SKIP() << "needs root for a mount namespace, and no emulator, which reads /proc itself";
    const host_tree tree;
    launch_setup setup;
    setup.wrapper = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                     "mount -t tmpfs tmpfs /proc && exec \"$0\" \"$@\""};
    const launch_result result = run_launcher(args_with(tree, {}), setup);
    EXPECT_EQ(result.exit_status, 125);
    EXPECT_EQ(result.err, refused("--root", tree.root, "/proc/self/fd/3/: No such file or directory"));
    EXPECT_EQ(result.calls.size(), BEFORE_ROOT);
}

// The library binds the vsock path only once the guest's vsock device
// starts, and a bind it loses is only a warning in its log: a second
// launcher must not start a machine whose supervisor would talk to the
// first one's guest. Each row: whether the first machine's socket is bound
// yet (the stand-in binds it at the start unless its checks are off).
class VsockPathHold : public testing::TestWithParam<bool> {};

TEST_P(VsockPathHold, OneLiveLauncherAtATime)
{
    const bool bound = GetParam();
    const host_tree tree;
    const std::string path = tree.scratch.path() + "/v.sock";
    const std::string record = tree.scratch.path() + "/record";
    launch_setup blocking = with_env({"KRUN_RECORDER_START=block"});
    if (!bound)
        blocking.env.emplace_back("KRUN_RECORDER_LIBRARY_CHECKS=off");
    blocking.keep_vsock_socket = true;
    running_launcher first = start_launcher(args_with(tree, {}), blocking, record);
    ASSERT_TRUE(wait_for_text(record, "at-start handed_over="));
    // The stand-in binds it right after its at-start lines.
    for (int waited = 0; bound && access(path.c_str(), F_OK) != 0 && waited < 3000; ++waited)
        usleep(10000);
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, bound);

    launch_setup elsewhere;
    elsewhere.working_dir = tree.scratch.path();
    elsewhere.keep_vsock_socket = true;  // the first machine's
    for (const std::string &spelling : {path, tree.scratch.path() + "/./v.sock", tree.scratch.path() + "//v.sock",
                                        std::string("v.sock")}) {
        const launch_result second = run_launcher(args_with(tree, {"--vsock-sock", spelling}), elsewhere);
        EXPECT_EQ(second.exit_status, 125) << spelling;
        EXPECT_EQ(second.err, refused("--vsock-sock", spelling, "Address already in use"));
        EXPECT_EQ(second.calls.size(), BEFORE_VSOCK_PORT) << spelling;
    }
    // Another name in the same directory is another path.
    const launch_result beside = run_launcher(args_with(tree, {"--vsock-sock", path + "2"}));
    EXPECT_EQ(beside.exit_status, 0) << beside.err;

    kill(first.pid, SIGKILL);
    finish_launcher(first);
    // Once the first has ended, only what its machine left stands in the way.
    if (bound) {
        const launch_result after = run_launcher(args_with(tree, {}), elsewhere);
        EXPECT_EQ(after.err, refused("--vsock-sock", path, "File exists"));
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
    const launch_result again = run_launcher(args_with(tree, {}));
    EXPECT_EQ(again.exit_status, 0) << again.err;
}

INSTANTIATE_TEST_SUITE_P(FirstMachine, VsockPathHold, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &test) {
                             return std::string(test.param ? "socket_bound" : "socket_not_bound_yet");
                         });

// A last component too long to name in full is held by its hash and length.
TEST(VsockPathHold, LongNamesAreHeldApart)
{
    const host_tree tree;
    const std::string path = socket_path_of_length(tree, 107);
    std::string other = path;
    other.back() = 't';
    const std::string record = tree.scratch.path() + "/record";
    running_launcher first = start_launcher(args_with(tree, {"--vsock-sock", path}),
                                            with_env({"KRUN_RECORDER_START=block", "KRUN_RECORDER_LIBRARY_CHECKS=off"}),
                                            record);
    ASSERT_TRUE(wait_for_text(record, "at-start handed_over="));
    const launch_result same = run_launcher(args_with(tree, {"--vsock-sock", path}));
    const launch_result different = run_launcher(args_with(tree, {"--vsock-sock", other}));
    kill(first.pid, SIGKILL);
    finish_launcher(first);
    EXPECT_EQ(same.err, refused("--vsock-sock", path, "Address already in use"));
    EXPECT_EQ(different.exit_status, 0) << different.err;
}

}  // namespace

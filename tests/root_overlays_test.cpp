// SPDX-License-Identifier: Apache-2.0
// Directories and host files layered into the guest root: where they enter
// the call sequence, what the library receives, and every way a host file
// can fail to load.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "launcher_process.h"

namespace {

// Builds launcher command lines with directory and file overlays, runs the launcher, and compares
// its recorded library calls, stderr and exit status with expected values. The helpers format
// expected call lines, and calls_with_overlays places them in the minimal sequence behind the root
// call. Lines are compared as whole strings, so a change in the recorder's wording, argument order
// or quoting breaks these tests as surely as a change in the launcher. Host files are created in a
// scratch directory before a launch, and their contents are expected either quoted or, when large,
// as a hash.
std::string overlay_dir_call(const std::string &path)
{
    return "krun_fs_add_overlay_dir(ctx_id=0, fs_tag=\"/dev/root\", path=\"" + path + "\", mode=040755) = 0";
}

// The caller passes recorded_data already in its recorded form, either a quoted string or the text
// from recorded_hash, while length is that of the raw bytes. The two differ once escapes appear:
// ten raw bytes ending in a newline are recorded with that newline as two characters. The mode is
// fixed at 0100644 whatever the host file's own mode is.
std::string overlay_file_call(const std::string &path, const std::string &recorded_data, size_t length)
{
    return "krun_fs_add_overlay_file(ctx_id=0, fs_tag=\"/dev/root\", path=\"" + path + "\", data=" + recorded_data +
           ", data_len=" + std::to_string(length) + ", mode=0100644, one_shot=false) = 0";
}

// The minimal calls with the overlay calls in their place, after the root.
std::vector<std::string> calls_with_overlays(const std::vector<std::string> &overlay_calls)
{
    std::vector<std::string> calls = minimal_calls();
    // The root call sits at index 2, so index 3 is the first place behind it. The given strings
    // keep their order, and a share call passed in the same list lands here too.
    calls.insert(calls.begin() + 3, overlay_calls.begin(), overlay_calls.end());
    return calls;
}

// FNV-1a over the bytes in order, with XOR before the multiplication; the reverse order would be
// FNV-1 and give other values. Overflow of the unsigned product wraps modulo 2^64, as the
// algorithm needs.
uint64_t fnv1a64(const std::string &bytes)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char byte : bytes) {
        // The cast matters where char is signed: byte 0xff would otherwise widen to
        // 0xffffffffffffffff and flip the upper 56 bits as well.
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string recorded_hash(const std::string &bytes)
{
    char text[40];
    // The zero padding to 16 digits keeps a hash with leading zero digits comparable as text.
    // Prefix, digits and terminator take 8 + 16 + 1 = 25 bytes of the 40.
    snprintf(text, sizeof text, "fnv1a64:%016llx", static_cast<unsigned long long>(fnv1a64(bytes)));
    return text;
}

class RootOverlays : public testing::Test {
protected:
    // GoogleTest constructs a fresh fixture for each test, so file names such as "a" or "f" can
    // recur between tests without sharing a fixture's directory object.
    scratch_dir scratch;
};

TEST_F(RootOverlays, NoneGivenMakesNoOverlayCall)
{
    const launch_result result = run_launcher(minimal_args());
    EXPECT_EQ(result.calls, minimal_calls());
}

// The options are interleaved on the command line with the share between two injects and
// directories last. The expected list shows that grouping is by kind, while within a kind the
// order given is kept: /opt before /a/b, and /etc/a before /etc/b.
TEST_F(RootOverlays, DirectoriesComeFirstThenFilesThenShares)
{
    const std::string a = scratch.file("a", "alpha");
    const std::string b = scratch.file("b", "beta");
    // Paths as written, those the real library refuses included.
    const launch_result result = run_launcher(minimal_args({"--inject", "/etc/a=" + a, "--share", "s=" + host().data,
                                                            "--overlay-dir", "/opt", "--inject", "/etc/b=" + b,
                                                            "--overlay-dir", "/a/b", "--overlay-dir", ""}),
                                              with_env({"KRUN_RECORDER_LIBRARY_CHECKS=off"}));
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.calls,
              calls_with_overlays({overlay_dir_call("/opt"), overlay_dir_call("/a/b"), overlay_dir_call(""),
                                   overlay_file_call("/etc/a", "\"alpha\"", 5), overlay_file_call("/etc/b", "\"beta\"", 4),
                                   share_call("s", host().data, 4, false)}));
}

// The root is announced through a different call when it is read-only, yet the overlays must still
// come right behind it and name the same /dev/root tag.
TEST_F(RootOverlays, FollowAReadOnlyRootUnderTheSameTag)
{
    const std::string a = scratch.file("a", "x");
    std::vector<std::string> args = minimal_args({"--overlay-dir", "/d", "--inject", "/f=" + a});
    args.insert(args.begin(), "--root-ro");
    const launch_result result = run_launcher(args);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> expected = calls_with_overlays({overlay_dir_call("/d"), overlay_file_call("/f", "\"x\"", 1)});
    // Overlays go in from index 3 on, so the root call is still at index 2 after
    // calls_with_overlays and can be replaced there.
    expected.at(2) =
        read_only_root_call(host().root);
    EXPECT_EQ(result.calls, expected);
}

// Where a spec is split, and which file is read, for specs that load.
struct split_case {
    const char *name;
    std::string guest_path;  // as the inject spec writes it
    std::string host_name;   // relative to the scratch directory, which is the launcher's own
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case by name in its
// messages; without it, the parameter would be printed as raw bytes.
void PrintTo(const split_case &c, std::ostream *out) { *out << c.name; }

class InjectSplit : public testing::TestWithParam<split_case> {};

// A spec such as /etc/x=a=b=c must give guest path /etc/x and host file a=b=c. Splitting at the
// last equals sign would look for a file named c, which the test never creates.
TEST_P(InjectSplit, AtTheFirstEquals)
{
    const scratch_dir scratch;
    scratch.file(GetParam().host_name, "contents");
    // Guest paths as written, those the real library refuses included.
    launch_setup setup = with_env({"KRUN_RECORDER_LIBRARY_CHECKS=off"});
    // The host names in these specs are relative, so they resolve only because the launcher starts
    // in the directory where the file was just written.
    setup.working_dir = scratch.path();
    const launch_result result =
        run_launcher(minimal_args({"--inject", GetParam().guest_path + "=" + GetParam().host_name}), setup);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.calls, calls_with_overlays({overlay_file_call(GetParam().guest_path, "\"contents\"", 8)}));
}

INSTANTIATE_TEST_SUITE_P(Specs, InjectSplit,
                         testing::Values(split_case{"plain", "/etc/motd", "motd"},
                                         split_case{"host_name_holds_equals", "/etc/x", "a=b=c"},
                                         split_case{"empty_guest_path", "", "file"},
                                         split_case{"relative_host_name_from_launcher_directory", "rel/path", "f"}),
                         case_name<split_case>);

TEST_F(RootOverlays, ContentsAreRecordedByteForByteAndUnchangedAtStart)
{
    std::string every_byte;
    for (int byte = 0; byte < 256; ++byte)
        every_byte.push_back(static_cast<char>(byte));
    // The length is 3145745 bytes, deliberately no multiple of a page, so a loader that handles
    // whole pages still has to report the exact size.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 2654435761U) >> 13);
    const std::string small_file = scratch.file("small", every_byte);
    const std::string large_file = scratch.file("large", large);
    const std::string empty_file = scratch.file("empty", "");
    const std::string script = scratch.file("script", "#!/bin/sh\n");
    // The script is executable on the host, yet its expected call below carries mode 0100644 like
    // the others: the host's permission bits are not passed on.
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    const launch_result result =
        run_launcher(minimal_args({"--inject", "/small=" + small_file, "--inject", "/large=" + large_file, "--inject",
                                   "/empty=" + empty_file, "--inject", "/x=" + script}));
    ASSERT_EQ(result.exit_status, 0) << result.err;

    // Rebuilds the recorder's quoting independently. Quote and backslash get a backslash, newline,
    // tab and return their short escapes, and other bytes below 0x20 or from 0x7f up two hex
    // digits. So 0x00 becomes \x00, 0x7f becomes \x7f, and A stays A. The short escapes must be
    // tested before the hex branch, which would otherwise take them.
    std::string quoted = "\"";
    for (int byte = 0; byte < 256; ++byte) {
        char text[8];
        if (byte == '"' || byte == '\\')
            snprintf(text, sizeof text, "\\%c", byte);
        else if (byte == '\n')
            snprintf(text, sizeof text, "\\n");
        else if (byte == '\t')
            snprintf(text, sizeof text, "\\t");
        else if (byte == '\r')
            snprintf(text, sizeof text, "\\r");
        else if (byte < 0x20 || byte >= 0x7f)
            snprintf(text, sizeof text, "\\x%02x", byte);
        else
            snprintf(text, sizeof text, "%c", byte);
        // Appending as a C string is sound because byte 0 has gone through the hex branch and
        // never reaches %c, where it would end the text early and vanish.
        quoted += text;
    }
    quoted += "\"";
    // The 256 bytes are recorded in full while the 3 MiB file appears as a hash, so expectations
    // for new file sizes have to pick the matching form.
    EXPECT_EQ(result.calls, calls_with_overlays({overlay_file_call("/small", quoted, 256),
                                                 overlay_file_call("/large", recorded_hash(large), large.size()),
                                                 overlay_file_call("/empty", "\"\"", 0),
                                                 overlay_file_call("/x", "\"#!/bin/sh\\n\"", 10)}));
    EXPECT_EQ(result.at_start.at("handed_over"), "unchanged");
}

// Sizes around the point where contents move from the heap to huge-page memory.
TEST_F(RootOverlays, LargeContentsArriveWholeAndUnchanged)
{
    std::vector<std::string> extra;
    std::vector<std::string> expected;
    // The sizes are 2097151, 2097152, 2097153 and 16781311 bytes: one below, exactly at and one
    // above 2 MiB, then 16 MiB plus one byte less than a 4096-byte page.
    for (const size_t size : {(size_t{2} << 20) - 1, size_t{2} << 20, (size_t{2} << 20) + 1, (size_t{16} << 20) + 4095}) {
        std::string contents(size, '\0');
        for (size_t i = 0; i < size; ++i)
            contents[i] = static_cast<char>((i * 7919 + size) >> 3);
        // The size doubles as the file name, which keeps the names distinct. Arguments and
        // expected calls grow in the same pass, so their orders agree.
        const std::string name = "f" + std::to_string(size);
        const std::string host = scratch.file(name, contents);
        extra.insert(extra.end(), {"--inject", "/" + name + "=" + host});
        expected.push_back(overlay_file_call("/" + name, recorded_hash(contents), size));
    }
    const launch_result result = run_launcher(minimal_args(extra));
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.calls, calls_with_overlays(expected));
    EXPECT_EQ(result.at_start.at("handed_over"), "unchanged");
}

// One read of each host file, whatever name each inject gives it: a link
// shares the block of its target; a copy is a file of its own.
TEST_F(RootOverlays, TheSameHostFileIsReadOnce)
{
    const std::string contents(100000, 'q');
    const std::string host = scratch.file("shared", contents);
    const std::string copy = scratch.file("copy", contents);
    const std::string hard_link = scratch.path() + "/hard-link";
    // A hard link gives the same file a second name. A symbolic link would not do here, as the
    // launcher refuses to follow one in the stdin test below.
    ASSERT_EQ(link(host.c_str(), hard_link.c_str()), 0);
    const std::string trace = scratch.path() + "/trace";
    launch_setup setup;
    // strace writes to its own file, so the launcher's stderr stays free of trace lines, and the
    // filter leaves just read calls to count.
    setup.wrapper = {"strace", "-qq", "-o", trace, "-e", "trace=read"};
    const launch_result result = run_launcher(
        minimal_args({"--inject", "/a=" + host, "--inject", "/b=" + hard_link, "--inject", "/c=" + copy,
                      "--inject", "/d=" + host}),
        setup);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::string hash = recorded_hash(contents);
    EXPECT_EQ(result.calls, calls_with_overlays({overlay_file_call("/a", hash, 100000), overlay_file_call("/b", hash, 100000),
                                                 overlay_file_call("/c", hash, 100000), overlay_file_call("/d", hash, 100000)}));
    EXPECT_EQ(result.at_start.at("handed_over"), "unchanged");
    // The shared file once, the copy once.
    const std::string reads = read_file(trace);
    size_t whole_reads = 0;
    // A match needs a read that returned the whole 100000 bytes; the newline in the pattern rules
    // out longer numbers such as 1000000. A file read in several pieces would not be counted and
    // would fail the test as well.
    for (size_t at = reads.find(") = 100000\n"); at != std::string::npos; at = reads.find(") = 100000\n", at + 1))
        ++whole_reads;
    // Four injects name two distinct files: /a, /b and /d share one, and /c is the copy. Equal
    // contents alone must not merge files.
    EXPECT_EQ(whole_reads, 2U) << reads;
}

TEST_F(RootOverlays, SixtyFourOfEachListAreAllOffered)
{
    std::vector<std::string> extra;
    std::vector<std::string> expected;
    for (int i = 0; i < 64; ++i) {
        extra.insert(extra.end(), {"--overlay-dir", "/d" + std::to_string(i)});
        expected.push_back(overlay_dir_call("/d" + std::to_string(i)));
    }
    for (int i = 0; i < 64; ++i) {
        const std::string host = scratch.file("f" + std::to_string(i), std::to_string(i));
        extra.insert(extra.end(), {"--inject", "/f" + std::to_string(i) + "=" + host});
        // Each file holds its own number, so a mix-up between entries shows in the data: number 7
        // has length 1, number 42 length 2.
        expected.push_back(overlay_file_call("/f" + std::to_string(i), "\"" + std::to_string(i) + "\"",
                                             std::to_string(i).size()));
    }
    const launch_result result = run_launcher(minimal_args(extra));
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.calls, calls_with_overlays(expected));
    EXPECT_EQ(result.at_start.at("handed_over"), "unchanged");
}

// Host files that cannot be loaded: the perror line, status 125, and no
// call after the files offered before it.
TEST_F(RootOverlays, HostFileFailuresEndTheRunWithThePerrorLine)
{
    const std::string good = scratch.file("good", "g");
    const std::string missing = scratch.path() + "/missing";
    struct failure {
        std::string host_name;
        std::string line;
    };
    const std::vector<failure> failures = {
        {missing, missing + ": No such file or directory\n"},
        {"", "No such file or directory\n"},
        {scratch.path(), scratch.path() + ": Is a directory\n"},
        {"/proc", "/proc: Is a directory\n"},
        {"/dev", "/dev: Is a directory\n"},
        // sysfs reports a length of a page and reads short without an error.
        {"/sys/devices/system/cpu/online", "/sys/devices/system/cpu/online: Input/output error\n"},
    };
    for (const failure &f : failures) {
        // Names the host file in the message of whichever check fails, since all cases run through
        // the same lines.
        SCOPED_TRACE(f.host_name);
        const launch_result result =
            run_launcher(minimal_args({"--inject", "/good=" + good, "--inject", "/bad=" + f.host_name, "--share", "s=/x"}));
        EXPECT_EQ(result.exit_status, 125);
        EXPECT_EQ(result.err, f.line);
        EXPECT_EQ(result.out, "");
        // The good file's call is already recorded when the bad one fails, so files are loaded and
        // offered one at a time rather than all loaded first. The share comes later and leaves no
        // trace.
        EXPECT_EQ(result.calls, calls_through_root({overlay_file_call("/good", "\"g\"", 1)}));
    }
}

// A supervisor's own stdin is a link to a pipe, and a link is never followed.
TEST_F(RootOverlays, StdinByItsLinkIsRefusedBeforeAnythingIsRead)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(write(pipe_fds[1], "data", 4), 4);
    // With the write end closed, a launcher that did follow the link would read four bytes and
    // then end of file, so a regression fails the checks instead of hanging.
    close(pipe_fds[1]);
    launch_setup setup;
    setup.stdin_fd = pipe_fds[0];
    const launch_result result = run_launcher(minimal_args({"--inject", "/in=/dev/stdin"}), setup);
    close(pipe_fds[0]);
    EXPECT_EQ(result.exit_status, 125);
    // This is the text for ELOOP, the error that open() with O_NOFOLLOW gives when the last
    // component is a symbolic link.
    EXPECT_EQ(result.err, "/dev/stdin: Too many levels of symbolic links\n");
    EXPECT_EQ(result.calls, calls_through_root());
}

TEST_F(RootOverlays, MalformedThirdSpecStopsAfterTwoFilesWithStatusTwo)
{
    const std::string one = scratch.file("one", "1");
    const std::string two = scratch.file("two", "2");
    const launch_result result = run_launcher(minimal_args(
        {"--inject", "/1=" + one, "--inject", "/2=" + two, "--inject", "no-equals", "--share", "s=/x", "--overlay-dir", "/d"}));
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "--inject expects PATH=HOSTFILE\n");
    EXPECT_EQ(result.out, "");
    // The directory is last on the command line but is offered first, so it is in the record.
    // Specs are parsed as their turn comes: two files have gone to the library before the third is
    // found malformed, and the share is never reached.
    EXPECT_EQ(result.calls, calls_through_root({overlay_dir_call("/d"), overlay_file_call("/1", "\"1\"", 1),
                                                overlay_file_call("/2", "\"2\"", 1)}));
}

// Loading and parsing faults share one sequence, and the earliest inject entry with either fault
// sets the status: 125 for a missing file, 2 for a malformed spec. In the third run the share
// stands first on the command line, but injects are handled before shares, so the inject is
// reported.
TEST_F(RootOverlays, FirstFailingEntryDecides)
{
    const std::string missing = scratch.path() + "/missing";
    const launch_result host_file_first =
        run_launcher(minimal_args({"--inject", "/m=" + missing, "--inject", "bad", "--share", "bad"}));
    EXPECT_EQ(host_file_first.exit_status, 125);
    EXPECT_EQ(host_file_first.err, missing + ": No such file or directory\n");

    const launch_result spec_first =
        run_launcher(minimal_args({"--inject", "bad", "--inject", "/m=" + missing, "--share", "bad"}));
    EXPECT_EQ(spec_first.exit_status, 2);
    EXPECT_EQ(spec_first.err, "--inject expects PATH=HOSTFILE\n");

    const launch_result inject_before_share = run_launcher(minimal_args({"--share", "bad", "--inject", "bad"}));
    EXPECT_EQ(inject_before_share.exit_status, 2);
    EXPECT_EQ(inject_before_share.err, "--inject expects PATH=HOSTFILE\n");
}

struct overlay_refusal_case {
    const char *name;
    std::string rule;
    std::string line;
    // Counts the refused call too, because the recorder writes it down like a successful one.
    size_t overlay_calls_made;
};

void PrintTo(const overlay_refusal_case &c, std::ostream *out) { *out << c.name; }

class OverlayRefusal : public testing::TestWithParam<overlay_refusal_case> {};

TEST_P(OverlayRefusal, EndsTheRunWithTheCallsLabel)
{
    const scratch_dir scratch;
    const std::string file = scratch.file("f", "f");
    const launch_result result =
        run_launcher(minimal_args({"--overlay-dir", "/a", "--overlay-dir", "/b", "--inject", "/f=" + file, "--inject",
                                   "/g=" + file}),
                     with_env({"KRUN_RECORDER_FAIL=" + GetParam().rule}));
    EXPECT_EQ(result.exit_status, 125);
    EXPECT_EQ(result.err, GetParam().line);
    // Three calls through the root precede the overlays. For second_file that makes 3 + 2
    // directories + 2 files = 7, and nothing after the refusal, not even the start.
    EXPECT_EQ(result.calls.size(), 3 + GetParam().overlay_calls_made);
}

// The number after # counts calls of the named function alone, so the second file is #2 although
// it is the fourth overlay call. The positive code 5 shows that a refusal need not be negative.
INSTANTIATE_TEST_SUITE_P(
    Labels, OverlayRefusal,
    testing::Values(overlay_refusal_case{"first_dir", "krun_fs_add_overlay_dir=-22",
                                         "velnor-krun: krun_fs_add_overlay_dir failed: -22\n", 1},
                    overlay_refusal_case{"second_dir", "krun_fs_add_overlay_dir#2=-17",
                                         "velnor-krun: krun_fs_add_overlay_dir failed: -17\n", 2},
                    overlay_refusal_case{"second_file", "krun_fs_add_overlay_file#2=5",
                                         "velnor-krun: krun_fs_add_overlay_file failed: 5\n", 4}),
    case_name<overlay_refusal_case>);

}  // namespace

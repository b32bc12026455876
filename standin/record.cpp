// SPDX-License-Identifier: Apache-2.0
#include "record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "handed_over.h"
#include "own_descriptors.h"
#include "rules.h"

namespace {

constexpr char RECORD_HEADER[] = "krun-recorder 3\n";

// Bytes of buffers up to this size are recorded; larger ones by length and hash.
constexpr size_t MAX_RECORDED_BYTES = 256;

text_buffer lines_so_far;
unsigned call_count = 0;

void write_all(int fd, const char *bytes, size_t length)
{
    size_t written = 0;
    while (written < length) {
        const ssize_t result = write(fd, bytes + written, length - written);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0) {
            fprintf(stderr, "krun-recorder: cannot write %s: %s\n", record_path(), strerror(errno));
            abort();
        }
        written += static_cast<size_t>(result);
    }
}

// In double quotes, with \" \\ \n \t \r, and \xHH for every other byte
// outside printable ASCII.
void append_quoted(text_buffer &out, const char *bytes, size_t count)
{
    out.append("\"");
    for (size_t i = 0; i < count; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        switch (byte) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\t': out.append("\\t"); break;
        case '\r': out.append("\\r"); break;
        default:
            if (byte < 0x20 || byte >= 0x7f)
                out.appendf("\\x%02x", byte);
            else
                out.append(reinterpret_cast<const char *>(&byte), 1);
        }
    }
    out.append("\"");
}

unsigned this_run = 0;
off_t end_of_our_last_line = -1;
int record_fd = -1;

// Opened at the run's first line and held: a confined machine may open no
// file outside what it was given, and its at-start lines come after that.
int open_record(const char *path)
{
    const int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "krun-recorder: cannot open %s: %s\n", path, strerror(errno));
        abort();
    }
    return hold_own_descriptor(fd);
}

void lock_record(int fd, int operation)
{
    if (flock(fd, operation) != 0) {
        fprintf(stderr, "krun-recorder: cannot lock %s: %s\n", record_path(), strerror(errno));
        abort();
    }
}

off_t file_size(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        fprintf(stderr, "krun-recorder: cannot write %s: %s\n", record_path(), strerror(errno));
        abort();
    }
    return status.st_size;
}

// The highest run number in the file, 0 when it has none.
unsigned last_run_number(int fd)
{
    unsigned last = 0;
    lseek(fd, 0, SEEK_SET);
    FILE *in = fdopen(dup(fd), "r");
    if (in == nullptr)
        return 0;
    char line[64];
    bool at_line_start = true;
    while (fgets(line, sizeof line, in) != nullptr) {
        if (at_line_start && strncmp(line, "run ", 4) == 0) {
            const unsigned long number = strtoul(line + 4, nullptr, 10);
            if (number > last && number <= UINT_MAX)
                last = static_cast<unsigned>(number);
        }
        at_line_start = strchr(line, '\n') != nullptr;
    }
    fclose(in);
    return last;
}

void write_run_line(int fd)
{
    text_buffer run_line;
    run_line.appendf("run %u pid %ld\n", this_run, static_cast<long>(getpid()));
    write_all(fd, run_line.data, run_line.length);
    run_line.release();
}

// Begins this process's run in the record file at path: writes the header
// into an empty file, then the run's own line. Returns the run's number in
// the file, counted from 1 across every process that shares it.
unsigned start_recorded_run(const char *path)
{
    record_fd = open_record(path);
    lock_record(record_fd, LOCK_EX);
    if (file_size(record_fd) == 0)
        write_all(record_fd, RECORD_HEADER, sizeof RECORD_HEADER - 1);
    this_run = last_run_number(record_fd) + 1;
    write_run_line(record_fd);
    end_of_our_last_line = file_size(record_fd);
    lock_record(record_fd, LOCK_UN);
    return this_run;
}

}  // namespace

// The file is locked for each line, so that launchers that share one file
// never mix their bytes. A run's line "run N pid P" stands before its
// first line, and again wherever another run wrote in between: every line
// belongs to the run named by the nearest run line above it.
void write_record_line(const char *line, size_t length)
{
    lines_so_far.append(line, length);
    const char *path = record_path();
    if (path == nullptr || record_fd < 0)
        return;
    lock_record(record_fd, LOCK_EX);
    if (file_size(record_fd) != end_of_our_last_line)
        write_run_line(record_fd);
    write_all(record_fd, line, length);
    end_of_our_last_line = file_size(record_fd);
    lock_record(record_fd, LOCK_UN);
}


const text_buffer &recorded_lines() { return lines_so_far; }
unsigned recorded_call_count() { return call_count; }

call_record::call_record(const char *name) : function_(name), occurrence_(next_occurrence(name))
{
    // The first call, its settings checked, begins the run, so that a rule
    // for the Nth launch knows this one's number before any result is given.
    if (call_count == 0)
        hold_descriptor_listing();
    if (this_run == 0 && record_path() != nullptr)
        set_launch_number(start_recorded_run(record_path()));
    ++call_count;
    line_.appendf("%s(", name);
}

call_record::~call_record() { line_.release(); }

void call_record::name_argument(const char *name)
{
    line_.append(first_argument_ ? "" : ", ");
    first_argument_ = false;
    line_.appendf("%s=", name);
}

void call_record::remember(const void *address, size_t length, const char *argument, const char *suffix)
{
    text_buffer label;
    label.appendf("%s#%u %s%s", function_, occurrence_, argument, suffix);
    remember_handed_over(address, length, label.data);
    label.release();
}

void call_record::unsigned_argument(const char *name, uint64_t value)
{
    name_argument(name);
    line_.appendf("%" PRIu64, value);
}

void call_record::signed_argument(const char *name, int64_t value)
{
    name_argument(name);
    line_.appendf("%" PRId64, value);
}

void call_record::octal_argument(const char *name, uint32_t value)
{
    name_argument(name);
    line_.appendf("0%" PRIo32, value);
}

void call_record::bool_argument(const char *name, bool value)
{
    name_argument(name);
    line_.append(value ? "true" : "false");
}

void call_record::text_argument(const char *name, const char *text)
{
    name_argument(name);
    if (text == nullptr) {
        line_.append("NULL");
        return;
    }
    const size_t length = strlen(text);
    append_quoted(line_, text, length);
    remember(text, length + 1, name);
}

void call_record::directory_argument(const char *name, const char *path)
{
    text_argument(name, path);
    constexpr std::string_view held_prefix = "/proc/self/fd/";
    if (path == nullptr || !std::string_view(path).starts_with(held_prefix))
        return;
    // The descriptor's own link, without the trailing '/' that follows it.
    char link[64];
    size_t length = strlen(path);
    while (length > held_prefix.size() && path[length - 1] == '/')
        --length;
    if (length >= sizeof link) {
        name_argument("held");
        line_.append("NULL");
        return;
    }
    memcpy(link, path, length);
    link[length] = '\0';
    char target[PATH_MAX];
    const ssize_t target_length = readlink(link, target, sizeof target);
    name_argument("held");
    if (target_length < 0 || static_cast<size_t>(target_length) >= sizeof target)
        line_.append("NULL");
    else
        append_quoted(line_, target, static_cast<size_t>(target_length));
}

void call_record::list_argument(const char *name, const char *const *list)
{
    name_argument(name);
    if (list == nullptr) {
        line_.append("NULL");
        return;
    }
    line_.append("[");
    size_t count = 0;
    for (; list[count] != nullptr; ++count) {
        line_.append(count == 0 ? "" : ", ");
        const size_t length = strlen(list[count]);
        append_quoted(line_, list[count], length);
        char index[32];
        snprintf(index, sizeof index, "[%zu]", count);
        remember(list[count], length + 1, name, index);
    }
    line_.append("]");
    remember(list, (count + 1) * sizeof *list, name);
}

void call_record::mac_argument(const char *name, const uint8_t *mac)
{
    name_argument(name);
    if (mac == nullptr) {
        line_.append("NULL");
        return;
    }
    line_.appendf("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    remember(mac, 6, name);
}

void call_record::data_argument(const char *name, const uint8_t *data, size_t length, bool whole)
{
    name_argument(name);
    if (data == nullptr) {
        line_.append("NULL");
        return;
    }
    if (whole || length <= MAX_RECORDED_BYTES)
        append_quoted(line_, reinterpret_cast<const char *>(data), length);
    else
        line_.appendf("fnv1a64:%016" PRIx64, fnv1a64(data, length));
    remember(data, length, name);
}

int32_t call_record::finish(int32_t result)
{
    line_.appendf(") = %" PRId32 "\n", result);
    write_record_line(line_.data, line_.length);
    return result;
}

int32_t call_record::finish_as_configured(int32_t library_result)
{
    return finish(result_for(function_, occurrence_, library_result));
}

void call_record::finish_with(const char *ending)
{
    line_.appendf(")%s\n", ending);
    write_record_line(line_.data, line_.length);
}

// krun-recorder: a stand-in for libkrun that configures no machine. It
// records every call with every argument, can be told to refuse any call,
// and decides what the start call does. See standin/README.md.

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../src/krun.h"

namespace {

constexpr char RECORD_VARIABLE[] = "KRUN_RECORDER_FILE";
constexpr char FAIL_VARIABLE[] = "KRUN_RECORDER_FAIL";
constexpr char START_VARIABLE[] = "KRUN_RECORDER_START";
constexpr char RECORD_HEADER[] = "krun-recorder 1\n";

// Bytes of buffers up to this size are recorded; larger ones by length and hash.
constexpr size_t MAX_RECORDED_BYTES = 256;

// A growable text; the recorder is a test tool, so it simply aborts without memory.
struct text_buffer {
    char *data = nullptr;
    size_t length = 0;
    size_t capacity = 0;

    void reserve(size_t extra)
    {
        if (length + extra + 1 <= capacity)
            return;
        size_t wanted = capacity == 0 ? 256 : capacity;
        while (wanted < length + extra + 1)
            wanted *= 2;
        data = static_cast<char *>(realloc(data, wanted));
        if (data == nullptr)
            abort();
        capacity = wanted;
    }
    void append(const char *bytes, size_t count)
    {
        reserve(count);
        memcpy(data + length, bytes, count);
        length += count;
        data[length] = '\0';
    }
    void append(const char *text) { append(text, strlen(text)); }
    // printf-style, as the record's lines are made of C types.
    __attribute__((format(printf, 2, 3))) void appendf(const char *format, ...)  // NOLINT(cert-dcl50-cpp)
    {
        va_list arguments;
        va_start(arguments, format);
        // The analyzer loses track of va_start in a member function.
        const int needed = vsnprintf(nullptr, 0, format, arguments);  // NOLINT(clang-analyzer-valist.Uninitialized)
        va_end(arguments);
        if (needed < 0)
            abort();
        reserve(static_cast<size_t>(needed));
        va_start(arguments, format);
        vsnprintf(data + length, static_cast<size_t>(needed) + 1, format, arguments);
        va_end(arguments);
        length += static_cast<size_t>(needed);
    }
};

uint64_t fnv1a64(const void *bytes, size_t count)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    const auto *byte = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < count; ++i) {
        hash ^= byte[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Memory handed over by the caller, to be found unchanged at start.
struct handed_over_region {
    const void *address;
    size_t length;
    uint64_t hash;
    char *label;
};

handed_over_region *regions = nullptr;
size_t region_count = 0;
size_t region_capacity = 0;

void remember_region(const void *address, size_t length, const char *label)
{
    if (address == nullptr)
        return;
    if (region_count == region_capacity) {
        region_capacity = region_capacity == 0 ? 64 : region_capacity * 2;
        regions = static_cast<handed_over_region *>(realloc(regions, region_capacity * sizeof *regions));
        if (regions == nullptr)
            abort();
    }
    // Copied by hand: a test may take strdup away from the launcher.
    const size_t label_size = strlen(label) + 1;
    auto *label_copy = static_cast<char *>(malloc(label_size));
    if (label_copy == nullptr)
        abort();
    memcpy(label_copy, label, label_size);
    regions[region_count++] = {address, length, fnv1a64(address, length), label_copy};
}

text_buffer calls_so_far;  // every recorded line, for the dry-run summary
unsigned call_count = 0;

const char *record_path() { return getenv(RECORD_VARIABLE); }

bool dry_run()
{
    return getenv(RECORD_VARIABLE) == nullptr && getenv(FAIL_VARIABLE) == nullptr &&
           getenv(START_VARIABLE) == nullptr;
}

// Appends one line to the record; the file is opened for each line so that
// the recorder holds no descriptor of its own between calls.
void write_record_line(const char *line, size_t length)
{
    calls_so_far.append(line, length);
    const char *path = record_path();
    if (path == nullptr || *path == '\0')
        return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "krun-recorder: cannot open %s: %s\n", path, strerror(errno));
        abort();
    }
    struct stat status {};
    if (fstat(fd, &status) == 0 && status.st_size == 0)
        (void)!write(fd, RECORD_HEADER, sizeof RECORD_HEADER - 1);
    size_t written = 0;
    while (written < length) {
        const ssize_t result = write(fd, line + written, length - written);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            abort();
        written += static_cast<size_t>(result);
    }
    close(fd);
}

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

// One call being recorded: its arguments are appended, then its result.
struct call_record {
    text_buffer line;
    const char *function;
    unsigned occurrence;
    bool first_argument = true;

    explicit call_record(const char *name);

    void name_argument(const char *name)
    {
        line.append(first_argument ? "" : ", ");
        first_argument = false;
        line.appendf("%s=", name);
    }
    void unsigned_argument(const char *name, uint64_t value)
    {
        name_argument(name);
        line.appendf("%" PRIu64, value);
    }
    void signed_argument(const char *name, int64_t value)
    {
        name_argument(name);
        line.appendf("%" PRId64, value);
    }
    void octal_argument(const char *name, uint32_t value)
    {
        name_argument(name);
        line.appendf("0%" PRIo32, value);
    }
    void bool_argument(const char *name, bool value)
    {
        name_argument(name);
        line.append(value ? "true" : "false");
    }
    void region_label(text_buffer &label, const char *argument) const
    {
        label.appendf("%s#%u %s", function, occurrence, argument);
    }
    void text_argument(const char *name, const char *text)
    {
        name_argument(name);
        if (text == nullptr) {
            line.append("NULL");
            return;
        }
        const size_t length = strlen(text);
        append_quoted(line, text, length);
        text_buffer label;
        region_label(label, name);
        remember_region(text, length + 1, label.data);
        free(label.data);
    }
    void list_argument(const char *name, const char *const *list)
    {
        name_argument(name);
        if (list == nullptr) {
            line.append("NULL");
            return;
        }
        line.append("[");
        size_t count = 0;
        for (; list[count] != nullptr; ++count) {
            line.append(count == 0 ? "" : ", ");
            const size_t length = strlen(list[count]);
            append_quoted(line, list[count], length);
            text_buffer label;
            region_label(label, name);
            label.appendf("[%zu]", count);
            remember_region(list[count], length + 1, label.data);
            free(label.data);
        }
        line.append("]");
        text_buffer label;
        region_label(label, name);
        remember_region(list, (count + 1) * sizeof *list, label.data);
        free(label.data);
    }
    void mac_argument(const char *name, const uint8_t *mac)
    {
        name_argument(name);
        if (mac == nullptr) {
            line.append("NULL");
            return;
        }
        line.appendf("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        text_buffer label;
        region_label(label, name);
        remember_region(mac, 6, label.data);
        free(label.data);
    }
    void data_argument(const char *name, const uint8_t *data, size_t length)
    {
        name_argument(name);
        if (data == nullptr) {
            line.append("NULL");
            return;
        }
        if (length <= MAX_RECORDED_BYTES)
            append_quoted(line, reinterpret_cast<const char *>(data), length);
        else
            line.appendf("fnv1a64:%016" PRIx64, fnv1a64(data, length));
        text_buffer label;
        region_label(label, name);
        remember_region(data, length, label.data);
        free(label.data);
    }

    int32_t finish(int32_t result)
    {
        line.appendf(") = %" PRId32 "\n", result);
        write_record_line(line.data, line.length);
        free(line.data);
        return result;
    }
};

// Number of calls to each entry point so far, for "NAME#N" in the fail variable.
struct occurrence_counter {
    const char *function;
    unsigned count;
};
occurrence_counter occurrences[16];

unsigned next_occurrence(const char *function)
{
    for (auto &counter : occurrences) {
        if (counter.function == nullptr)
            counter.function = function;
        if (strcmp(counter.function, function) == 0)
            return ++counter.count;
    }
    abort();
}

call_record::call_record(const char *name) : function(name), occurrence(next_occurrence(name))
{
    ++call_count;
    line.appendf("%s(", name);
}

// The fail variable holds comma-separated rules NAME=CODE or NAME#N=CODE.
// Returns true and the code when a rule names this call.
bool injected_result(const char *function, unsigned occurrence, int32_t &code)
{
    const char *rules = getenv(FAIL_VARIABLE);
    if (rules == nullptr)
        return false;
    const size_t name_length = strlen(function);
    for (const char *rule = rules; *rule != '\0';) {
        const char *end = strchr(rule, ',');
        if (end == nullptr)
            end = rule + strlen(rule);
        if (strncmp(rule, function, name_length) == 0) {
            const char *rest = rule + name_length;
            unsigned wanted = 0;  // 0: every occurrence
            bool well_formed = true;
            if (*rest == '#') {
                char *after = nullptr;
                wanted = static_cast<unsigned>(strtoul(rest + 1, &after, 10));
                rest = after;
                well_formed = wanted > 0;
            }
            if (well_formed && *rest == '=' && (wanted == 0 || wanted == occurrence)) {
                char *after = nullptr;
                const long value = strtol(rest + 1, &after, 10);
                if (after != end) {
                    fprintf(stderr, "krun-recorder: bad rule in %s\n", FAIL_VARIABLE);
                    abort();
                }
                code = static_cast<int32_t>(value);
                return true;
            }
        }
        rule = *end == ',' ? end + 1 : end;
    }
    return false;
}

int32_t result_for(const call_record &call, int32_t success)
{
    int32_t code = success;
    injected_result(call.function, call.occurrence, code);
    return code;
}

// The open descriptors, ascending, without the one that lists them.
void append_open_descriptors(text_buffer &out)
{
    DIR *directory = opendir("/proc/self/fd");
    if (directory == nullptr)
        return;
    constexpr size_t MAX_LISTED = 1024;
    int fds[MAX_LISTED];
    size_t fd_count = 0;
    for (dirent *entry = readdir(directory); entry != nullptr; entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = static_cast<int>(strtol(entry->d_name, nullptr, 10));
        if (fd != dirfd(directory) && fd_count < MAX_LISTED)
            fds[fd_count++] = fd;
    }
    closedir(directory);
    qsort(fds, fd_count, sizeof fds[0], [](const void *left, const void *right) {
        return *static_cast<const int *>(left) - *static_cast<const int *>(right);
    });
    for (size_t i = 0; i < fd_count; ++i)
        out.appendf(i == 0 ? "%d" : ",%d", fds[i]);
}

// What a machine started now would inherit from this process.
void record_inherited_state()
{
    text_buffer out;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        out.appendf("at-start rlimit_nofile=%" PRIu64 ":%" PRIu64 "\n", static_cast<uint64_t>(limit.rlim_cur),
                    static_cast<uint64_t>(limit.rlim_max));
    int signal_number = 0;
    prctl(PR_GET_PDEATHSIG, &signal_number);
    out.appendf("at-start pdeathsig=%d\n", signal_number);

    out.append("at-start fds=");
    append_open_descriptors(out);
    out.append("\n");

    text_buffer changed;
    for (size_t i = 0; i < region_count; ++i) {
        if (fnv1a64(regions[i].address, regions[i].length) != regions[i].hash) {
            changed.append(changed.length == 0 ? "" : "; ");
            changed.append(regions[i].label);
        }
    }
    out.appendf("at-start handed_over=%s\n", changed.length == 0 ? "unchanged" : "changed: ");
    if (changed.length != 0) {
        out.length -= 1;
        out.append(changed.data);
        out.append("\n");
    }
    write_record_line(out.data, out.length);
    free(out.data);
    free(changed.data);
}

void print_dry_run_summary()
{
    // The start call itself is the last of the calls counted.
    fprintf(stderr, "krun-recorder: dry run, no machine started; %u calls configured it, then the start:\n",
            call_count - 1);
    const char *line = calls_so_far.data;
    while (line != nullptr && *line != '\0') {
        const char *end = strchr(line, '\n');
        const int length = static_cast<int>(end == nullptr ? strlen(line) : static_cast<size_t>(end - line));
        fprintf(stderr, "krun-recorder:   %.*s\n", length, line);
        line = end == nullptr ? nullptr : end + 1;
    }
}

}  // namespace

extern "C" {

int32_t krun_init_log(int target_fd, uint32_t level, uint32_t style, uint32_t options)
{
    call_record call("krun_init_log");
    call.signed_argument("target_fd", target_fd);
    call.unsigned_argument("level", level);
    call.unsigned_argument("style", style);
    call.unsigned_argument("options", options);
    return call.finish(result_for(call, 0));
}

int32_t krun_create_ctx(void)
{
    call_record call("krun_create_ctx");
    return call.finish(result_for(call, 0));
}

int32_t krun_set_vm_config(uint32_t ctx_id, uint8_t num_vcpus, uint32_t ram_mib)
{
    call_record call("krun_set_vm_config");
    call.unsigned_argument("ctx_id", ctx_id);
    call.unsigned_argument("num_vcpus", num_vcpus);
    call.unsigned_argument("ram_mib", ram_mib);
    return call.finish(result_for(call, 0));
}

int32_t krun_set_root(uint32_t ctx_id, const char *root_path)
{
    call_record call("krun_set_root");
    call.unsigned_argument("ctx_id", ctx_id);
    call.text_argument("root_path", root_path);
    return call.finish(result_for(call, 0));
}

int32_t krun_add_virtiofs3(uint32_t ctx_id, const char *tag, const char *path, uint64_t shm_size, bool read_only)
{
    call_record call("krun_add_virtiofs3");
    call.unsigned_argument("ctx_id", ctx_id);
    call.text_argument("tag", tag);
    call.text_argument("path", path);
    call.unsigned_argument("shm_size", shm_size);
    call.bool_argument("read_only", read_only);
    return call.finish(result_for(call, 0));
}

int32_t krun_fs_add_overlay_dir(uint32_t ctx_id, const char *fs_tag, const char *path, uint32_t mode)
{
    call_record call("krun_fs_add_overlay_dir");
    call.unsigned_argument("ctx_id", ctx_id);
    call.text_argument("fs_tag", fs_tag);
    call.text_argument("path", path);
    call.octal_argument("mode", mode);
    return call.finish(result_for(call, 0));
}

int32_t krun_fs_add_overlay_file(uint32_t ctx_id, const char *fs_tag, const char *path, const uint8_t *data,
                                 size_t data_len, uint32_t mode, bool one_shot)
{
    call_record call("krun_fs_add_overlay_file");
    call.unsigned_argument("ctx_id", ctx_id);
    call.text_argument("fs_tag", fs_tag);
    call.text_argument("path", path);
    call.data_argument("data", data, data_len);
    call.unsigned_argument("data_len", data_len);
    call.octal_argument("mode", mode);
    call.bool_argument("one_shot", one_shot);
    return call.finish(result_for(call, 0));
}

int32_t krun_add_net_unixstream(uint32_t ctx_id, const char *path, int fd, uint8_t *mac, uint32_t features,
                                uint32_t flags)
{
    call_record call("krun_add_net_unixstream");
    call.unsigned_argument("ctx_id", ctx_id);
    call.text_argument("path", path);
    call.signed_argument("fd", fd);
    call.mac_argument("mac", mac);
    call.unsigned_argument("features", features);
    call.unsigned_argument("flags", flags);
    return call.finish(result_for(call, 0));
}

int32_t krun_disable_implicit_vsock(uint32_t ctx_id)
{
    call_record call("krun_disable_implicit_vsock");
    call.unsigned_argument("ctx_id", ctx_id);
    return call.finish(result_for(call, 0));
}

int32_t krun_add_vsock(uint32_t ctx_id, uint32_t tsi_features)
{
    call_record call("krun_add_vsock");
    call.unsigned_argument("ctx_id", ctx_id);
    call.unsigned_argument("tsi_features", tsi_features);
    return call.finish(result_for(call, 0));
}

#ifndef KRUN_RECORDER_WITHOUT_VSOCK_PORT2  // a build that lacks one entry point, for the tests
int32_t krun_add_vsock_port2(uint32_t ctx_id, uint32_t port, const char *path, bool listen)
{
    call_record call("krun_add_vsock_port2");
    call.unsigned_argument("ctx_id", ctx_id);
    call.unsigned_argument("port", port);
    call.text_argument("path", path);
    call.bool_argument("listen", listen);
    return call.finish(result_for(call, 0));
}
#endif

int32_t krun_set_workdir(uint32_t ctx_id, const char *workdir)
{
    call_record call("krun_set_workdir");
    call.unsigned_argument("ctx_id", ctx_id);
    call.text_argument("workdir", workdir);
    return call.finish(result_for(call, 0));
}

int32_t krun_set_exec(uint32_t ctx_id, const char *exec_path, const char *const argv[], const char *const envp[])
{
    call_record call("krun_set_exec");
    call.unsigned_argument("ctx_id", ctx_id);
    call.text_argument("exec_path", exec_path);
    call.list_argument("argv", argv);
    call.list_argument("envp", envp);
    return call.finish(result_for(call, 0));
}

// KRUN_RECORDER_START: "return:N" comes back with N, "exit:N" ends the
// process with status N (the default, with N 0), "block" waits to be killed.
int32_t krun_start_enter(uint32_t ctx_id)
{
    const bool summary = dry_run();
    call_record call("krun_start_enter");
    call.unsigned_argument("ctx_id", ctx_id);

    const char *action = getenv(START_VARIABLE);
    if (action == nullptr)
        action = "exit:0";
    int32_t value = 0;
    enum { start_returns, start_exits, start_blocks } behaviour;
    char *after = nullptr;
    if (strncmp(action, "return:", 7) == 0) {
        behaviour = start_returns;
        value = static_cast<int32_t>(strtol(action + 7, &after, 10));
    } else if (strncmp(action, "exit:", 5) == 0) {
        behaviour = start_exits;
        value = static_cast<int32_t>(strtol(action + 5, &after, 10));
    } else if (strcmp(action, "block") == 0) {
        behaviour = start_blocks;
    } else {
        fprintf(stderr, "krun-recorder: bad %s: %s\n", START_VARIABLE, action);
        abort();
    }
    if (behaviour != start_blocks && (after == nullptr || *after != '\0')) {
        fprintf(stderr, "krun-recorder: bad %s: %s\n", START_VARIABLE, action);
        abort();
    }

    if (behaviour == start_returns) {
        value = result_for(call, value);
        call.line.appendf(") = %" PRId32 "\n", value);
    } else if (behaviour == start_exits) {
        call.line.appendf(") exits %" PRId32 "\n", value);
    } else {
        call.line.append(") blocks\n");
    }
    write_record_line(call.line.data, call.line.length);
    free(call.line.data);
    record_inherited_state();

    if (summary)
        print_dry_run_summary();
    if (behaviour == start_exits)
        _exit(value);
    if (behaviour == start_blocks)
        for (;;)
            pause();
    return value;
}

}  // extern "C"

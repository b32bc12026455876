// SPDX-License-Identifier: Apache-2.0
// libFuzzer target for the command-line parser and the guest init's config
// file. Each input is split at newlines into an argument vector (argument 0
// is the launcher's name). The oracle is a separate, plain model of the
// grammar: the parser must accept exactly the command lines that the model
// accepts, with the same record and the same way to the guest, and
// otherwise write exactly the model's one rejection line. For an accepted
// line, the config file must parse back, with an independent JSON parser,
// to exactly EXEC, its arguments, the entries and the working directory.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "failure.h"
#include "guest_checks.h"
#include "guest_config.h"
#include "launch_options.h"

namespace {

// The cap counts argument 0, and input beyond it is dropped. A list of 64 entries costs 128
// arguments with their flags, so one input can still overfill a list, or pass the limits of 32
// guest arguments and 29 names, but it cannot fill the four lists at once.
constexpr size_t MAX_ARGUMENTS = 400;

// What the model expects of one command line. The remaining fields are compared only when accepted
// is true; a rejected line is judged by its message alone, so fields set before the fault may stay
// as they are.
struct model_result {
    bool accepted = false;
    // The complete text expected on stderr, newline included, and empty for an accepted line.
    std::string message;
    // Indexes into argv of each text the record must refer to; -1 for none.
    int root_dir = -1;
    bool root_read_only = false;
    int vsock_socket = -1;
    // -1 means not given. model_number never returns a negative value, so port 0 counts as given.
    int64_t vsock_port = -1;
    int net_socket = -1;
    // The numeric fields are 64 bits wide because they share the number lambda in model(), whose
    // largest limit, 4294967295, does not fit in 32 signed bits.
    int64_t cpus = 2;
    int64_t mem_mib = 1024;
    int workdir = -1;  // -1: the default "/"
    int log_level = -1;
    int64_t status_fd = -1;
    std::vector<int> shares;
    // Runs parallel to shares: an entry is added only after the list has taken the spec, so the
    // same index serves both.
    std::vector<uint8_t> share_read_only;
    std::vector<int> env;
    std::vector<int> overlay_dirs;
    std::vector<int> injects;
    // The index just after "--". It equals the argument count when "--" comes last, which model()
    // rejects before anything indexes with it.
    int exec_index = -1;
    bool kernel_line = false;
};

// Well-formed UTF-8 as the Unicode standard tables it: each lead byte with
// the range its first continuation byte may take.
// The length of the valid UTF-8 sequence at text[i], by the table of
// well-formed byte sequences (Unicode, table 3-7); 0 where none starts.
size_t model_sequence_length(const std::string &text, size_t i)
{
    const auto b = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    unsigned char first_low = 0x80, first_high = 0xbf;
    if (b <= 0x7f)
        return 1;
    if (b >= 0xc2 && b <= 0xdf)
        length = 2;
    else if (b == 0xe0)
        length = 3, first_low = 0xa0;
    else if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef)
        length = 3;
    else if (b == 0xed)
        length = 3, first_high = 0x9f;
    else if (b == 0xf0)
        length = 4, first_low = 0x90;
    else if (b >= 0xf1 && b <= 0xf3)
        length = 4;
    else if (b == 0xf4)
        length = 4, first_high = 0x8f;
    else
        return 0;
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        const unsigned char low = k == 1 ? first_low : 0x80;
        const unsigned char high = k == 1 ? first_high : 0xbf;
        if (c < low || c > high)
            return 0;
    }
    return length;
}

bool model_utf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        const size_t length = model_sequence_length(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

// Takes an optional sign and decimal digits, nothing else: "+7" and "007" give 7, "-0" gives 0,
// while "-1", "", "+" and " 7" give no value.
std::optional<int64_t> model_number(const std::string &text, int64_t max)
{
    size_t start = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        start = 1;
    }
    // Covers the empty text (0 == 0) and a lone sign (1 == 1) in one test.
    if (start == text.size())
        return std::nullopt;
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
    // Leading zeros go before the length is measured, so that a long but small number such as
    // 0000000000000007 still counts as one digit.
    const size_t first_nonzero = text.find_first_not_of('0', start);
    const std::string digits = first_nonzero == std::string::npos ? "0" : text.substr(first_nonzero);
    // Twelve digits fit easily in 64 bits, so stoll cannot throw on overflow. The limits passed in
    // have at most ten digits, so nothing within range is lost here.
    if (digits.size() > 12)
        return std::nullopt;
    const int64_t value = std::stoll(digits);
    if (value > max || (negative && value != 0))
        return std::nullopt;
    return value;
}

// Text from the command line as a message shows it: control bytes, DEL and
// the UTF-8 forms of U+0085, U+2028 and U+2029 as \xHH, every other byte as it is.
std::string shown(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t length = model_sequence_length(text, i);
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::string sequence = text.substr(i, length == 0 ? 1 : length);
        // Control bytes and DEL, the C1 controls, U+2028 and U+2029, and
        // every byte of no valid sequence: each byte as \xHH.
        const bool escaped = length == 0 || lead < 0x20 || lead == 0x7f ||
                             (lead == 0xc2 && static_cast<unsigned char>(sequence[1]) < 0xa0) ||
                             sequence == "\xe2\x80\xa8" || sequence == "\xe2\x80\xa9";
        for (const char c : sequence) {
            if (escaped) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
                out += hex;
            } else {
                out += c;
            }
        }
        i += sequence.size();
    }
    return out;
}

// Bytes the guest's double-quoted words carry as written.
bool model_quotable(const std::string &text, bool space_allowed)
{
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative and below
    // the lower bound, or above '~'. An empty text passes.
    for (const char c : text)
        if (c < (space_allowed ? ' ' : '!') || c > '~' || c == '"')
            return false;
    return true;
}

// What neither way carries: no NAME=VALUE, an empty name, a name of the guest init's own, not UTF-8.
bool model_env_entry(const std::string &entry)
{
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0)
        return false;
    const std::string name = entry.substr(0, equals);
    for (const char *init_name : {"KRUN_INIT", "KRUN_WORKDIR", "KRUN_INIT_PID1", "KRUN_CONFIG", "KRUN_HOME", "KRUN_TERM",
                                  "KRUN_RLIMITS", "KRUN_DHCP", "KRUN_BLOCK_ROOT_DEVICE", "KRUN_BLOCK_ROOT_FSTYPE",
                                  "KRUN_BLOCK_ROOT_OPTIONS"})
        if (name == init_name)
            return false;
    return model_utf8(entry);
}

// What the kernel's line carries of an accepted entry: a name of upper-case
// letters, digits and '_', no leading digit, which the kernel leaves alone.
bool model_kernel_line_entry(const std::string &entry)
{
    // Relies on model_env_entry having accepted the entry: the '=' is there and the name is not
    // empty, so name[0] exists.
    const size_t equals = entry.find('=');
    const std::string name = entry.substr(0, equals);
    if (name[0] >= '0' && name[0] <= '9')
        return false;
    for (const char c : name)
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return model_quotable(entry.substr(equals + 1), true);
}

// The guest kernel's command line, written out as the library writes it.
std::string model_guest_line(const std::vector<std::string> &args, const model_result &r)
{
    // Only the length of this line is used, by model_kernel_line, so the doubled spaces matter as
    // much as the words. The caller must have an exec_index inside args.
    std::string line = "reboot=k panic=-1 panic_print=0 nomodule console=hvc0 rootfstype=virtiofs rw quiet no-kvmapf "
                       "init=/init.krun  KRUN_INIT=" + args[static_cast<size_t>(r.exec_index)] +
                       " KRUN_WORKDIR=" + (r.workdir < 0 ? std::string("/") : args[static_cast<size_t>(r.workdir)]) + "   ";
    // Repeated names are written out each time, so they add to the length even though
    // model_kernel_line counts such a name once.
    for (size_t i = 0; i < r.env.size(); ++i)
        line += (i == 0 ? "\"" : " \"") + args[static_cast<size_t>(r.env[i])] + "\"";
    line += " ";
#if defined(__x86_64__)
    // One parameter for each device: five fixed ones, one per share and one for the network. Two
    // shares with a network make 8, at 0xd0000000 to 0xd0007000, numbered 5 to 12.
    // model_guest_fault has already limited the shares, so there are at most 11.
    const size_t devices = 5 + r.shares.size() + (r.net_socket >= 0 ? 1 : 0);
    for (size_t device = 0; device < devices; ++device) {
        char parameter[64];
        snprintf(parameter, sizeof parameter, "virtio_mmio.device=4K@0x%x:%zu ", 0xd0000000U + 0x1000U * static_cast<unsigned>(device),
                 5 + device);
        line += parameter;
    }
#endif
    line += " -- ";
    for (size_t arg = static_cast<size_t>(r.exec_index) + 1; arg < args.size(); ++arg)
        line += (arg == static_cast<size_t>(r.exec_index) + 1 ? "\"" : " \"") + args[arg] + "\"";
    return line;
}

// A path in the guest's root, as the library's overlays take it.
std::string model_root_path(std::string path)
{
    // Only one leading slash goes: "/etc" and "etc" become the same path, while "//etc" becomes
    // "/etc" and stays distinct from them.
    if (!path.empty() && path[0] == '/')
        path.erase(0, 1);
    return path;
}

// The guest init's own file, or a path below it.
bool model_at_guest_init(const std::string &root_path)
{
    return root_path == "init.krun" || root_path.rfind("init.krun/", 0) == 0;
}

// What the guest would receive by neither way, after the scan.
std::string model_guest_fault(const std::vector<std::string> &args, const model_result &r)
{
    const std::string &exec = args[static_cast<size_t>(r.exec_index)];
    if (!model_utf8(exec))
        return "invalid value for EXEC: " + shown(exec) + "\n";
    for (size_t arg = static_cast<size_t>(r.exec_index) + 1; arg < args.size(); ++arg)
        if (!model_utf8(args[arg]))
            return "invalid value for ARG: " + shown(args[arg]) + "\n";
    for (size_t i = 0; i < r.shares.size(); ++i) {
        const std::string &spec = args[static_cast<size_t>(r.shares[i])];
        const size_t equals = spec.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string tag = spec.substr(0, equals);
        bool taken = tag == "/dev/root";
        for (size_t k = 0; k < i; ++k) {
            const std::string &earlier = args[static_cast<size_t>(r.shares[k])];
            taken = taken || (earlier.find('=') != std::string::npos && earlier.substr(0, earlier.find('=')) == tag);
        }
        if (equals == 0 || equals > 36 || taken)
            return std::string("invalid value for ") + (r.share_read_only[i] != 0 ? "--share-ro" : "--share") + ": " +
                   shown(spec) + "\n";
    }
#if defined(__x86_64__)
    const size_t max_shares = r.net_socket >= 0 ? 5 : 6;
#else
    const size_t max_shares = r.net_socket >= 0 ? 57 : 59;
#endif
    if (r.shares.size() > max_shares)
        return "too many shares for the guest: " + std::to_string(r.shares.size()) + ", at most " +
               std::to_string(max_shares) + "\n";
    std::vector<std::string> taken_paths;
    for (const int dir : r.overlay_dirs) {
        const std::string path = model_root_path(args[static_cast<size_t>(dir)]);
        if (model_at_guest_init(path) || std::find(taken_paths.begin(), taken_paths.end(), path) != taken_paths.end())
            return "invalid value for --overlay-dir: " + shown(args[static_cast<size_t>(dir)]) + "\n";
        taken_paths.push_back(path);
    }
    for (const int inject : r.injects) {
        const std::string &spec = args[static_cast<size_t>(inject)];
        const size_t equals = spec.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string path = model_root_path(spec.substr(0, equals));
        if (model_at_guest_init(path) || std::find(taken_paths.begin(), taken_paths.end(), path) != taken_paths.end())
            return "invalid value for --inject: " + shown(spec) + "\n";
        taken_paths.push_back(path);
    }
    return "";
}

// Whether the guest kernel's line carries everything as written.
bool model_kernel_line(const std::vector<std::string> &args, const model_result &r)
{
    // False here is no rejection: the command line stays accepted and only the expected handover
    // changes.
    const std::string &exec = args[static_cast<size_t>(r.exec_index)];
    const std::string workdir = r.workdir < 0 ? std::string("/") : args[static_cast<size_t>(r.workdir)];
    if (!model_quotable(exec, false) || !model_quotable(workdir, false))
        return false;
    // "--" consists of quotable bytes, but it is also the separator that model_guest_line writes
    // before the arguments, so it is excluded by name.
    for (size_t arg = static_cast<size_t>(r.exec_index) + 1; arg < args.size(); ++arg)
        if (!model_quotable(args[arg], true) || args[arg] == "--")
            return false;
    for (const int entry : r.env)
        if (!model_kernel_line_entry(args[static_cast<size_t>(entry)]))
            return false;
    // Counts what follows EXEC: with exec_index 3 and five arguments in all, that is 1. Exactly 32
    // still passes.
    const size_t arg_count = args.size() - static_cast<size_t>(r.exec_index) - 1;
    if (arg_count > 32)
        return false;
    // Distinct names, with HOME and TERM left out: HOME, TERM, A, A and B count as 2.
    std::vector<std::string> names;
    for (const int entry : r.env) {
        const std::string &text = args[static_cast<size_t>(entry)];
        const std::string name = text.substr(0, text.find('='));
        if (name != "HOME" && name != "TERM" && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names.size() <= 29 && model_guest_line(args, r).size() <= 2047;
}

// Scans once from left to right and stops at the first fault, then applies the checks that need
// the whole line. A flag given twice keeps its last value, except for the list flags, which
// collect.
model_result model(const std::vector<std::string> &args)
{
    model_result r;
    const int argc = static_cast<int>(args.size());
    int i = 1;
    for (; i < argc; ++i) {
        const std::string &a = args[static_cast<size_t>(i)];
        // Seen only where a flag is expected. After a flag that takes a value, "--" is that value:
        // "--root --" names a directory and does not end the options.
        if (a == "--") {
            r.exec_index = i + 1;
            break;
        }
        if (a == "--root-ro") {
            r.root_read_only = true;
            continue;
        }
        // Comes before the flag's name is examined, so an unknown flag in last place is reported
        // as missing its value, not as unknown.
        if (i + 1 == argc) {
            r.message = "missing value for " + shown(a) + "\n";
            return r;
        }
        const int v = i + 1;
        const std::string &value = args[static_cast<size_t>(v)];
        // Leaves the field untouched when the value is refused.
        auto number = [&](int64_t max, int64_t &field) {
            const auto parsed = model_number(value, max);
            if (!parsed)
                r.message = "invalid value for " + shown(a) + ": " + shown(value) + "\n";
            else
                field = *parsed;
            return parsed.has_value();
        };
        auto list = [&](std::vector<int> &entries) {
            // The 65th entry of a list is answered like a flag that does not exist, and the
            // entries already held stay as they are.
            if (entries.size() == 64) {
                r.message = "unknown flag " + shown(a) + "\n";
                return false;
            }
            entries.push_back(v);
            return true;
        };
        bool ok = true;
        if (a == "--root")
            r.root_dir = v;
        else if (a == "--vsock-sock")
            r.vsock_socket = v;
        else if (a == "--vsock-port")
            ok = number(2147483647, r.vsock_port);
        else if (a == "--net-sock")
            r.net_socket = v;
        else if (a == "--status-fd") {
            int64_t fd = -1;
            ok = number(2147483647, fd);
            // Open for writing in this process, as it is in the launcher's.
            const int flags = ok ? fcntl(static_cast<int>(fd), F_GETFL) : -1;
            // Refuses the three standard descriptors, one that is not open, where F_GETFL gives
            // -1, and one open only for reading. The sign is tested before the access mode because
            // masking -1 would give a meaningless mode.
            if (ok && (fd <= 2 || flags < 0 || (flags & O_ACCMODE) == O_RDONLY)) {
                ok = false;
                r.message = "invalid value for " + shown(a) + ": " + shown(value) + "\n";
            }
            if (ok)
                r.status_fd = fd;
        }
        else if (a == "--cpus")
            ok = number(255, r.cpus);
        else if (a == "--mem")
            ok = number(4294967295, r.mem_mib);
        else if (a == "--workdir") {
            // Checked as it is read, so a malformed directory is a fault even if a later --workdir
            // would have replaced it.
            ok = model_utf8(value);
            if (ok)
                r.workdir = v;
            else
                r.message = "invalid value for " + shown(a) + ": " + shown(value) + "\n";
        }
        else if (a == "--share" || a == "--share-ro") {
            ok = list(r.shares);
            if (ok)
                r.share_read_only.push_back(a == "--share-ro" ? 1 : 0);
        } else if (a == "--env") {
            // The entry is judged before the list's capacity, so a malformed 65th entry is
            // reported as an invalid value.
            ok = model_env_entry(value);
            if (ok)
                ok = list(r.env);
            else
                r.message = "invalid value for " + shown(a) + ": " + shown(value) + "\n";
        }
        else if (a == "--overlay-dir")
            ok = list(r.overlay_dirs);
        else if (a == "--inject")
            ok = list(r.injects);
        else if (a == "--log-level") {
            // A name's position is its level: "off" gives 0 and "warn" gives 2. Case must match.
            const std::vector<std::string> names = {"off", "error", "warn", "info", "debug", "trace"};
            ok = false;
            for (size_t level = 0; level < names.size(); ++level)
                if (value == names[level]) {
                    r.log_level = static_cast<int>(level);
                    ok = true;
                }
            if (!ok)
                r.message = "invalid value for " + shown(a) + ": " + shown(value) + "\n";
        } else {
            r.message = "unknown flag " + shown(a) + "\n";
            ok = false;
        }
        if (!ok)
            return r;
        // Steps over the value; the loop's increment then reaches the next flag. --root-ro takes
        // no value and continues before this.
        ++i;
    }
    // Must precede the guest checks, which index args with exec_index without testing it. It also
    // catches "--" in last place, where exec_index equals argc.
    if (r.root_dir < 0 || r.vsock_socket < 0 || r.vsock_port < 0 || r.exec_index < 0 || r.exec_index >= argc) {
        r.message = USAGE_LINE;
        return r;
    }
    r.message = model_guest_fault(args, r);
    if (!r.message.empty())
        return r;
    r.accepted = true;
    r.kernel_line = model_kernel_line(args, r);
    return r;
}

// abort makes libFuzzer treat the input as a crash. The reason goes to descriptor 2, so this must
// not be called while that descriptor points at the memory file.
[[noreturn]] void finding(const char *what)
{
    fprintf(stderr, "parse_fuzzer: %s\n", what);
    abort();
}

void expect(bool condition, const char *what)
{
    if (!condition)
        finding(what);
}

// An option that was not given is expected to be a null pointer. Callers compare addresses, not
// text, so the record must point at the argument itself.
const char *text_at(char **argv, int index) { return index < 0 ? nullptr : argv[index]; }

template <size_t N>
void expect_list(const std::array<const char *, N> &stored, int32_t count, const std::vector<int> &model_entries,
                 char **argv, const char *what)
{
    // The count is settled first, so the loop reads only entries that the parser claims to have
    // stored.
    expect(count == static_cast<int32_t>(model_entries.size()), what);
    for (size_t i = 0; i < model_entries.size(); ++i)
        expect(stored[i] == argv[model_entries[i]], what);  // the argument itself, not a copy
}

// A spec is the argument itself, split at its first '='.
void expect_specs(const std::array<name_value_spec, MAX_LIST_ENTRIES> &stored, int32_t count,
                  const std::vector<int> &model_entries, char **argv, const char *what)
{
    expect(count == static_cast<int32_t>(model_entries.size()), what);
    for (size_t i = 0; i < model_entries.size(); ++i) {
        const char *word = argv[model_entries[i]];
        const char *equals = strchr(word, '=');
        expect(stored[i].spec == word, what);
        expect(stored[i].name.data() == word && stored[i].name.size() == (equals ? static_cast<size_t>(equals - word) : strlen(word)), what);
        expect(stored[i].value == (equals ? equals + 1 : nullptr), what);
    }
}

// The config file parses back to EXEC with its arguments, one entry per
// name with the last value given, in the order of those last entries, and
// the working directory.
void expect_config(const launch_options &options, const std::vector<std::string> &args,
                   const model_result &expected)
{
    const guest_config config = build_guest_config(options);
    expect(config.data != nullptr, "no config file");
    const std::string text(reinterpret_cast<const char *>(config.data), config.length);
    free(const_cast<uint8_t *>(config.data));
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    expect(!parsed.is_discarded(), "config file is not JSON");
    expect(parsed.is_object() && parsed.size() == 3, "config file is not an object of three keys");

    std::vector<std::string> command(args.begin() + expected.exec_index, args.end());
    std::vector<std::string> env;
    for (size_t i = 0; i < expected.env.size(); ++i) {
        const std::string &entry = args[static_cast<size_t>(expected.env[i])];
        const std::string name = entry.substr(0, entry.find('='));
        bool later = false;
        for (size_t k = i + 1; k < expected.env.size(); ++k) {
            const std::string &other = args[static_cast<size_t>(expected.env[k])];
            later = later || other.substr(0, other.find('=')) == name;
        }
        if (!later)
            env.push_back(entry);
    }
    const std::string workdir = expected.workdir < 0 ? std::string("/") : args[static_cast<size_t>(expected.workdir)];
    expect(parsed.contains("Cmd") && parsed["Cmd"] == command, "config file's Cmd");
    expect(parsed.contains("Env") && parsed["Env"] == env, "config file's Env");
    expect(parsed.contains("WorkingDir") && parsed["WorkingDir"] == workdir, "config file's WorkingDir");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> args = {"velnor-krun"};
    if (size > 0) {
        std::string_view input(reinterpret_cast<const char *>(data), size);
        size_t start = 0;
        while (args.size() < MAX_ARGUMENTS) {
            const size_t end = input.find('\n', start);
            args.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
    }
    // A C string ends at its first NUL, as the kernel would have cut it.
    for (auto &arg : args)
        arg.resize(strlen(arg.c_str()));

    // Exact-size allocations, so that any read past an argument or past the
    // vector's terminating null is caught.
    const int argc = static_cast<int>(args.size());
    auto **argv = static_cast<char **>(malloc((args.size() + 1) * sizeof(char *)));
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i] = static_cast<char *>(malloc(args[i].size() + 1));
        memcpy(argv[i], args[i].c_str(), args[i].size() + 1);
    }
    argv[args.size()] = nullptr;

    // The launcher writes its line to descriptor 2 itself: it goes to a
    // memory file for the run of the parser.
    static const int capture = memfd_create("parse_fuzzer_stderr", MFD_CLOEXEC);
    static const int real_stderr = dup(2);
    expect(capture >= 0 && real_stderr >= 0, "no memory file for stderr");
    expect(ftruncate(capture, 0) == 0 && lseek(capture, 0, SEEK_SET) == 0, "memory file not emptied");
    dup2(capture, 2);
    launch_options options;
    const bool accepted = parse_launch_options(argc, argv, options) && check_for_the_guest(options);
    dup2(real_stderr, 2);
    std::string written(static_cast<size_t>(lseek(capture, 0, SEEK_CUR)), '\0');
    expect(pread(capture, written.data(), written.size(), 0) == static_cast<ssize_t>(written.size()), "stderr not read back");

    const model_result expected = model(args);
    expect(accepted == expected.accepted, "accepted a command line the model rejects, or the other way round");
    if (!accepted) {
        // A line the model's text does not fit in one pipe write is cut at
        // a whole character or escape, the model's text before the mark.
        const size_t mark = written.rfind("...[");
        if (mark != std::string::npos && written.ends_with(" bytes cut]\n") && written != expected.message) {
            expect(expected.message.size() > written.size(), "a line cut that fitted");
            expect(expected.message.compare(0, mark, written, 0, mark) == 0, "cut line differs from the model's");
        } else {
            expect(written == expected.message, "rejection line differs from the model's");
        }
        expect(written.size() <= 4096, "rejection longer than one pipe write");
        expect(written.find('\n') == written.size() - 1, "rejection is not exactly one line");
    } else {
        expect(written.empty(), "accepted command line wrote something");
        expect(options.root_dir == text_at(argv, expected.root_dir), "root_dir");
        expect(options.root_read_only == expected.root_read_only, "root_read_only");
        expect(options.vsock_socket == text_at(argv, expected.vsock_socket), "vsock_socket");
        expect(options.vsock_port == expected.vsock_port && options.vsock_port >= 0, "vsock_port");
        expect(options.net_socket == text_at(argv, expected.net_socket), "net_socket");
        expect(options.cpus == expected.cpus && options.cpus >= 0 && options.cpus <= 255, "cpus");
        expect(options.mem_mib == expected.mem_mib, "mem_mib");
        expect(options.log_level == expected.log_level, "log_level");
        expect(options.status_fd == expected.status_fd, "status_fd");
        if (expected.workdir < 0)
            expect(strcmp(options.workdir, "/") == 0, "default workdir");
        else
            expect(options.workdir == argv[expected.workdir], "workdir");
        expect_specs(options.shares, options.share_count, expected.shares, argv, "shares");
        for (size_t i = 0; i < expected.share_read_only.size(); ++i)
            expect(options.share_read_only[i] == expected.share_read_only[i], "share read_only");
        expect_list(options.env, options.env_count, expected.env, argv, "env");
        expect(options.env[static_cast<size_t>(options.env_count)] == nullptr, "env not closed by a null");
        expect_list(options.overlay_dirs, options.overlay_dir_count, expected.overlay_dirs, argv, "overlay_dirs");
        expect_specs(options.injects, options.inject_count, expected.injects, argv, "injects");
        expect(options.exec.data() == argv + expected.exec_index &&
                   options.exec.size() == static_cast<size_t>(argc - expected.exec_index) && !options.exec.empty() &&
                   options.exec.data()[options.exec.size()] == nullptr,
               "exec");
        expect(kernel_line_carries(options) == expected.kernel_line, "way to the guest");
        expect_config(options, args, expected);
    }
    for (size_t i = 0; i < args.size(); ++i)
        expect(strcmp(argv[i], args[i].c_str()) == 0, "an argument was changed");

    for (size_t i = 0; i < args.size(); ++i)
        free(argv[i]);
    free(argv);
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
#include "status_channel.h"

#include <unistd.h>

#include <cstdlib>

#include "json_text.h"
#include "write_whole.h"

namespace {

// Turns a failed run or a coming start into a JSON line on one shared descriptor. set_status_fd
// stores it here, and both report functions return at once while it is negative. Otherwise they
// hand write_status_line a callable that emits the line.
int status_fd = -1;

// Indexed by failure_kind, so the names must keep the order of its enumerators.
constexpr std::string_view FAILURE_KIND_NAMES[] = {"usage", "host", "library", "memory"};

// A status line, counted first, then written into a block of its length
// and written whole; without memory for the block, written in parts.
template <class Writer>
void write_status_line(Writer write_json)
{
    // write_json runs twice and must emit the same bytes each time: this pass only fixes the
    // block's size for the second.
    json_writer counter;
    write_json(counter);
    auto *block = static_cast<uint8_t *>(malloc(counter.length()));
    if (block == nullptr) {
        json_writer streamed(status_fd);
        write_json(streamed);
        streamed.flush();
        return;
    }
    json_writer json(block, counter.length());
    write_json(json);
    write_whole(status_fd, reinterpret_cast<const char *>(block), json.length());
    free(block);
}

}  // namespace

void set_status_fd(int fd) { status_fd = fd; }

void report_status_failure(failure_kind kind, int status, std::string_view message, const char *call, int32_t code)
{
    if (status_fd < 0)
        return;
    write_status_line([&](json_writer &json) {
        json.raw(R"({"event":"failed","pid":)");
        json.number(getpid());
        json.raw(R"(,"status":)");
        json.number(status);
        json.raw(",\"kind\":");
        json.string(FAILURE_KIND_NAMES[static_cast<size_t>(kind)]);
        if (call != nullptr) {
            json.raw(",\"call\":");
            json.string(call);
            json.raw(",\"code\":");
            json.number(code);
        }
        json.raw(",\"message\":");
        json.string(message);
        json.raw("}\n");
    });
}

void report_status_missing_library(std::string_view message, const char *entry_point)
{
    if (status_fd < 0)
        return;
    write_status_line([&](json_writer &json) {
        json.raw(R"({"event":"failed","pid":)");
        json.number(getpid());
        json.raw(R"(,"status":125,"kind":"library")");
        if (entry_point != nullptr) {
            json.raw(",\"call\":");
            json.string(entry_point);
        }
        json.raw(",\"message\":");
        json.string(message);
        json.raw("}\n");
    });
}

void report_status_starting(int landlock_abi)
{
    if (status_fd < 0)
        return;
    const pid_t pid = getpid();
    write_status_line([pid, landlock_abi](json_writer &json) {
        json.raw(R"({"event":"starting","pid":)");
        json.number(pid);
        json.raw(R"(,"landlock_abi":)");
        json.number(landlock_abi);
        json.raw("}\n");
    });
}

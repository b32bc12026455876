// SPDX-License-Identifier: Apache-2.0
#include "handed_over.h"

#include <cstring>

namespace {

// Notices when memory passed to a library call is altered before the start. remember_handed_over
// stores address, length, hash and label in a growing table; append_changed_regions later hashes
// the same addresses and names those that differ. The bytes themselves are not copied, so the
// caller's memory must stay readable until then.
struct handed_over_region {
    const void *address;
    size_t length;
    uint64_t hash;
    char *label;
};

handed_over_region *regions = nullptr;
size_t region_count = 0;
size_t region_capacity = 0;

}  // namespace

uint64_t fnv1a64(const void *bytes, size_t count)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    const auto *byte = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < count; ++i) {
        // The exclusive-or comes before the multiplication, which wraps modulo 2^64; a count of 0
        // yields the starting value.
        hash ^= byte[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

void remember_handed_over(const void *address, size_t length, const char *label)
{
    if (address == nullptr)
        return;
    if (region_count == region_capacity) {
        // Grows 64, 128, 256 and so on; growing may move the table.
        region_capacity = region_capacity == 0 ? 64 : region_capacity * 2;
        regions = static_cast<handed_over_region *>(reallocate_or_fail(regions, region_capacity, sizeof *regions));
    }
    // Copied by hand: a test may take strdup away from the launcher.
    const size_t label_size = strlen(label) + 1;
    auto *label_copy = static_cast<char *>(reallocate_or_fail(nullptr, label_size, 1));
    memcpy(label_copy, label, label_size);
    regions[region_count++] = {address, length, fnv1a64(address, length), label_copy};
}

void append_changed_regions(text_buffer &out)
{
    bool first = true;
    for (size_t i = 0; i < region_count; ++i) {
        if (fnv1a64(regions[i].address, regions[i].length) == regions[i].hash)
            continue;
        out.append(first ? "" : "; ");
        out.append(regions[i].label);
        first = false;
    }
}

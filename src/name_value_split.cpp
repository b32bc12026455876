// SPDX-License-Identifier: Apache-2.0
#include "name_value_split.h"

#include <cstring>

#include "failure.h"

const char *copy_spec_name(const name_value_spec &spec, const char *malformed_message)
{
    // Checked before the copy is made, so that a malformed spec leaves none behind.
    if (spec.value == nullptr) {
        stderr_line().text(malformed_message).write();
        exit_with_usage();
    }
    char *copy = strdup(spec.spec);
    if (copy == nullptr)
        fail_out_of_memory();
    copy[spec.name.size()] = '\0';
    return copy;
}

// SPDX-License-Identifier: Apache-2.0
#include "name_value_split.h"

#include <cstdio>
#include <cstring>

#include "failure.h"

char *split_name_value(const char *spec, const char *malformed_message, const char *&value)
{
    // Checked before the copy is made, so that a malformed spec leaves none behind.
    const char *equals = strchr(spec, '=');
    if (equals == nullptr) {
        stderr_line().text(malformed_message).write();
        exit_with_usage();
    }
    char *copy = strdup(spec);
    if (copy == nullptr)
        fail_out_of_memory();
    char *separator = copy + (equals - spec);
    *separator = '\0';
    value = separator + 1;
    return copy;
}

// SPDX-License-Identifier: Apache-2.0
#include "dry_run_summary.h"

#include <cstdio>
#include <cstring>

#include "record.h"

void print_dry_run_summary()
{
    // The start call itself is the last of the calls counted.
    fprintf(stderr, "krun-recorder: dry run, no machine started; %u calls configured it, then the start:\n",
            recorded_call_count() - 1);
    const char *line = recorded_lines().data;
    while (line != nullptr && *line != '\0') {
        const char *end = strchr(line, '\n');
        const int length = static_cast<int>(end == nullptr ? strlen(line) : static_cast<size_t>(end - line));
        fprintf(stderr, "krun-recorder:   %.*s\n", length, line);
        line = end == nullptr ? nullptr : end + 1;
    }
    // Which way EXEC, its arguments, entries and working directory took.
    const char *lines = recorded_lines().data;
    if (lines != nullptr && strstr(lines, "\nkrun_set_exec(") != nullptr)
        fprintf(stderr, "krun-recorder: EXEC was handed over on the guest kernel's command line (krun_set_exec)\n");
    else if (lines != nullptr && strstr(lines, "path=\".krun_config.json\", data=") != nullptr)
        fprintf(stderr, "krun-recorder: EXEC was handed over in the guest init's config file (.krun_config.json)\n");
}

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Renders the manual pages with every warning on, and checks that the
# launcher's page and the README name every option of the scan's table,
# and no other.
set -euo pipefail
source_dir=$1
status=0
for page in "$source_dir"/docs/velnor-krun.1 "$source_dir"/docs/krun-recorder.7; do
  warnings=$(groff -ww -z -man "$page" 2>&1; mandoc -Tlint "$page" 2>&1 || true)
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings" >&2
    status=1
  fi
done

# The options of the scan's table, and the words every command line knows.
options=$( (grep -o '{"--[a-z-]*", option_id::' "$source_dir/src/launch_options.h" | grep -o -- '--[a-z-]*'
  printf '%s\n' --help --version --) | sort -u)
[ "$(wc -l <<<"$options")" -ge 17 ] || { echo "found too few options in the table: $options" >&2; exit 1; }

# Each list names every option of the table and no other.
same_options() {
  local where=$1 named=$2
  if [ "$named" != "$options" ]; then
    printf '%s names other options than the table:\n%s\n' "$where" "$(diff <(echo "$options") <(echo "$named"))" >&2
    status=1
  fi
}
# The manual page: the tags of its OPTIONS section.
man_options=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$source_dir/docs/velnor-krun.1" |
  grep -A1 -E '^\.(TP|TQ)$' | grep -E '^\.B' | grep -o -- '\\-\\-[a-z\\-]*' | sed 's/\\//g' | sort -u)
same_options "the manual page's OPTIONS" "$man_options"
# The README: the first column of its table of options.
readme_options=$(grep -E '^\| `--' "$source_dir/README.md" | cut -d'|' -f2 | grep -o -- '`--[a-z-]*`' | tr -d '`' | sort -u)
same_options "the README's table of options" "$readme_options"
exit $status

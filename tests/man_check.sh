#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Renders the manual pages with every warning on, and checks that the
# launcher's page names every option the parser accepts.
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

text=$(groff -Tascii -P-c -man "$source_dir/docs/velnor-krun.1" 2>/dev/null | col -b)
options=$(grep -o 'name == "--[a-z-]*"' "$source_dir/src/launch_options.cpp" | grep -o -- '--[a-z-]*' | sort -u)
[ "$(wc -l <<<"$options")" -ge 14 ] || { echo "found too few options in the parser: $options" >&2; exit 1; }
for option in $options; do
  if ! grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" <<<"$text"; then
    echo "the manual page does not name $option" >&2
    status=1
  fi
done
exit $status

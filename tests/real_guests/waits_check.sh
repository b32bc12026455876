#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The cases never wait without a bound: every loop that waits for a peer
# or a line counts to a limit, and the helpers that wait for a line or a
# process's end give up at theirs. The helpers run here under busybox sh, as in the
# level-1 machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
faults=0
fault() { echo "$*" >&2; faults=$((faults + 1)); }

# Every until or while loop of the cases and the level-1 init either counts
# to a limit (a -lt, -le or -ge test in its first three lines), reads a
# file, or is the init's line every 20 s, which ends with the machine.
unbounded=$(awk '
  /^[[:space:]]*(until|while) / && !/while IFS= read -r / && !/while sleep 20; do echo "level-1: alive"/ {
    loop = FILENAME ":" FNR ": " $0; left = 3
  }
  left > 0 { if ($0 ~ /-(lt|le|ge) /) left = 0; else if (--left == 0) print loop }
' "$here/cases.sh" "$here/init.sh")
[ -z "$unbounded" ] || fault "loops without a limit:$(printf '\n%s' "$unbounded")"
# The helpers, with a bound of one second: each gives up, and says so.
busybox=$(command -v busybox)
result=$("$busybox" sh -c '
  . "$1"
  wait_for_line "^never" /dev/null 1 && echo "wait_for_line found a line" || echo "wait_for_line gave up"
  sleep 100 & sleeper=$!
  wait_bounded "$sleeper" 1; echo "wait_bounded: status $status"
  kill -0 "$sleeper" 2>/dev/null && echo "the sleeper lives" || echo "the sleeper ended"' sh "$here/cases.sh" 2>&1)
for wanted in "wait_for_line gave up" "wait_bounded: status 137" "the sleeper ended"; do
  grep -qxF "$wanted" <<<"$result" || fault "the helpers said [$result], not '$wanted'"
done
[ "$faults" -eq 0 ] || exit 1
echo "bounded waits of the cases: ok"

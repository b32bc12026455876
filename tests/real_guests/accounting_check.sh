#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The runner's accounting of a retried boot, from fixture consoles: a first
# boot whose first section's line follows the console's escape codes and
# whose last section froze, and a second boot of that section. Every case
# of a complete section counts once, and none of the frozen one's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
results=$({ "$here/complete-sections" "$here/fixtures/first-boot.log"
  "$here/complete-sections" "$here/fixtures/second-boot.log"; } | grep '^case ')
expected='case a passed
case b FAILED: x
case c passed
case d passed
case e passed'
if [ "$results" != "$expected" ]; then
  printf 'the runner counted:\n%s\nnot:\n%s\n' "$results" "$expected" >&2
  exit 1
fi
echo "accounting of a retried boot: ok"

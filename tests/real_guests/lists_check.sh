#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The boots' lists are the one source of what boots: every section of the
# cases runs on x86_64, none twice on one architecture, each listed boot is
# the runner's and one ctest test of BUILD's, and a boot added to a list
# becomes a test with no other change.
#
#   tests/real_guests/lists_check.sh BUILD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
faults=0
fault() { echo "$*" >&2; faults=$((faults + 1)); }

defined=$(sed -n 's/^section_\([a-z_]*\)() {$/\1/p' "$here/cases.sh" | grep -vx own | sort)
# The names of the tests ctest has for ARCH's boots in the build DIR, sorted.
boot_tests() {
  ctest --test-dir "$2" -N -L "real-guests-$1" | sed -n "s/^ *Test *#[0-9]*: RealGuests\.$1\.//p" |
    grep -vx 'Prepare\|PrepareDebianRoot' | sort
}
for arch in x86_64 aarch64; do
  listed=$("$here/run" "$arch" --list)
  [ -n "$listed" ] || fault "$arch: the runner lists no boot"
  sections=$(tr , '\n' <<<"$listed" | sort)
  twice=$(uniq -d <<<"$sections")
  [ -z "$twice" ] || fault "$arch: sections in two boots: $twice"
  unknown=$(comm -13 <(echo "$defined") <(echo "$sections" | sort -u))
  [ -z "$unknown" ] || fault "$arch: listed but not in cases.sh: $unknown"
  if [ "$arch" = x86_64 ]; then
    missing=$(comm -23 <(echo "$defined") <(echo "$sections" | sort -u))
    [ -z "$missing" ] || fault "x86_64: in cases.sh but in no boot: $missing"
  fi
  expected=$(tr , - <<<"$listed" | sort)
  actual=$(boot_tests "$arch" "$build")
  [ "$actual" = "$expected" ] || fault "$arch: ctest has [$(echo $actual)], the list [$(echo $expected)]"
  fixtures=$(ctest --test-dir "$build" -N -L "real-guests-$arch")
  for fixture in Prepare PrepareDebianRoot; do
    grep -q ": RealGuests\.$arch\.$fixture\$" <<<"$fixtures" || fault "$arch: no $fixture test"
  done
done

# A boot added to one list, in a copy of this directory: one test more,
# which boots it, and needs the Debian root's disk where it uses the root.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/source"
cp -a "$here" "$work/source/real_guests"
echo "network,statuses 10" >>"$work/source/real_guests/boots/aarch64"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(lists NONE)\nenable_testing()\nadd_subdirectory(real_guests)\n' \
  >"$work/source/CMakeLists.txt"
cmake -S "$work/source" -B "$work/build" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; exit 1; }
added=$(comm -13 <(boot_tests aarch64 "$build") <(boot_tests aarch64 "$work/build"))
[ "$added" = network-statuses ] || fault "a boot added to aarch64's list made the tests [$(echo $added)]"
details=$(ctest --test-dir "$work/build" -N -V -R '^RealGuests\.aarch64\.network-statuses$')
grep -q 'Test command: .*/run "aarch64" "--prepared" "network,statuses"$' <<<"$details" ||
  fault "the added boot's command: $(grep 'Test command' <<<"$details")"
required=$(ctest --test-dir "$work/build" --show-only=json-v1 | python3 -c 'import json, sys
for test in json.load(sys.stdin)["tests"]:
    for property in test["properties"] if test["name"] == "RealGuests.aarch64.network-statuses" else []:
        if property["name"] == "FIXTURES_REQUIRED":
            print(" ".join(property["value"]))')
[ "$required" = "real-guests-aarch64 real-guests-aarch64-debian" ] ||
  fault "the added boot requires the fixtures [$required]"
[ "$faults" -eq 0 ] || exit 1
echo "real-guest lists: ok"

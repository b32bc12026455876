#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The check that the project's libkrun declarations agree with the real
# header must pass as they are, and fail when one parameter type is changed.
set -euo pipefail
compiler=$1 source_dir=$2 real_include=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The check includes "krun.h" from its own folder.
compile() { "$compiler" -std=c++20 -fsyntax-only -isystem "$real_include" "$1/krun_header_check.cpp"; }

compile "$source_dir/src"

# The number of vCPUs planted as a 32-bit value: the library takes 8 bits.
cp "$source_dir/src/krun_header_check.cpp" "$work/"
sed 's/uint8_t num_vcpus/uint32_t num_vcpus/' "$source_dir/src/krun.h" >"$work/krun.h"
if cmp -s "$work/krun.h" "$source_dir/src/krun.h"; then
  echo "the planted change matched nothing in krun.h" >&2
  exit 1
fi
if compile "$work" 2>"$work/errors"; then
  echo "a planted wrong type compiled" >&2
  exit 1
fi
grep -qE "conflicting (declaration of C function|types)" "$work/errors" || { cat "$work/errors" >&2; exit 1; }
echo "the real header check passes, and fails on a planted wrong type: ok"

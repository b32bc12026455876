#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Go example against the stand-in: a launcher started by the spawner
# goroutine for a goroutine that returns outlives it.
#   tests/go_spawner_check.sh LAUNCHER_DIR STANDIN_DIR SOURCE_DIR
set -euo pipefail
launcher_dir=$1 standin_dir=$2 source_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/root"
cp "$source_dir/examples/go-spawner/spawner.go" "$work/"
cd "$work"
export GOCACHE="$work/go-cache" GOPATH="$work/go" GO111MODULE=off
output=$(PATH="$launcher_dir:$PATH" LD_LIBRARY_PATH="$standin_dir" KRUN_RECORDER_START=block \
  timeout 120 go run spawner.go --root "$work/root" --vsock-port 1024 --vsock-sock "$work/v.sock" -- /bin/true)
printf '%s\n' "$output"
grep -qx 'spawner: the machine outlived the goroutine that asked for it' <<<"$output"
grep -qx 'spawner: the machine ended: signal: terminated' <<<"$output"

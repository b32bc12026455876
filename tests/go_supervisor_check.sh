#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Go supervisor against the stand-in: every end classified, stdin and
# stdout carried, SIGTERM and the timeout, its own vsock socket removed and
# another's left; go vet clean. Then the same source with its thread lock or
# its Pdeathsig taken out: the machine outlives the spawner's thread, and
# the check says so.
#   tests/go_supervisor_check.sh LAUNCHER_DIR STANDIN_DIR SOURCE_DIR
set -euo pipefail
launcher_dir=$1 standin_dir=$2 source_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/root"
export GOCACHE="$work/go-cache" GOPATH="$work/go" GO111MODULE=off
export PATH="$launcher_dir:$PATH" LD_LIBRARY_PATH="$standin_dir"
unset KRUN_RECORDER_FILE KRUN_RECORDER_FAIL KRUN_RECORDER_START
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

build() {  # build SOURCE BINARY
  (cd "$(dirname "$1")" && go vet "$(basename "$1")" && go build -o "$2" "$(basename "$1")")
}
cp "$source_dir/examples/go-supervisor/supervisor.go" "$work/supervisor.go"
build "$work/supervisor.go" "$work/supervisor"
echo "go vet: clean"

vsock=$work/v.sock
options=(--root "$work/root" --vsock-port 1024 --vsock-sock "$vsock")
# expect NAME STATUS LINE [ENV...] -- SUPERVISOR-ARGS...: runs the supervisor
# with the environment given, and judges its status and last stderr line.
expect() {
  local name=$1 want_status=$2 want_line=$3
  shift 3
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  local status=0
  env "${env[@]}" timeout 60 "$work/supervisor" "$@" </dev/null >"$work/out" 2>"$work/err" || status=$?
  local line
  line=$(tail -n 1 "$work/err")
  [ "$status" = "$want_status" ] || fail "$name: status $status, not $want_status ($line)"
  [ "$line" = "$want_line" ] || fail "$name: '$line', not '$want_line'"
  echo "$name: $line"
}

expect guest_status 3 "supervisor: machine 3" KRUN_RECORDER_START=exit:3 -- -- "${options[@]}" -- /bin/true
[ ! -e "$vsock" ] || fail "its own machine's vsock socket was left behind"
expect refused_call 125 "supervisor: library 125 krun_add_vsock_port2 -98 velnor-krun: krun_add_vsock_port2 failed: -98" \
  KRUN_RECORDER_FAIL=krun_add_vsock_port2=-98 -- -- "${options[@]}" -- /bin/true
expect usage 2 "supervisor: usage 2 invalid value for --cpus: x" -- -- "${options[@]}" --cpus x -- /bin/true
expect missing_library 125 "supervisor: library 125 velnor-krun: libkrun.so.1: libkrun.so.1: cannot open shared object file: No such file or directory" \
  LD_LIBRARY_PATH=/nonexistent -- -- "${options[@]}" -- /bin/true
expect timeout 143 "supervisor: machine 143 ended by terminated" KRUN_RECORDER_START=block -- --timeout 1 -- "${options[@]}" -- /bin/true
rm -f "$vsock"
# A socket at the path that is not its own machine's: refused, and left.
: >"$vsock"
expect vsock_path_taken 125 "supervisor: host 125 velnor-krun: --vsock-sock $vsock: File exists" -- -- "${options[@]}" -- /bin/true
[ -e "$vsock" ] || fail "another's file at the vsock path was removed"
rm -f "$vsock"

# SIGTERM to the supervisor reaches the machine.
KRUN_RECORDER_START=block "$work/supervisor" -- "${options[@]}" -- /bin/true </dev/null >"$work/out" 2>"$work/err" &
supervisor=$!
for _ in $(seq 100); do [ -S "$vsock" ] && break; sleep 0.1; done
kill -TERM "$supervisor"
status=0
wait "$supervisor" || status=$?
[ "$status" = 143 ] || fail "sigterm: status $status, not 143"
[ "$(tail -n 1 "$work/err")" = "supervisor: machine 143 ended by terminated" ] || fail "sigterm: $(tail -n 1 "$work/err")"
echo "sigterm: $(tail -n 1 "$work/err")"

# The spawner's thread ends right after the start: with the thread locked
# and Pdeathsig set, the kernel kills the machine with it. The launcher is
# started through a wrapper that waits a second before its exec, as a
# launcher slow to arm its own guard would: the window that only Pdeathsig
# closes, opened wide so that the check does not hang on a race.
mkdir "$work/slow"
printf '#!/bin/sh\nsleep 1\nexec "%s/velnor-krun" "$@"\n' "$launcher_dir" >"$work/slow/velnor-krun"
chmod +x "$work/slow/velnor-krun"
thread_ends_the_machine() {  # BINARY: true when the machine ended within the timeout
  local status=0
  PATH="$work/slow:$PATH" KRUN_RECORDER_START=block timeout 5 "$1" --spawner-returns -- "${options[@]}" -- /bin/true \
    </dev/null >"$work/out" 2>"$work/err" || status=$?
  rm -f "$vsock"
  # Killed before its start call, or in it.
  local line
  line=$(tail -n 1 "$work/err")
  [ "$status" = 137 ] && { [ "$line" = "supervisor: killed 137" ] || [ "$line" = "supervisor: machine 137 ended by killed" ]; }
}
thread_ends_the_machine "$work/supervisor" || fail "spawner_returns: the machine outlived the spawner's thread"
echo "spawner_returns: the machine ended with the spawner's thread"
for mutant in LockOSThread Pdeathsig; do
  mkdir -p "$work/$mutant"
  case $mutant in
  LockOSThread) sed '/runtime.LockOSThread() \/\/ the thread every/d' "$work/supervisor.go" >"$work/$mutant/supervisor.go" ;;
  Pdeathsig) sed 's/cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}/_ = syscall.SIGKILL/' \
    "$work/supervisor.go" >"$work/$mutant/supervisor.go" ;;
  esac
  ! cmp -s "$work/supervisor.go" "$work/$mutant/supervisor.go" || fail "the $mutant mutant is the source unchanged"
  (cd "$work/$mutant" && go build -o supervisor supervisor.go)
  survived=no
  thread_ends_the_machine "$work/$mutant/supervisor" || survived=yes
  pkill -KILL -f "$work/root" 2>/dev/null || true
  if [ "$survived" = yes ]; then
    echo "without $mutant: the machine outlived the spawner's thread, as the check expects"
  else
    fail "without $mutant the machine still ended with the spawner's thread: the check cannot tell"
  fi
done

[ "$failures" -eq 0 ] || { echo "go supervisor: $failures failed"; exit 1; }
echo "go supervisor: ok"

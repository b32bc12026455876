#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs a build into a DESTDIR and checks the tree, the installed
# launcher's run-time path, and a dry run of the installed launcher against
# the installed stand-in.
set -euo pipefail
build=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

DESTDIR="$dest" cmake --install "$build" --prefix /usr >/dev/null

expected="usr/bin/velnor-krun
usr/lib/velnor-krun/libkrun.so.1
usr/share/doc/velnor-krun-standin/README.md
usr/share/doc/velnor-krun-standin/changelog.gz
usr/share/doc/velnor-krun-standin/copyright
usr/share/doc/velnor-krun-standin/examples/supervisor.py
usr/share/doc/velnor-krun/README.md
usr/share/doc/velnor-krun/changelog.gz
usr/share/doc/velnor-krun/copyright
usr/share/man/man1/velnor-krun.1.gz
usr/share/man/man7/krun-recorder.7.gz"
actual=$(cd "$dest" && find . -type f -o -type l | sed 's|^\./||' | sort)
if [ "$actual" != "$expected" ]; then
  printf 'installed tree differs:\n--- expected\n%s\n--- installed\n%s\n' "$expected" "$actual" >&2
  exit 1
fi

runpath=$(readelf -d "$dest/usr/bin/velnor-krun" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = "/usr/local/lib64:/usr/local/lib" ] || { echo "installed RUNPATH is '$runpath'" >&2; exit 1; }
if readelf -d "$dest/usr/bin/velnor-krun" | grep -q '(RPATH)'; then echo "installed launcher has an RPATH" >&2; exit 1; fi
soname=$(readelf -d "$dest/usr/lib/velnor-krun/libkrun.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libkrun.so.1" ] || { echo "stand-in SONAME is '$soname'" >&2; exit 1; }

status=0
summary=$(env -i LD_LIBRARY_PATH="$dest/usr/lib/velnor-krun" "$dest/usr/bin/velnor-krun" \
  --root "$dest/usr" --vsock-port 1024 --vsock-sock "$dest/v.sock" -- /bin/true 2>&1 >/dev/null) || status=$?
[ "$status" -eq 0 ] || { echo "installed dry run ended with $status: $summary" >&2; exit 1; }
grep -q '^krun-recorder: dry run' <<<"$summary" || { echo "no dry-run summary: $summary" >&2; exit 1; }
grep -qE "krun_set_root\(ctx_id=0, root_path=\"/proc/self/fd/[0-9]+/\", held=\"$dest/usr\"\) = 0" <<<"$summary" || { echo "summary lacks the root: $summary" >&2; exit 1; }
echo "installed tree, run-time path and dry run: ok"

# SPDX-License-Identifier: Apache-2.0
# The real-guest cases, run by busybox sh inside the machine that runs the
# launcher (see init.sh): each case starts velnor-krun as a supervisor
# would, on the real libkrun, and judges what the guest program printed on
# the launcher's stdout, what stderr said and the exit status. Every case
# ends with one line, "case NAME passed" or "case NAME FAILED: WHY".
#
# The guest program is /bin/probe (probe.cpp): it prints argc=, argN=,
# env=, cmdline_length=, cwd= and the results of its @ actions.

ROOT=/work/root
# Long enough for the largest case on a busy machine (about 30 s unloaded).
LAUNCH_TIMEOUT=${LAUNCH_TIMEOUT:-180}
NL='
'

# The level-1 machine's clock: whole seconds since it booted, or hundredths.
uptime_seconds() { cut -d. -f1 /proc/uptime; }
uptime_centiseconds() { cut -d' ' -f1 /proc/uptime | tr -d .; }

# One launch: the required options, one vCPU, then "$@". Sets $status; the
# launcher's stdout is in /tmp/out (carriage returns dropped), stderr in /tmp/err.
# LAUNCHER_PREFIX, where set, is a command that runs the launcher (setpriv).
launch_in() {
  root=$1; shift
  for attempt in first second; do
    rm -f /tmp/v.sock
    started=$(uptime_seconds)
    # shellcheck disable=SC2086 # LAUNCHER_PREFIX, words without spaces
    timeout -s KILL "$LAUNCH_TIMEOUT" ${LAUNCHER_PREFIX:-} velnor-krun --root "$root" --vsock-port 1024 --vsock-sock /tmp/v.sock \
      --cpus 1 --mem 512 "$@" >/tmp/out.raw 2>/tmp/err
    status=$?
    took=$(($(uptime_seconds) - started))
    # A nested guest that outlives the timeout is taken as hung, and launched once more.
    [ "$status" = 137 ] && [ "$took" -ge "$LAUNCH_TIMEOUT" ] && [ $attempt = first ] || break
    echo "level-1: $case_name: the launch was stopped after $took s; launching again"
  done
  tr -d '\r' </tmp/out.raw >/tmp/out
}
launch() { launch_in "$ROOT" "$@"; }
# A case name from a text: every byte but letters and digits as "_".
name_of() { printf '%s' "$1" | tr -c 'a-zA-Z0-9' _; }

begin() { case_name=$1; faults=; }
fault() { faults="$faults${faults:+; }$(printf '%.160s' "$1")"; }
expect_status() { [ "$status" = "$1" ] || fault "status $status, not $1"; }
expect_out() { grep -qxF -- "$1" /tmp/out || fault "no line '$1' on stdout"; }
expect_no_out() { ! grep -qxF -- "$1" /tmp/out || fault "line '$1' on stdout"; }
expect_err() { grep -qF -- "$1" /tmp/err || fault "stderr lacks '$1'"; }
expect_err_is() {
  [ "$(cat /tmp/err)" = "$1" ] || fault "stderr is '$(head -c 300 /tmp/err)', not '$1'"
}
expect_last_err() {
  [ "$(tail -n 1 /tmp/err)" = "$1" ] || fault "last stderr line is '$(tail -n 1 /tmp/err)', not '$1'"
}
# The guest's whole environment, in any order.
expect_env() {
  actual=$(grep '^env=' /tmp/out | sort)
  wanted=$(printf '%s\n' "$@" | sed 's/^/env=/' | sort)
  [ "$actual" = "$wanted" ] || fault "environment is [$(echo $actual)], not [$(echo $wanted)]"
}
# EXEC came on the kernel's line: the library's own entry shows it.
expect_kernel_line() { grep -q '^env=KRUN_INIT=' /tmp/out || fault "EXEC did not come on the kernel's line"; }
# The same, for a program that prints its environment as JSON.
expect_kernel_line_for() { grep -q '"KRUN_INIT": ' /tmp/out || fault "$1 did not come on the kernel's line"; }
# EXEC came in the init's config file: no KRUN_ entry, and the kernel's line at its fixed length.
expect_config_file() {
  ! grep -q '^env=KRUN_' /tmp/out || fault "a KRUN_ entry reached EXEC"
  expect_out "cmdline_length=${GUEST_CONFIG_LINE_LENGTH:?}"
}
finish() {
  if [ -z "$faults" ]; then
    echo "case $case_name passed"
  else
    echo "case $case_name FAILED: $faults"
    echo "--- stdout"; head -c 2000 /tmp/out; echo "--- stderr"; head -c 2000 /tmp/err; echo "---"
  fi
}

# Waits up to SECONDS for FILE to hold a line matching the pattern; false when it never did.
wait_for_line() {
  pattern=$1 file=$2 limit=$(($3 * 10)) waited=0
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    [ $waited -lt $limit ] || return 1
    usleep 100000; waited=$((waited + 1))
  done
}

# Waits up to SECONDS for process PID to end and sets $status to its status;
# one that outlives them is killed (status 137).
wait_bounded() {
  pid=$1 limit=$(($2 * 10)) waited=0
  while kill -0 "$pid" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ] && [ $waited -lt $limit ]; do
    usleep 100000; waited=$((waited + 1))
  done
  [ $waited -lt $limit ] || kill -9 "$pid" 2>/dev/null
  wait "$pid"; status=$?
}

# A word of length N, made of one letter.
word() { head -c "$1" /dev/zero | tr '\0' "$2"; }

section_statuses() {
  # Status 0 is that of most cases below.
  for code in 7 255; do
    begin "exit_status_$code"; launch -- /bin/probe "@exit=$code"
    expect_status "$code"; expect_out "arg1=@exit=$code"; finish
  done
  begin killed_by_sigkill; launch -- /bin/probe @signal=9; expect_status 137; expect_out "argc=2"; finish
  begin killed_by_sigterm; launch -- /bin/probe @signal=15; expect_status 143; expect_out "argc=2"; finish
  begin missing_exec; launch -- /bin/nonexistent
  expect_status 127; expect_err "Couldn't execute '/bin/nonexistent': ENOENT: No such file or directory"; finish
}

section_arguments() {
  begin arguments_as_written
  launch -- /bin/probe '' 'a b' '$HOME' "it's" ';' '*' 'x=y' 'back\slash' ' lead' '--root-ro'
  expect_status 0
  expect_out "argc=11"; expect_out "arg0=/bin/probe"; expect_out "arg1="; expect_out "arg2=a b"
  expect_out 'arg3=$HOME'; expect_out "arg4=it's"; expect_out "arg5=;"; expect_out "arg6=*"
  expect_out "arg7=x=y"; expect_out 'arg8=back\\slash'; expect_out "arg9= lead"; expect_out "arg10=--root-ro"
  finish

  # A name given again replaces the earlier entry, HOME and TERM the kernel's.
  begin environment_and_workdir
  launch --env A=1 --env 'B=x y' --env C= --env 'D=a;$b' --env HOME=/srv --env TERM=dumb --env A=2 --workdir /srv -- /bin/probe
  expect_status 0
  expect_env A=2 'B=x y' C= 'D=a;$b' HOME=/srv TERM=dumb KRUN_INIT=/bin/probe KRUN_WORKDIR=/srv
  expect_out "cwd=/srv"; finish

  # Names the guest kernel would take for its own parameters go in the
  # init's config file: EXEC gets them, and the kernel acts on none.
  begin kernel_parameters_in_env_reach_exec
  launch --env panic=0 --env quiet=no --env mem=32M --env http_proxy=x -- /bin/probe @show=/proc/sys/kernel/panic @machine
  expect_status 0; expect_config_file
  expect_env panic=0 quiet=no mem=32M http_proxy=x HOME=/ TERM=linux
  expect_out 'show -1\x0a'
  mem=$(sed -n 's/^mem_total_mib=//p' /tmp/out)
  [ -n "$mem" ] && [ "$mem" -ge 400 ] || fault "guest memory ${mem:-unknown} MiB for --mem 512"
  finish

  begin relative_exec_on_the_default_path
  launch -- probe x; expect_status 0; expect_out "arg1=x"; finish

  # The kernel line's counts, both at their limits at once: EXEC goes on
  # the line (the library's KRUN_INIT shows it); one past either, in the
  # init's config file.
  names=; i=1; while [ $i -le 29 ]; do names="$names --env N$i=v$i"; i=$((i + 1)); done
  set --; i=1; while [ $i -le 32 ]; do set -- "$@" "a$i"; i=$((i + 1)); done
  begin thirty_two_arguments_and_twenty_nine_names
  # shellcheck disable=SC2086 # $names, words without spaces
  launch $names --env HOME=/ --env TERM=linux -- /bin/probe "$@"
  expect_status 0; expect_out "argc=33"; expect_out "arg32=a32"; expect_out "env=N1=v1"; expect_out "env=N29=v29"
  expect_kernel_line; finish

  begin thirty_three_arguments_in_the_config_file
  launch -- /bin/probe "$@" a33
  expect_status 0; expect_out "argc=34"; expect_out "arg33=a33"; expect_config_file; finish

  begin thirty_names_in_the_config_file
  # shellcheck disable=SC2086 # $names, words without spaces
  launch $names --env N30=v30 -- /bin/probe
  expect_status 0; expect_out "env=N1=v1"; expect_out "env=N30=v30"; expect_config_file; finish

  # A line of exactly 2,047 bytes, as the launcher counts it, through one
  # long argument; then through an entry, without any argument.
  base=$(( ${GUEST_LINE_BASE:?} ))
  begin longest_line_through_an_argument
  long=$(word $((2047 - base)) y)
  launch -- /bin/probe "$long"
  expect_status 0; expect_out "cmdline_length=2047"; expect_out "arg1=$long"; expect_kernel_line; finish

  begin longest_line_without_arguments
  long=$(word $((2047 - base - 2)) z)
  launch --env "Z=$long" -- /bin/probe
  expect_status 0; expect_out "cmdline_length=2047"; expect_out "env=Z=$long"; finish

  begin one_byte_more_in_the_config_file
  long=$(word $((2048 - base)) y)
  launch -- /bin/probe "$long"
  expect_status 0; expect_out "arg1=$long"; expect_config_file; finish
}

section_refusals() {
  # What neither way carries: the guest init drops an entry without "=",
  # crashes on an empty name, takes KRUN_INIT, KRUN_WORKDIR and
  # KRUN_INIT_PID1 for itself, and ignores a config file that is not UTF-8.
  # The other names the init reads, on the kernel's line before EXEC, mount
  # another root or read another config file: refused as well.
  # A byte of no valid UTF-8 is escaped on the line, as \xHH.
  bad=$(printf '\377')
  for entry in NOEQ =x KRUN_INIT=/bin/true KRUN_WORKDIR=/tmp KRUN_INIT_PID1=1 "A=$bad" \
    KRUN_BLOCK_ROOT_DEVICE=/dev/nonexistent KRUN_CONFIG=/etc/passwd; do
    shown=$entry; [ "$entry" != "A=$bad" ] || shown='A=\xff'
    begin "refused_env_$(name_of "$entry")"
    launch --env "$entry" -- /bin/probe 'a"b'; expect_status 2; expect_err_is "invalid value for --env: $shown"; finish
  done
  begin refused_arg_not_utf8
  launch -- /bin/probe "$bad"; expect_status 2; expect_err_is 'invalid value for ARG: \xff'; finish
  begin refused_exec_not_utf8
  launch -- "/bin/$bad"; expect_status 2; expect_err_is 'invalid value for EXEC: /bin/\xff'; finish
  begin refused_workdir_not_utf8
  launch --workdir "/$bad" -- /bin/probe; expect_status 2; expect_err_is 'invalid value for --workdir: /\xff'; finish
  begin refused_inject_of_the_config_file
  : >/work/empty
  launch --inject /.krun_config.json=/work/empty -- /bin/probe 'a"b'
  expect_status 2; expect_err_is "invalid value for --inject: /.krun_config.json=/work/empty"; finish

  # The library lays the guest init at /init.krun: unrefused, either took
  # its place, and the machine ended with 0 before EXEC.
  for row in "--overlay-dir /init.krun|invalid value for --overlay-dir: /init.krun" \
             "--inject /init.krun=/work/empty|invalid value for --inject: /init.krun=/work/empty"; do
    begin "refused_$(name_of "${row%%|*}")"
    # shellcheck disable=SC2086 # the row's options, words without spaces
    launch ${row%%|*} -- /bin/probe; expect_status 2; expect_err_is "${row#*|}"; finish
  done

  # A host file a tenant replaced: only a regular file is read, and never
  # through a link in its last component.
  echo "root-secret" >/work/root-secret
  ln -sfn /work/root-secret /work/motd
  for row in "/work/motd|Too many levels of symbolic links" "/dev/zero|Invalid argument" "/work|Is a directory"; do
    begin "refused_host_file_$(name_of "${row%%|*}")"
    launch --inject "/f=${row%%|*}" -- /bin/probe @read=/f
    expect_status 125; expect_err_is "${row%%|*}: ${row#*|}"; expect_no_out "arg0=/bin/probe"; finish
  done

  # Given twice, one of the two would be lost in the guest.
  for row in "--share a=/work --share-ro a=/tmp|invalid value for --share-ro: a=/tmp" \
             "--share /dev/root=/work|invalid value for --share: /dev/root=/work" \
             "--overlay-dir /etc --overlay-dir etc|invalid value for --overlay-dir: etc" \
             "--inject /etc/hostname=/work/empty --overlay-dir /etc --inject etc/hostname=/work/empty|invalid value for --inject: etc/hostname=/work/empty" \
             "--inject /d=/work/empty --overlay-dir /d|invalid value for --inject: /d=/work/empty"; do
    begin "refused_given_twice_$(name_of "${row%%|*}")"
    # shellcheck disable=SC2086 # the row's options, words without spaces
    launch ${row%%|*} -- /bin/probe; expect_status 2; expect_err_is "${row#*|}"; finish
  done

  # Host paths the guest would never get.
  : >/work/file
  begin refused_missing_root
  launch_in /nonexistent -- /bin/probe
  expect_status 125; expect_err_is "velnor-krun: --root /nonexistent: No such file or directory"; finish
  begin refused_root_file
  launch_in /work/file -- /bin/probe
  expect_status 125; expect_err_is "velnor-krun: --root /work/file: Not a directory"; finish
  for share in "--share data=/nonexistent|--share /nonexistent: No such file or directory" \
               "--share data=/work/file|--share /work/file: Not a directory" \
               "--share-ro data=/nonexistent|--share-ro /nonexistent: No such file or directory"; do
    begin "refused_$(name_of "${share%%|*}")"
    launch ${share%%|*} -- /bin/probe; expect_status 125; expect_err_is "velnor-krun: ${share#*|}"; finish
  done
  begin refused_missing_workdir
  launch --workdir /nonexistent -- /bin/probe
  expect_status 125; expect_err_is "velnor-krun: --workdir /nonexistent: No such file or directory"; finish
  begin refused_net_socket_file
  launch --net-sock /work/file -- /bin/probe
  expect_status 125; expect_err_is "velnor-krun: --net-sock /work/file: Socket operation on non-socket"; finish
  begin refused_missing_net_socket
  launch --net-sock /work/none.sock -- /bin/probe
  expect_status 125; expect_err_is "velnor-krun: --net-sock /work/none.sock: No such file or directory"; finish
  begin refused_vsock_in_a_missing_directory
  rm -f /tmp/v.sock
  timeout -s KILL 30 velnor-krun --root "$ROOT" --vsock-port 1024 --vsock-sock /nonexistent/v.sock -- /bin/probe \
    >/tmp/out 2>/tmp/err
  status=$?
  expect_status 125; expect_err_is "velnor-krun: --vsock-sock /nonexistent/v.sock: No such file or directory"; finish
  # Where the machine could not bind its socket: unchecked, EXEC ran and nobody heard the guest.
  long_socket=/tmp/$(word 103 s)
  mkdir -p /work/read-only && mount -t tmpfs -o ro tmpfs /work/read-only
  for row in "|No such file or directory" "$long_socket|File name too long" "/work/read-only/v.sock|Read-only file system"; do
    path=${row%%|*}
    begin "refused_vsock_socket_$(name_of "${row#*|}")"
    timeout -s KILL 30 velnor-krun --root "$ROOT" --vsock-port 1024 --vsock-sock "$path" -- /bin/probe >/tmp/out 2>/tmp/err
    status=$?
    expect_status 125; expect_err_is "velnor-krun: --vsock-sock $path: ${row#*|}"; finish
  done
  begin refused_net_socket_too_long
  launch --net-sock "$long_socket" -- /bin/probe
  expect_status 125; expect_err_is "velnor-krun: --net-sock $long_socket: File name too long"; finish
}

section_files() {
  mkdir -p /work/data /work/ro
  echo "from the host" >/work/ro/host-file
  # A link in the last component of the root's or a share's path: whoever
  # may write the directory that holds it could have planted it. With a
  # trailing "/" it is the caller's own choice, and the library follows it.
  ln -sfn /work/root /work/root-link; ln -sfn /work/data /work/data-link; ln -sfn / /work/host-root
  begin refused_root_through_a_link
  launch_in /work/host-root -- /bin/probe @ls=/
  expect_status 125; expect_err_is "velnor-krun: --root /work/host-root: Too many levels of symbolic links"; finish
  begin refused_share_through_a_link
  launch --share data=/work/data-link -- /bin/probe
  expect_status 125; expect_err_is "velnor-krun: --share /work/data-link: Too many levels of symbolic links"; finish
  begin root_and_share_through_links_with_a_trailing_slash
  rm -f /work/data/written
  launch_in /work/root-link/ --share data=/work/data-link/ -- /bin/sh -c 'mount -t virtiofs data /mnt && /bin/probe @write=/mnt/written=hello'
  expect_status 0; expect_out "write ok /mnt/written"
  [ "$(cat /work/data/written 2>/dev/null)" = hello ] || fault "the host has no file with the guest's text"
  finish

  # The library opens a share at every mount by the guest. Held by the
  # launcher, it is the directory checked, whatever the guest renames or
  # links in its root or in another share on the way to it.
  echo HOST-SECRET >/work/key
  mkdir -p /work/hostsecret && echo HOST-SECRET >/work/hostsecret/key
  rm -rf /work/swap-root; cp -a /guest-root /work/swap-root
  mkdir -p /work/swap-root/srv/x/hostsecret && echo SHARE-OWN >/work/swap-root/srv/x/hostsecret/mark
  begin share_inside_the_root_renamed_by_the_guest
  launch_in /work/swap-root --share data=/work/swap-root/srv/x/hostsecret -- /bin/sh -c \
    'busybox mv /srv/x /srv/x.old && busybox ln -s /work /srv/x && mount -t virtiofs data /mnt && cat /mnt/* &&
     echo guest >/mnt/written'
  expect_status 0; expect_out SHARE-OWN; expect_no_out HOST-SECRET
  [ ! -e /work/hostsecret/written ] || fault "the guest wrote into the host's directory"
  [ "$(cat /work/swap-root/srv/x.old/hostsecret/written 2>/dev/null)" = guest ] || fault "the share lacks the guest's file"
  finish

  rm -rf /work/up; mkdir -p /work/up/x/hostsecret && echo SHARE-OWN >/work/up/x/hostsecret/mark
  begin share_inside_another_share_renamed_by_the_guest
  launch --share up=/work/up --share data=/work/up/x/hostsecret -- /bin/sh -c \
    'mount -t virtiofs up /mnt && busybox mv /mnt/x /mnt/x.old && busybox ln -s /work /mnt/x &&
     mount -t virtiofs data /srv/data && cat /srv/data/* && echo guest >/srv/data/written'
  expect_status 0; expect_out SHARE-OWN; expect_no_out HOST-SECRET
  [ ! -e /work/hostsecret/written ] || fault "the guest wrote into the host's directory"
  [ "$(cat /work/up/x.old/hostsecret/written 2>/dev/null)" = guest ] || fault "the share lacks the guest's file"
  finish

  # Swapped on the host after the check, between two mounts by the guest.
  rm -rf /work/swap /work/swap.old; mkdir /work/swap && echo ORIGINAL >/work/swap/mark
  begin share_swapped_on_the_host_between_two_mounts
  rm -f /tmp/v.sock
  timeout -s KILL "$LAUNCH_TIMEOUT" velnor-krun --root "$ROOT" --vsock-port 1024 --vsock-sock /tmp/v.sock --cpus 1 \
    --mem 512 --share data=/work/swap -- /bin/sh -c \
    'mount -t virtiofs data /mnt && echo "first $(cat /mnt/mark)" && busybox umount /mnt && i=0 &&
     until mount -t virtiofs data /mnt && busybox ls /mnt | busybox grep -qx go; do
       busybox umount /mnt 2>/dev/null; i=$((i + 1)); [ $i -lt 120 ] || exit 9; busybox sleep 1; done &&
     echo "second $(cat /mnt/mark)"' >/tmp/out.raw 2>/tmp/err &
  launcher=$!
  if wait_for_line '^first ' /tmp/out.raw 120; then
    mv /work/swap /work/swap.old && mkdir /work/swap && echo SWAPPED-IN >/work/swap/mark
    : >/work/swap/go; : >/work/swap.old/go
  else
    fault "the guest never read the share a first time"
  fi
  wait "$launcher"; status=$?; tr -d '\r' </tmp/out.raw >/tmp/out
  expect_status 0; expect_out "first ORIGINAL"; expect_out "second ORIGINAL"; expect_no_out "second SWAPPED-IN"
  finish

  # The library binds a vsock path only when the guest's device starts, and
  # a bind it loses is only a warning: a second launcher on a live one's
  # path is refused, and the first machine's socket stays its own.
  begin second_launcher_on_a_live_vsock_path
  rm -f /tmp/a.sock
  timeout -s KILL "$LAUNCH_TIMEOUT" velnor-krun --root "$ROOT" --vsock-port 1024 --vsock-sock /tmp/a.sock --cpus 1 \
    --mem 512 -- /bin/probe @sleep=20 >/tmp/out.raw 2>/tmp/err &
  first=$!
  wait_for_line '^cwd=' /tmp/out.raw 120 || fault "the first guest never ran"
  [ -S /tmp/a.sock ] || fault "the first machine bound no socket"
  before=$(ls -i /tmp/a.sock 2>/dev/null)
  timeout -s KILL 60 velnor-krun --root "$ROOT" --vsock-port 1024 --vsock-sock /tmp/a.sock --cpus 1 --mem 512 \
    -- /bin/probe >/tmp/second.out 2>/tmp/second.err
  second=$?
  [ "$second" = 125 ] || fault "the second launcher ended with $second, not 125"
  [ "$(cat /tmp/second.err)" = "velnor-krun: --vsock-sock /tmp/a.sock: Address already in use" ] ||
    fault "the second launcher's stderr is '$(head -c 200 /tmp/second.err)'"
  [ "$(ls -i /tmp/a.sock 2>/dev/null)" = "$before" ] || fault "the first machine's socket changed"
  wait "$first"; status=$?; tr -d '\r' </tmp/out.raw >/tmp/out
  expect_status 0; expect_out "arg1=@sleep=20"
  rm -f /tmp/a.sock
  finish

  # The machine's process confined to what it was given: a probe in it,
  # seconds into the start call while the guest runs, tries the host.
  rm -rf /work/probe-root /work/probe-data; cp -a /guest-root /work/probe-root
  mkdir -p /work/probe-root/dev /work/probe-root/proc /work/probe-root/sys /work/probe-data
  echo "the host's" >/work/outside; echo "for the guest" >/work/injected-host; echo "shared" >/work/probe-data/note
  begin machine_process_reaches_only_what_it_was_given
  rm -f /tmp/v.sock
  LD_PRELOAD=/usr/local/lib/libconfinement_probe.so VELNOR_KRUN_PROBE_DELAY=2 \
  VELNOR_KRUN_PROBES="read=/work/outside;list=/work;read=/work/injected-host;write=/tmp/made;exec=/bin/true;mknod=/work/probe-data/node;write=/work/probe-data/made;write=/work/probe-root/made;read=/work/probe-root/bin/probe" \
    timeout -s KILL "$LAUNCH_TIMEOUT" velnor-krun --root /work/probe-root --root-ro --vsock-port 1024 --vsock-sock /tmp/v.sock \
    --cpus 1 --mem 512 --share data=/work/probe-data --inject /injected=/work/injected-host --status-fd 3 -- /bin/sh -c \
    'mount -t virtiofs data /mnt && cat /mnt/note /injected && /bin/probe @sleep=6 @write=/mnt/guest=x' \
    3>/tmp/status >/tmp/out.raw 2>/tmp/err
  status=$?; tr -d '\r' </tmp/out.raw >/tmp/out
  expect_status 0; expect_out shared; expect_out "for the guest"; expect_out "write ok /mnt/guest"
  echo "confinement: $(cat /tmp/status)"
  grep -q '"landlock_abi":[1-9]' /tmp/status || fault "the status line says no confinement: $(cat /tmp/status)"
  for line in "read /work/outside: EACCES" "list /work: EACCES" "read /work/injected-host: EACCES" \
    "write /tmp/made: EACCES" "exec /bin/true: EACCES" "mknod /work/probe-data/node: EACCES" \
    "write /work/probe-data/made: ok" "write /work/probe-root/made: EACCES" "read /work/probe-root/bin/probe: ok"; do
    grep -qxF "probe $line" /tmp/err || fault "stderr lacks 'probe $line'"
  done
  [ ! -e /tmp/made ] && [ ! -e /work/probe-data/node ] || fault "the machine's process made a file outside, or a device"
  finish

  # The guest's renames of the held-paths rows, with the library handed the
  # plain paths: the confinement alone stops them.
  rm -rf /work/swap-root; cp -a /guest-root /work/swap-root; rm -f /work/hostsecret/written
  mkdir -p /work/swap-root/srv/x/hostsecret && echo SHARE-OWN >/work/swap-root/srv/x/hostsecret/mark
  begin plain_share_path_renamed_by_the_guest_stopped_by_the_confinement
  LAUNCHER_PREFIX="env LD_PRELOAD=/usr/local/lib/libheld_paths_undone.so"
  launch_in /work/swap-root --share data=/work/swap-root/srv/x/hostsecret -- /bin/sh -c \
    'busybox mv /srv/x /srv/x.old && busybox ln -s /work /srv/x && mount -t virtiofs data /mnt; cat /mnt/key /mnt/mark;
     echo guest >/mnt/written; echo tried'
  LAUNCHER_PREFIX=
  expect_out tried; expect_no_out HOST-SECRET
  [ ! -e /work/hostsecret/written ] || fault "the guest wrote into the host's directory"
  finish

  # A virtio-fs tag holds 36 bytes, UTF-8 as any.
  tag=; i=0; while [ $i -lt 18 ]; do tag="${tag}é"; i=$((i + 1)); done
  begin share_read_only_with_a_tag_of_36_bytes_of_utf8
  launch --share-ro "$tag=/work/ro" -- /bin/sh -c "mount -t virtiofs '$tag' /mnt && /bin/probe @write=/mnt/written=x @read=/mnt/host-file @ls=/mnt"
  expect_status 0; expect_out "write /mnt/written: Read-only file system"; expect_out "ls /mnt: host-file"
  expect_out "$(/bin/probe @read=/work/ro/host-file | grep '^read ' | sed 's|/work/ro|/mnt|')"
  [ ! -e /work/ro/written ] || fault "a file appeared on the host"
  finish

  begin refused_share_with_a_tag_of_37_bytes
  launch --share "${tag}x=/work/ro" -- /bin/probe
  expect_status 2; expect_err_is "invalid value for --share: ${tag}x=/work/ro"; finish
  begin refused_share_with_an_empty_tag
  launch --share "=/work/ro" -- /bin/probe
  expect_status 2; expect_err_is "invalid value for --share: =/work/ro"; finish

  begin overlays_and_injected_files
  echo "injected-host" >/work/hostname
  head -c 3145728 /dev/urandom >/work/big
  before=$(ls -la "$ROOT" "$ROOT/etc" | md5sum)
  launch --overlay-dir /etc --inject /etc/hostname=/work/hostname --inject /big=/work/big -- \
    /bin/probe @read=/etc/hostname @read=/big @show=/etc/hostname @read=/etc/passwd @ls=/etc
  expect_status 0; expect_out "show injected-host\\x0a"
  expect_out "$(/bin/probe @read=/work/hostname | grep '^read ' | sed 's|/work/hostname|/etc/hostname|')"
  expect_out "$(/bin/probe @read=/work/big | grep '^read ' | sed 's|/work/big|/big|')"
  # What the guest sees of the root's own /etc under an overlay directory.
  expect_out "read /etc/passwd: Bad file descriptor"
  expect_out "ls /etc: Bad file descriptor"
  [ "$(ls -la "$ROOT" "$ROOT/etc" | md5sum)" = "$before" ] || fault "the host root changed"
  [ "$(cat "$ROOT/etc/hostname")" = "root-own" ] || fault "the root's own /etc/hostname changed"
  finish

  # Roots that no writable run has touched: the guest init creates dev,
  # proc and sys where they are missing, which a read-only root refuses.
  rm -rf /work/ro-root; cp -a /guest-root /work/ro-root; mkdir /work/ro-root/dev /work/ro-root/sys
  begin refused_read_only_root_without_proc
  launch_in /work/ro-root --root-ro -- /bin/probe
  expect_status 125; expect_err_is "velnor-krun: --root-ro /work/ro-root/proc: No such file or directory"; finish

  begin read_only_root_with_its_mount_points_as_overlay_directories
  rm -rf /work/bare-root; cp -a /guest-root /work/bare-root
  launch_in /work/bare-root --root-ro --overlay-dir /dev --overlay-dir /proc --overlay-dir /sys -- \
    /bin/probe @show=/proc/sys/kernel/panic @ls=/sys/class
  expect_status 0; expect_out "arg0=/bin/probe"; expect_out 'show -1\x0a'; expect_out "probe done"
  [ ! -e /work/bare-root/proc ] || fault "a mount point appeared in the host root"
  finish

  begin read_only_root
  mkdir /work/ro-root/proc
  launch_in /work/ro-root --root-ro -- /bin/probe @write=/written=x
  expect_status 0; expect_out "write /written: Read-only file system"
  [ ! -e /work/ro-root/written ] || fault "a file appeared in the host root"
  finish
}

section_machine() {
  # The vsock pair: the library listens at the --vsock-sock path, the
  # supervisor connects there, and reaches the guest program that listens
  # on the port.
  begin vsock_supervisor_connects_to_the_guest_listening_on_the_port
  rm -f /tmp/v.sock /tmp/host-out
  timeout -s KILL "$LAUNCH_TIMEOUT" velnor-krun --root "$ROOT" --vsock-port 1024 --vsock-sock /tmp/v.sock --cpus 1 \
    --mem 512 -- /bin/probe @vsock-listen=1024 >/tmp/out.raw 2>/tmp/err &
  launcher=$!
  if wait_for_line '^vsock listening' /tmp/out.raw 120; then
    /bin/probe @unix-send=/tmp/v.sock=hello >/tmp/host-out 2>&1
  else
    fault "the guest never listened on its vsock port"
  fi
  wait "$launcher"; status=$?; tr -d '\r' </tmp/out.raw >/tmp/out
  expect_status 0; expect_out "vsock got hello"
  grep -qx 'unix reply echo hello' /tmp/host-out || fault "the supervisor got '$(grep unix /tmp/host-out)'"
  finish

  # What a Go supervisor sees when it stops the machine with SIGTERM (its
  # timeout): Go's ExitCode() is -1, the signal SIGTERM, which the example
  # reports as 143, the shell's view.
  begin go_supervisor_stops_the_machine_with_sigterm
  rm -f /tmp/v.sock
  timeout -s KILL "$LAUNCH_TIMEOUT" go-supervisor --timeout 45 -- --root "$ROOT" --vsock-port 1024 --vsock-sock /tmp/v.sock \
    --cpus 1 --mem 512 -- /bin/probe @sleep=120 </dev/null >/tmp/out.raw 2>/tmp/err
  status=$?; tr -d '\r' </tmp/out.raw >/tmp/out
  expect_status 143; expect_out "arg1=@sleep=120"; expect_last_err "supervisor: machine 143 ended by terminated"
  finish

  # The other way round: the guest program connecting to the port on the
  # host side reaches nobody, with a socket at the path or without.
  begin vsock_guest_connecting_to_the_port_reaches_nobody
  launch -- /bin/probe @vsock-connect=1024
  echo "vsock: the guest's connect to port 1024: $(grep 'vsock-connect' /tmp/out)"
  expect_status 0; expect_out "vsock-connect 1024: Connection reset by peer"
  finish

  begin cpus_and_memory
  rm -f /tmp/v.sock
  timeout -s KILL "$LAUNCH_TIMEOUT" velnor-krun --root "$ROOT" --vsock-port 1024 --vsock-sock /tmp/v.sock \
    --cpus 3 --mem 300 -- /bin/probe @machine >/tmp/out.raw 2>/tmp/err
  status=$?; tr -d '\r' </tmp/out.raw >/tmp/out
  expect_status 0; expect_out "cpus=3"
  # What the machine leaves at its vsock path: the socket it bound (the stand-in plays it so).
  if [ -S /tmp/v.sock ]; then after_exit=present; else after_exit=absent; fi
  [ "$after_exit" = present ] || fault "the machine took its vsock socket with it"
  mem=$(sed -n 's/^mem_total_mib=//p' /tmp/out)
  # The guest kernel reports a total near what was asked (308 MiB seen on x86_64, 270 on AArch64).
  [ -n "$mem" ] && [ "$mem" -ge 250 ] && [ "$mem" -le 320 ] || fault "guest memory ${mem:-unknown} MiB for --mem 300"
  finish

  begin failing_start_lines_then_the_launchers
  mv /usr/lib/libkrunfw.so.5 /usr/lib/libkrunfw.so.5.hidden
  launch --log-level error -- /bin/probe
  mv /usr/lib/libkrunfw.so.5.hidden /usr/lib/libkrunfw.so.5
  expect_status 125; expect_err "libkrunfw.so.5"; expect_last_err "velnor-krun: krun_start_enter failed: -2"
  [ "$(wc -l </tmp/err)" -ge 2 ] || fault "the library said nothing before the launcher's line"
  finish

  begin parent_death_ends_the_machine
  rm -f /tmp/v.sock /tmp/launcher.pid
  sh -c 'velnor-krun --root '"$ROOT"' --vsock-port 1024 --vsock-sock /tmp/v.sock --cpus 1 -- /bin/probe @sleep=120 \
    >/tmp/out 2>/tmp/err & echo $! >/tmp/launcher.pid; wait' &
  parent=$!
  wait_for_line '^cwd=' /tmp/out 180 || fault "the guest never ran within 180 s"
  launcher=$(cat /tmp/launcher.pid)
  start=$(uptime_centiseconds)
  kill -9 "$parent"
  polls=0
  while [ -d "/proc/$launcher" ] && [ "$(cut -d' ' -f3 "/proc/$launcher/stat" 2>/dev/null)" != Z ] && [ $polls -lt 1000 ]; do
    usleep 10000; polls=$((polls + 1))
  done
  end=$(uptime_centiseconds)
  wait "$parent" 2>/dev/null
  elapsed=$(( (end - start) * 10 ))
  echo "parent death: the machine ended ${elapsed} ms after its parent was killed"
  grep -q '^cwd=' /tmp/out || fault "the guest never ran"
  [ $polls -lt 1000 ] || fault "the launcher outlived its parent by 10 s"
  finish

  # What each signal to the launcher does to the guest program and the
  # status; measured and printed, and judged against what was seen before.
  # The last row's supervisor blocks its stopping signals (to read them from
  # a signalfd) and hands the mask on: SIGTERM must still stop the machine.
  for row in default:TERM:143:nothing default:INT:100:'got SIGINT' default:HUP:129:nothing default:KILL:137:nothing \
    blocked:TERM:143:nothing; do
    signals=${row%%:*}; row=${row#*:}
    sig=${row%%:*}; rest=${row#*:}; wanted_status=${rest%%:*}; wanted_seen=${rest#*:}
    if [ "$signals" = default ]; then begin "stopping_with_sig$(echo "$sig" | tr A-Z a-z)"
    else begin "stopping_with_sig$(echo "$sig" | tr A-Z a-z)_blocked_by_the_supervisor"; fi
    rm -f /tmp/v.sock /tmp/out.raw
    /bin/probe "@$signals-signals" velnor-krun --root "$ROOT" --vsock-port 1024 --vsock-sock /tmp/v.sock --cpus 1 -- \
      /bin/probe @trap=60 >/tmp/out.raw 2>/tmp/err &
    launcher=$!
    wait_for_line '^trapping' /tmp/out.raw 180 || fault "$sig: the guest never trapped within 180 s"
    if [ -S /tmp/v.sock ]; then while_running=present; else while_running=absent; fi
    start=$(uptime_centiseconds)
    kill -s "$sig" "$launcher"
    wait_bounded "$launcher" 60
    end=$(uptime_centiseconds)
    seen=$(tr -d '\r' </tmp/out.raw | grep '^got ' | tr '\n' ' ' | sed 's/ $//')
    echo "stopping: SIG$sig to the launcher ($signals signals) gave status $status after $(( (end - start) * 10 )) ms; the guest program saw: ${seen:-nothing}"
    expect_status "$wanted_status"
    [ "${seen:-nothing}" = "$wanted_seen" ] || fault "the guest program saw '${seen:-nothing}', not '$wanted_seen'"
    if [ -S /tmp/v.sock ]; then after=present; else after=absent; fi
    [ "$sig" != KILL ] || echo "vsock socket: $while_running while the machine runs, $after_exit after it ended, $after after SIGKILL"
    [ "$while_running $after" = "present present" ] || fault "the vsock socket was $while_running while it ran, $after after"
    finish
  done

  begin net_link_with_a_listening_peer
  rm -f /tmp/net.sock
  /bin/probe @listen=/tmp/net.sock >/tmp/peer 2>&1 &
  peer=$!
  wait_for_line '^listening' /tmp/peer 30 || fault "the network peer never listened within 30 s"
  launch --net-sock /tmp/net.sock -- /bin/probe @show=/sys/class/net/eth0/address
  kill "$peer" 2>/dev/null; wait "$peer" 2>/dev/null
  expect_status 0; expect_out "show 02:76:65:6c:6e:6f\\x0a"
  grep -q '^accepted' /tmp/peer || fault "the peer saw no connection"
  finish

  begin vsock_path_already_taken
  rm -f /tmp/v.sock; touch /tmp/v.sock
  timeout -s KILL 30 velnor-krun --root "$ROOT" --vsock-port 1024 --vsock-sock /tmp/v.sock -- /bin/probe >/tmp/out 2>/tmp/err
  status=$?
  expect_status 125; expect_err_is "velnor-krun: --vsock-sock /tmp/v.sock: File exists"
  [ -f /tmp/v.sock ] || fault "what was at the path is gone"
  finish
}

# "--share s1=/work/data ... --share sN=/work/data", in $shares.
shares_of() {
  shares=; i=1
  while [ $i -le "$1" ]; do shares="$shares --share s$i=/work/data"; i=$((i + 1)); done
}

section_limits() {
  # The most shares that boot, without and beside a network link; one more is refused.
  mkdir -p /work/data
  max=${GUEST_MAX_SHARES:?}
  beside=${GUEST_MAX_SHARES_BESIDE_A_LINK:?}
  shares_of "$max"
  begin most_shares_boot
  launch $shares -- /bin/sh -c "mount -t virtiofs s$max /mnt && /bin/probe @ls=/mnt"
  expect_status 0; expect_out "arg0=/bin/probe"; finish

  begin one_share_more_is_refused
  launch $shares --share extra=/work/data -- /bin/probe
  expect_status 2; expect_err_is "too many shares for the guest: $((max + 1)), at most $max"; finish

  shares_of "$beside"
  begin most_shares_beside_a_link_boot
  rm -f /tmp/net.sock
  /bin/probe @listen=/tmp/net.sock >/tmp/peer 2>&1 &
  peer=$!
  wait_for_line '^listening' /tmp/peer 30 || fault "the network peer never listened within 30 s"
  launch $shares --net-sock /tmp/net.sock -- /bin/probe @show=/sys/class/net/eth0/address
  kill "$peer" 2>/dev/null; wait "$peer" 2>/dev/null
  expect_status 0; expect_out "show 02:76:65:6c:6e:6f\\x0a"; finish

  begin one_share_more_beside_a_link_is_refused
  launch $shares --share extra=/work/data --net-sock /tmp/net.sock -- /bin/probe
  expect_status 2; expect_err_is "too many shares for the guest: $((beside + 1)), at most $beside"; finish
}

# What the kernel's line cannot carry, in the guest init's config file.
section_config() {
  mkdir -p "$ROOT/srv/a b é"
  NL1=$(printf 'a\nb') TAB1=$(printf 't\tb') CONTROL=$(printf '\001\037')
  begin config_file_carries_every_byte
  launch --env 'Q=x"y z' --env 'a.b=c' --env 'init=/bin/sh' --env 'U=é 日本 🙂' --env "N=$NL1" \
    --env 'J={"k":[1]}' --env 'E=' --env 'S=back\slash' --workdir '/srv/a b é' -- \
    /bin/probe 'q"u' 'back\slash' "$NL1" "$TAB1" "$CONTROL" 'é 日本 🙂' '' -- 'init=/bin/sh' '{"k":[1]}'
  expect_status 0; expect_config_file
  expect_out "argc=11"; expect_out 'arg1=q"u'; expect_out 'arg2=back\\slash'; expect_out 'arg3=a\x0ab'
  expect_out 'arg4=t\x09b'; expect_out 'arg5=\x01\x1f'
  expect_out 'arg6=\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82'; expect_out "arg7="; expect_out "arg8=--"
  expect_out "arg9=init=/bin/sh"; expect_out 'arg10={"k":[1]}'
  expect_env 'Q=x"y z' 'a.b=c' 'init=/bin/sh' 'U=\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82' 'N=a\x0ab' \
    'J={"k":[1]}' 'E=' 'S=back\\slash' HOME=/ TERM=linux
  expect_out 'cwd=/srv/a b \xc3\xa9'; finish

  begin config_file_carries_large_lines
  long_arg=$(word 100000 a) long_value=$(word 100000 v)
  # The short words first: the shell copies every word it holds at each "set --".
  set --; i=1; while [ $i -le 199 ]; do set -- "$@" "a$i"; i=$((i + 1)); done
  names=; i=1; while [ $i -le 63 ]; do names="$names --env N$i=v$i"; i=$((i + 1)); done
  # shellcheck disable=SC2086 # $names, words without spaces
  launch $names --env "V=$long_value" -- /bin/probe "$@" "$long_arg"
  expect_status 0; expect_config_file; expect_out "argc=201"; expect_out "arg199=a199"
  # The probe prints long values by their hash; the same probe here gives the expected one.
  expect_out "$(/bin/probe "$long_arg" | sed -n 's/^arg1=/arg200=/p')"
  [ "$(grep -c '^env=' /tmp/out)" = 66 ] || fault "$(grep -c '^env=' /tmp/out) entries, not 64 and HOME and TERM"
  expect_out "env=N63=v63"; expect_out "$(V=$long_value /bin/probe | grep '^env=<100002 bytes')"; finish

  # Where one run shows two cases, both are judged from it: each guest run
  # costs seconds of emulated time.
  begin config_file_read_only_root_last_entry_wins
  launch --root-ro --env A=1 --env HOME=/x --env A=2 --env HOME=/srv -- /bin/probe 'a"b' @exit=7
  expect_config_file; expect_out 'arg1=a"b'; expect_env A=2 HOME=/srv TERM=linux; finish
  begin config_file_exit_status; expect_status 7; finish

  begin root_with_a_config_file_of_its_own
  rm -rf /work/own-root; cp -a "$ROOT" /work/own-root
  printf '{"Cmd":["/bin/probe","leaked"],"Env":["LEAK=1"],"WorkingDir":"/srv"}' >/work/own-root/.krun_config.json
  launch_in /work/own-root --env A=1 -- /bin/probe x @show=/.krun_config.json @signal=9
  expect_config_file; expect_out "argc=4"; expect_out "arg1=x"; expect_out "cwd=/"
  expect_env A=1 HOME=/ TERM=linux
  # One shot: once the init has read the launcher's file, EXEC sees the root's own.
  expect_out 'show {"Cmd":["/bin/probe","leaked"],"Env":["LEAK=1"],"WorkingDir":"/srv"}'; finish
  begin config_file_killed_by_sigkill; expect_status 137; finish

  begin config_file_missing_exec
  launch -- /bin/nonexistent 'a"b'; expect_status 127; expect_err "Couldn't execute"; finish
}

# What a guest can do to the host's files under each way of running the
# launcher. The library serves the root and the shares with the launcher's
# own credentials: under root, the guest's uid 0 makes root-owned setuid
# programs and device nodes on the host.
GUEST_MAKES_SETUID_AND_DEVICE='/bin/busybox cp /bin/probe /suid && /bin/busybox chmod 4755 /suid && echo setuid-made
  { /bin/busybox mknod /node c 1 3 && /bin/busybox chmod 666 /node && echo node-made; } || echo node-refused'
AS_USER="/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups"
section_privileges() {
  # As root on a filesystem that honours setuid bits: anyone on the host
  # gains root through the guest's file. The machine's confinement refuses
  # the guest's device node, on any filesystem.
  begin root_launcher_hands_the_guest_a_setuid_root_file_but_no_device
  rm -rf /work/root-copy; cp -a "$ROOT" /work/root-copy
  launch_in /work/root-copy -- /bin/sh -c "$GUEST_MAKES_SETUID_AND_DEVICE"
  expect_status 0; expect_out setuid-made; expect_out node-refused; expect_err "mknod: /node: Permission denied"
  [ "$(stat -c '%u %a' /work/root-copy/suid)" = "0 4755" ] || fault "the setuid file is $(stat -c '%u %a' /work/root-copy/suid)"
  [ ! -e /work/root-copy/node ] || fault "a device node appeared on the host"
  # shellcheck disable=SC2086 # AS_USER, words without spaces
  $AS_USER /work/root-copy/suid @ids >/tmp/host-out 2>&1
  grep -qx 'euid=0' /tmp/host-out || fault "the setuid file did not run as root: $(grep euid /tmp/host-out)"
  finish

  # As root, with the root on a filesystem mounted nosuid,nodev: both inert.
  begin root_launcher_on_a_nosuid_nodev_filesystem
  mkdir -p /work/inert && mount -t tmpfs -o nosuid,nodev tmpfs /work/inert
  cp -a "$ROOT" /work/inert/root
  launch_in /work/inert/root -- /bin/sh -c "$GUEST_MAKES_SETUID_AND_DEVICE"
  expect_status 0; expect_out setuid-made; expect_out node-refused
  # shellcheck disable=SC2086 # AS_USER, words without spaces
  $AS_USER /work/inert/root/suid @ids >/tmp/host-out 2>&1
  grep -qx 'euid=1000' /tmp/host-out || fault "the setuid file ran as $(grep euid /tmp/host-out)"
  [ ! -e /work/inert/root/node ] || fault "a device node appeared on the host"
  finish

  # As an unprivileged user that owns the guest's files and may open /dev/kvm.
  chgrp 1000 /dev/kvm && chmod 660 /dev/kvm
  rm -rf /work/user-root /work/user-data; cp -a "$ROOT" /work/user-root; mkdir /work/user-data
  echo "from the host" >/work/user-data/host-file
  chown -R 1000:1000 /work/user-root /work/user-data
  LAUNCHER_PREFIX=$AS_USER
  begin unprivileged_launcher_guest_makes_no_root_file_or_device
  launch_in /work/user-root --share data=/work/user-data -- /bin/sh -c "
    /bin/busybox cp /bin/probe /suid && /bin/busybox chmod 4755 /suid && echo chmod-ok
    /bin/busybox chown 0:0 /suid && echo chown-ok
    /bin/busybox mknod /node c 1 3 && echo mknod-ok
    mount -t virtiofs data /mnt && /bin/probe @write=/mnt/written=hello @read=/mnt/host-file @exit=3"
  expect_status 3; expect_out chmod-ok; expect_no_out chown-ok; expect_no_out mknod-ok; expect_out "write ok /mnt/written"
  expect_out "$(/bin/probe @read=/work/user-data/host-file | grep '^read ' | sed 's|/work/user-data|/mnt|')"
  [ "$(stat -c '%u' /work/user-root/suid)" = 1000 ] || fault "the guest's file is owned by $(stat -c '%u' /work/user-root/suid)"
  [ ! -e /work/user-root/node ] || fault "a device node appeared on the host"
  [ "$(stat -c '%u %n' /work/user-data/written 2>/dev/null)" = "1000 /work/user-data/written" ] || fault "the share's file is not the user's"
  finish
  LAUNCHER_PREFIX=
  chgrp 0 /dev/kvm
}

# A real distribution's root: Debian 12 (minbase with python3, merged
# /usr), carried on the level-1 machine's disk. python3 reports what it was
# given as JSON, ASCII only.
DEBIAN=/disk/roots/debian
# One line without a double quote: the kernel's line carries it. The
# environment as it was received (/proc/self/environ): python3 adds
# LC_CTYPE to its own as it starts.
PY_REPORT="import json, os, sys; env = dict(e.split('=', 1) for e in open('/proc/self/environ', 'rb').read().decode().split(chr(0)) if e); print(json.dumps([sys.argv[1:], dict(sorted(env.items())), os.getcwd()]))"
section_debian() {
  mkdir -p /work/debian-data

  begin debian_python_on_the_kernel_line
  launch_in "$DEBIAN" --env A=1 --env 'B=x y' --workdir /tmp -- /usr/bin/python3 -c "$PY_REPORT" a 'b c' '$HOME' "it's"
  expect_status 0; expect_kernel_line_for python3
  expect_out '[["a", "b c", "$HOME", "it'"'"'s"], {"A": "1", "B": "x y", "HOME": "/", "KRUN_INIT": "/usr/bin/python3", "KRUN_WORKDIR": "/tmp", "TERM": "linux"}, "/tmp"]'
  finish

  # 200 arguments after the rest.
  begin debian_python_in_the_config_file
  set --; i=1; while [ $i -le 200 ]; do set -- "$@" "a$i"; i=$((i + 1)); done
  many=$(printf ', "%s"' "$@")
  launch_in "$DEBIAN" --env 'Q=x"y' --env 'U=é' --env "$(printf 'N=a\nb')" --workdir /usr -- \
    /usr/bin/python3 -c "$PY_REPORT" 'q"u' 'é 日本' "$(printf 'l1\nl2')" '' -- "$@"
  expect_status 0
  expect_out '[["q\"u", "\u00e9 \u65e5\u672c", "l1\nl2", "", "--"'"$many"'], {"HOME": "/", "N": "a\nb", "Q": "x\"y", "TERM": "linux", "U": "\u00e9"}, "/usr"]'
  finish

  # The console carries bytes, not lines: 200 KB in, then 1 MiB of every
  # byte value out after the line that names what came in.
  begin debian_binary_stdout_and_stdin_exact
  rm -f /tmp/v.sock
  timeout -s KILL "$LAUNCH_TIMEOUT" velnor-krun --root "$DEBIAN" --vsock-port 1024 --vsock-sock /tmp/v.sock --cpus 1 --mem 512 -- \
    /usr/bin/python3 -c 'import hashlib, sys
data = sys.stdin.buffer.read()
sys.stdout.buffer.write(b"%d %s\n" % (len(data), hashlib.sha256(data).hexdigest().encode()))
sys.stdout.buffer.write(open("/srv/blob", "rb").read())' <"$DEBIAN/srv/input" >/tmp/out.raw 2>/tmp/err
  status=$?
  expect_status 0
  received="$(stat -c %s "$DEBIAN/srv/input") $(sha256sum "$DEBIAN/srv/input" | cut -d' ' -f1)"
  [ "$(head -n 1 /tmp/out.raw)" = "$received" ] || fault "the first line is '$(head -n 1 /tmp/out.raw | head -c 100)', not '$received'"
  tail -c +$((${#received} + 2)) /tmp/out.raw | cmp -s - "$DEBIAN/srv/blob" ||
    fault "stdout is $(stat -c %s /tmp/out.raw) bytes, not the line and the blob's $(stat -c %s "$DEBIAN/srv/blob")"
  finish

  # A writable share on a read-only root, two cases of one launch.
  begin debian_share_written_and_synced
  rm -f /work/debian-data/written
  launch_in "$DEBIAN" --root-ro --share data=/work/debian-data -- /bin/sh -c 'mount -t virtiofs data /mnt && /usr/bin/python3 -c "
import os
with open(\"/mnt/written\", \"w\") as f:
    f.write(\"synced \" * 1000)
    f.flush()
    os.fsync(f.fileno())
print(\"synced\")
try:
    open(\"/written\", \"w\")
    print(\"written\")
except OSError as error:
    print(error.strerror)"'
  expect_status 0; expect_out synced
  [ "$(cat /work/debian-data/written 2>/dev/null | wc -c)" = 7000 ] || fault "the host has $(wc -c </work/debian-data/written 2>/dev/null) bytes"
  finish
  begin debian_read_only_root_refuses_a_write
  expect_out "Read-only file system"; expect_no_out written
  [ ! -e "$DEBIAN/written" ] || fault "a file appeared in the host root"
  finish
}

# passt, the network peer users run, on --net-sock: the guest gets an
# address and reaches a server on this machine's loopback through it (passt
# maps the guest's gateway to it). What a machine does when the peer goes,
# and when its socket is left without a process, is measured.
# The guest's fetch, a file in the root. The library's guest init asks for
# no address (KRUN_DHCP set to 1, eth0, true, yes or dhcp changed nothing):
# the guest takes the one passt assigns, the level-1 machine's own, with
# iproute2 before it fetches (GUEST_NET_UP).
FETCH_PY='import fcntl, socket, struct, sys, time, urllib.request
probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    address = socket.inet_ntoa(fcntl.ioctl(probe.fileno(), 0x8915, struct.pack("256s", b"eth0"))[20:24])
except OSError as error:
    address = "none (" + error.strerror + ")"
print("address", address, flush=True)
if len(sys.argv) > 1:
    print("ready", flush=True)
    time.sleep(int(sys.argv[1]))
start = time.monotonic()
try:
    page = urllib.request.urlopen("http://10.0.2.2:8080/index.html", timeout=15).read().decode().strip()
    print("page", page, "in", round((time.monotonic() - start) * 1000), "ms", flush=True)
except OSError as error:
    print("fetch failed after", round(time.monotonic() - start), "s:", error, flush=True)'
start_passt() {
  rm -f /tmp/passt.sock
  /usr/bin/passt -f -q -s /tmp/passt.sock >/tmp/passt.log 2>&1 &
  passt=$!
  waited=0
  until [ -S /tmp/passt.sock ] || [ $waited -ge 100 ]; do usleep 100000; waited=$((waited + 1)); done
  [ -S /tmp/passt.sock ] || echo "level-1: passt made no socket within 10 s: $(head -c 300 /tmp/passt.log)"
}
section_network() {
  mkdir -p /work/www && echo "served by the level-1 host" >/work/www/index.html
  httpd -p 127.0.0.1:8080 -h /work/www
  # The suite's disk is a snapshot: the root may take the file.
  printf '%s\n' "$FETCH_PY" >"$DEBIAN/usr/local/bin/fetch.py"
  GUEST_NET_UP='ip addr add 10.0.2.15/24 dev eth0 && ip link set eth0 up && ip route add default via 10.0.2.2 &&'

  begin passt_guest_fetches_a_page_from_the_host
  start_passt
  launch_in "$DEBIAN" --net-sock /tmp/passt.sock -- /bin/sh -c "$GUEST_NET_UP exec python3 /usr/local/bin/fetch.py"
  kill "$passt" 2>/dev/null; wait "$passt" 2>/dev/null
  expect_status 0; expect_out "address 10.0.2.15"
  grep -q '^page served by the level-1 host in [0-9]* ms$' /tmp/out || fault "no page: $(grep -E '^(page|fetch)' /tmp/out)"
  echo "network peer: $(grep -E '^(page|fetch)' /tmp/out)"
  finish

  begin passt_killed_while_the_guest_runs
  start_passt
  rm -f /tmp/v.sock /tmp/out.raw
  timeout -s KILL "$LAUNCH_TIMEOUT" velnor-krun --root "$DEBIAN" --vsock-port 1024 --vsock-sock /tmp/v.sock --cpus 1 --mem 512 \
    --net-sock /tmp/passt.sock -- /bin/sh -c "$GUEST_NET_UP exec python3 /usr/local/bin/fetch.py 3" >/tmp/out.raw 2>/tmp/err &
  launcher=$!
  waited=0
  until grep -qE '^(ready|Traceback)' /tmp/out.raw /tmp/err 2>/dev/null || [ $waited -ge 1800 ] ||
    ! kill -0 "$launcher" 2>/dev/null; do
    usleep 100000; waited=$((waited + 1))
  done
  grep -qE '^(ready|Traceback)' /tmp/out.raw /tmp/err 2>/dev/null ||
    fault "the guest's fetcher said neither ready nor Traceback in $((waited / 10)) s"
  kill -9 "$passt"; wait "$passt" 2>/dev/null
  start=$(uptime_centiseconds)
  wait "$launcher"; status=$?
  end=$(uptime_centiseconds)
  tr -d '\r' </tmp/out.raw >/tmp/out
  echo "network peer: passt killed while the guest ran: status $status $(( (end - start) * 10 )) ms later;" \
    "the guest: $(grep -E '^(page|fetch)' /tmp/out | head -c 200); stderr: $(tail -n 1 /tmp/err | head -c 200)"
  [ "$status" != 137 ] || fault "the machine never ended"
  finish

  begin passt_socket_left_without_a_process
  start_passt
  kill -9 "$passt"; wait "$passt" 2>/dev/null
  [ -S /tmp/passt.sock ] || fault "passt took its socket with it"
  rm -f /tmp/v.sock
  start=$(uptime_seconds)
  timeout -s KILL 30 velnor-krun --root "$DEBIAN" --vsock-port 1024 --vsock-sock /tmp/v.sock --cpus 1 --mem 512 \
    --net-sock /tmp/passt.sock -- /usr/bin/python3 -c 'print("ran")' >/tmp/out.raw 2>/tmp/err
  status=$?
  took=$(($(uptime_seconds) - start))
  tr -d '\r' </tmp/out.raw >/tmp/out
  echo "network peer: a socket without passt: status $status after $took s; stderr: $(tail -n 1 /tmp/err | head -c 200)"
  expect_status 137; expect_no_out ran
  finish
}

# Command lines of the caller's own (tests/real_guests/run ARCH ... -- ...
# or --lines FILE): one launcher run for each line of /disk/own/lines, the
# words after the required options, quoted as for sh. Each run's stdout,
# stderr and status go to /disk/own/out, exactly as written.
# One run of the caller's own, with the words in "$@": --cpus 1 first (a
# later one wins), under its own timeout.
# With --passt, a passt of its own for each run, on $PASST_SOCKET.
own_run() {
  run=$((run + 1))
  rm -f /tmp/v.sock
  if [ -e /disk/own/passt ]; then
    start_passt
  fi
  start=$(uptime_centiseconds)
  timeout -s KILL "${OWN_TIMEOUT:-300}" velnor-krun --root "$root" --vsock-port 1024 --vsock-sock /tmp/v.sock --cpus 1 \
    "$@" <"$stdin" >"$out/$run.stdout" 2>"$out/$run.stderr"
  echo $? >"$out/$run.status"
  end=$(uptime_centiseconds)
  if [ -e /disk/own/passt ]; then kill "$passt" 2>/dev/null; wait "$passt" 2>/dev/null; fi
  echo "own: run $run ended with status $(cat "$out/$run.status") after $(( (end - start) * 10 )) ms"
}

section_own() {
  root=$ROOT stdin=/dev/null out=/disk/own/out
  [ ! -d /disk/own/root ] || root=/disk/own/root
  [ ! -f /disk/own/stdin ] || stdin=/disk/own/stdin
  run=0
  # The network recipe's peer, and a page on this machine's loopback for a
  # guest to fetch through it, at http://10.0.2.2:8080/index.html.
  PASST_SOCKET=/tmp/passt.sock
  if [ -e /disk/own/passt ]; then
    mkdir -p /work/www && echo "served by the level-1 host" >/work/www/index.html
    httpd -p 127.0.0.1:8080 -h /work/www
  fi
  if [ -f /disk/own/words ]; then
    # One command line, each word exactly as given: base64, one a line.
    set --
    while IFS= read -r encoded; do
      word=$(printf '%s' "$encoded" | base64 -d; printf x)
      set -- "$@" "${word%x}"
    done </disk/own/words
    own_run "$@"
    return
  fi
  while IFS= read -r line; do
    # A line the shell cannot read fails alone; the next ones run.
    if ! (eval "set -- $line") 2>/dev/null; then
      run=$((run + 1))
      echo "own: line $run is not a command line for sh: $(printf '%.200s' "$line")" | tee "$out/$run.stderr"
      : >"$out/$run.stdout"
      echo - >"$out/$run.status"
      continue
    fi
    eval "set -- $line"
    own_run "$@"
  done </disk/own/lines
}

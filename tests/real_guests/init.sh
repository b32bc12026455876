#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Init of the level-1 machine that runs the launcher on the real libkrun:
# loads KVM, lays out the guest root, runs the sections named on its kernel
# command line (velnor.sections=A,B) from cases.sh, and powers off.
export PATH=/bin
# A network peer's sandbox (passt's) pivots its root, which the initramfs
# cannot: the machine runs from a tmpfs copy of it.
if [ -z "${VELNOR_LEVEL1_SWITCHED:-}" ]; then
  mkdir -p /newroot && mount -t tmpfs -o mode=0755 level1 /newroot
  for entry in /*; do
    case $entry in /proc | /sys | /dev | /newroot) ;; *) cp -a "$entry" /newroot/ ;; esac
  done
  mkdir -p /newroot/proc /newroot/sys /newroot/dev
  export VELNOR_LEVEL1_SWITCHED=1
  exec switch_root /newroot /init
fi
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs work /work
mount -t tmpfs tmp /tmp
for module in $(cat /modules.list); do
  insmod "/lib/modules/$module" || echo "level-1: insmod $module failed"
done
# Loopback for the peers' servers, and an interface with a default route,
# without which passt refuses to start.
ip link set lo up
if [ -d /sys/class/net/dummy0 ]; then
  ip addr add 10.0.2.15/24 dev dummy0 && ip link set dummy0 up && ip route add default via 10.0.2.2 dev dummy0
fi
# The disk, where the runner gave one: roots too large for this machine's
# memory, and what the caller's own runs leave.
waited=0
while [ ! -b /dev/vda ] && [ -d /sys/bus/virtio/drivers/virtio_blk ] && [ $waited -lt 50 ]; do
  usleep 100000; waited=$((waited + 1))
done
if [ -b /dev/vda ]; then
  mkdir -p /disk && mount -t ext4 /dev/vda /disk || echo "level-1: mounting the disk failed"
fi
if [ ! -e /dev/kvm ]; then
  echo "level-1: no /dev/kvm: the emulated processor offers no virtualization"
  poweroff -f
fi
cp -a /guest-root /work/root
. /settings.sh
. /cases.sh
# A line every 20 s while this machine lives: the runner's watchdog then
# tells a frozen machine from a case that runs long without a word.
(while sleep 20; do echo "level-1: alive"; done) &
sections=$(sed -n 's/.*velnor\.sections=\([^ ]*\).*/\1/p' /proc/cmdline | tr , ' ')
for section in $sections; do
  echo "section $section begins"
  # In a subshell: whatever a case does, init itself never ends early.
  ("section_$section")
  echo "section $section complete"
done
sync
[ ! -d /disk ] || umount /disk
poweroff -f

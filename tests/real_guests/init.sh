#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Init of the level-1 machine that runs the launcher on the real libkrun:
# loads KVM, lays out the guest root, runs the sections named on its kernel
# command line (velnor.sections=A,B) from cases.sh, and powers off.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs work /work
mount -t tmpfs tmp /tmp
for module in $(cat /modules.list); do
  insmod "/lib/modules/$module" || echo "level-1: insmod $module failed"
done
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
poweroff -f

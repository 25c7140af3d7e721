#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# shellcheck shell=dash
# /init of the power-cut machine.  The kernel command line says what to do:
#   pcmode=run    mount the disk, start the host, run until the power goes
#   pcmode=check  mount the disk (already checked), copy the file system
#                 onto the second disk as a tar archive, power off
# pcfs is the file system type, pcopts its mount options, pchost the
# host binary (one per library variant), or wraplog-NAME: the command,
# which the feeder starts and feeds.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
while read -r module; do
  insmod "/modules/$module.ko" 2>/dev/null
done < /modules.order

read -r cmdline < /proc/cmdline
for word in $cmdline; do
  case $word in
    pcmode=*) mode=${word#pcmode=} ;;
    pcfs=*) fs=${word#pcfs=} ;;
    pcopts=*) opts=${word#pcopts=} ;;
    pchost=*) host=${word#pchost=} ;;
  esac
done

say() { echo "powercut-init: $*" > /dev/console; }

tries=0
while [ ! -b /dev/vda ] && [ $tries -lt 50 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
mkdir -p /mnt
if ! mount -t "$fs" -o "${opts:-defaults}" /dev/vda /mnt; then
  say "mount failed"
  poweroff -f
fi

case $mode in
  run)
    mkdir -p /mnt/log
    say "host $host on $fs ($opts)"
    case $host in
      wraplog-*) /feed /mnt/log/trace "/$host" > /dev/console 2>&1 ;;
      *) "/$host" /mnt/log/trace > /dev/console 2>&1 ;;
    esac
    say "host ended"
    ;;
  check)
    ls -la /mnt /mnt/log > /dev/console 2>&1
    (cd /mnt && tar cf /dev/vdb .) && sync && say "copied"
    umount /mnt
    ;;
esac
poweroff -f

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Power cuts: the rig (tests/powercut/) boots a stock Debian kernel under
# qemu with the library's host writing onto ext4 (twice: defaults and
# noauto_da_alloc), xfs, btrfs, f2fs and vfat, kills the machine and
# judges what a second boot reads back.  Per file system two cuts at a
# random moment and one aimed just after a wrap, while its names wait
# for their folder sync; then one aimed cut with the wraplog command as
# the writer, rotated by SIGALRM every 0.2 s.  Any cut that loses a
# wrapped record, a whole file or leaves garbage fails the stage.  First
# the judge's own check on doctored files.
set -euo pipefail
cd "$(dirname "$0")/../.."

export DEBIAN_FRONTEND=noninteractive
packages=(qemu-system-x86 busybox-static e2fsprogs xfsprogs btrfs-progs f2fs-tools dosfstools cpio
          binutils g++)
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null ||
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null; }

work=build/powercut-ci
bash tests/powercut/judge_check.sh "$work/judge-check"
# TCG runs one CPU per machine; leave a few CPUs to the rest of the box.
bash tests/powercut/rig.sh --work "$work" --cuts 2 --aimed 1 --min 5 --max 15 --jobs 8 \
  --lib "this:$PWD" --gate this
bash tests/powercut/rig.sh --work "$work" --host command --cuts 0 --aimed 1 --min 3 --max 8 \
  --jobs 8 --lib "this:$PWD" --gate this-command

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The writers' tail on a real disk: ext4 and xfs images made in this
# script's own folder, loop-mounted with direct I/O (so what the log
# syncs reaches the image file, not only the host's cache), and on each,
# at 1 MiB and 16 MiB files, wraplog_bench's tails at 1, 4 and 8 threads
# for this checkout's library, another revision's (default main) and the
# unsynced floor (that revision with its syncs stubbed), beside the plain
# mutex and the write(2) floor, all in the same rounds.
#
#   bench/disk.sh [--main REV] [--rounds N] [--fs ext4,xfs] [--sizes 1,16]
#                 [--cpus LIST] [--work DIR] [--also NAME=LIBRARY]...
#                 [more wraplog_bench options]
#
# --also adds another build of the library (a shared object) as a
# contender of its own, for variants measured in the same rounds.
#
# Run as root.  Skips (status 0, with the reason) when it cannot make or
# mount a loop device.  It mounts, writes and removes only inside WORK
# (default build/bench-disk), and unmounts and detaches what it made.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$root/build/bench-disk"
main_rev=main
rounds=7
file_systems=ext4,xfs
sizes=1,16
cpus=
readonly image_bytes=3G
readonly record_bytes=100
readonly wraps_per_run=4
extra=()
also=()
also_names=
while [ $# -gt 0 ]; do
  case "$1" in
    --main) main_rev=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --fs) file_systems=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --also) also+=(--peer "$2"); also_names+=",${2%%=*}"; shift 2 ;;
    *) extra+=("$1"); shift ;;
  esac
done

skip() { echo "bench/disk.sh: skipped: $*"; exit 0; }
[ "$(id -u)" = 0 ] || skip "not root (loop devices and mounts need it)"
command -v losetup >/dev/null || skip "no losetup"
[ -e /dev/loop-control ] || skip "no /dev/loop-control"

mkdir -p "$work"
work="$(cd "$work" && pwd)"
devices=()
mounts=()
cleanup() {
  local m d
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  for d in "${devices[@]}"; do losetup -d "$d" 2>/dev/null || true; done
  rm -f "$work"/*.img
}
trap cleanup EXIT

# The bench, built from this checkout, with this checkout's library.
build="$work/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWRAPLOG_BUILD_BENCH=ON \
  -DWRAPLOG_BUILD_TESTS=OFF -DWRAPLOG_BUILD_EXAMPLES=OFF -DWRAPLOG_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j5 >/dev/null
bench="$build/bench/wraplog_bench"

# The other revision's library, as built, and again with its syncs stubbed.
other="$work/other"
rm -rf "$other"
mkdir -p "$other"
git -C "$root" archive "$main_rev" src include | tar -x -C "$other"
flags=(-std=c++17 -O2 -DNDEBUG -fPIC -shared -fno-exceptions -fno-rtti
       -D_FILE_OFFSET_BITS=64 -pthread -I"$other/include" -I"$other/src")
c++ "${flags[@]}" "$other"/src/*.cpp -o "$other/libwraplog-main.so"
c++ "${flags[@]}" "$other"/src/*.cpp "$root/bench/nosync.cpp" -o "$other/libwraplog-unsynced.so"
main_label="main"
echo "this checkout: $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- src include || echo +changes); main: $(git -C "$root" rev-parse --short "$main_rev")"

mkfs_for() {
  case "$1" in
    ext4) echo "mkfs.ext4 -q -F" ;;
    xfs) echo "mkfs.xfs -q -f" ;;
    btrfs) echo "mkfs.btrfs -q -f" ;;
    *) return 1 ;;
  esac
}

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

IFS=, read -r -a fs_list <<<"$file_systems"
IFS=, read -r -a size_list <<<"$sizes"
for fs in "${fs_list[@]}"; do
  mkfs_cmd=$(mkfs_for "$fs") || { echo "== $fs: skipped: no such file system in this script"; continue; }
  command -v "${mkfs_cmd%% *}" >/dev/null || { echo "== $fs: skipped: no ${mkfs_cmd%% *}"; continue; }
  image="$work/$fs.img"
  mnt="$work/mnt-$fs"
  rm -f "$image"
  truncate -s "$image_bytes" "$image"
  if ! dev=$(losetup --direct-io=on --find --show "$image" 2>/dev/null); then
    rm -f "$image"
    skip "cannot attach a loop device with direct I/O"
  fi
  devices+=("$dev")
  $mkfs_cmd "$dev" >/dev/null
  mkdir -p "$mnt"
  if ! mount "$dev" "$mnt" 2>/dev/null; then
    skip "cannot mount $fs from $dev"
  fi
  mounts+=("$mnt")
  dio=$(losetup --list --noheadings --output DIO "$dev" | tr -d ' ')
  for mib in "${size_list[@]}"; do
    bytes=$((mib * 1024 * 1024))
    records=$((wraps_per_run * bytes / record_bytes + 1000))
    echo
    echo "== $fs on $dev (direct I/O $dio), files of $mib MiB, $records records a run"
    "${pin[@]}" "$bench" --dir "$mnt" --size "$bytes" --records "$records" --rounds "$rounds" \
      --threads 1,4,8 --only "library,main,unsynced$also_names" --tails-only "${also[@]}" \
      --peer "$main_label=$other/libwraplog-main.so" \
      --peer "unsynced=$other/libwraplog-unsynced.so" "${extra[@]}"
  done
  umount "$mnt"
  mounts=()
  losetup -d "$dev"
  devices=()
  rm -f "$image"
done

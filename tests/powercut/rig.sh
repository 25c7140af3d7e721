#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The power-cut rig: boots a stock Debian kernel under qemu (TCG) with a
# busybox initramfs, lets a static host write records through the library
# (or the wraplog command write lines, rotated by SIGALRM) onto a real
# file system on a virtual disk, kills qemu at a random moment, checks
# the disk as a distribution would (fsck, then a second boot that mounts
# it and copies the files out) and judges what came back.
#
#   tests/powercut/rig.sh [--host library|command] [--cuts N] [--aimed N]
#                         [--aim-ms MS] [--fs LIST] [--lib NAME:SRCDIR]...
#                         [--min S] [--max S] [--jobs J] [--work DIR]
#                         [--gate NAME]...
#
#   --host W     the writer: "library" (default), the host writing
#                records through the library; or "command", the static
#                wraplog command built from the variant's tools/ and
#                src/, fed lines and sent SIGALRM every 0.2 s by the
#                feeder; its cuts are kept as variant NAME-command
#
#   --cuts N     cuts at a random moment per file system and library
#                (default 3)
#   --aimed N    cuts aimed just after a wrap, per file system and
#                library (default 0): once the random moment has come,
#                the cut waits for the host's next wrap to return, then
#                falls within --aim-ms (default 30) of it, while the
#                wrap's names still wait for their folder sync (for the
#                command: of the next wrap the feeder sees)
#   --fs LIST    comma-separated, from ext4, ext4-noauto_da_alloc, xfs,
#                btrfs, f2fs, vfat (default all six)
#   --lib N:DIR  a library variant named N built from DIR/src and
#                DIR/include (and DIR/tools for the command), or from a
#                git revision's (default "this" and the checkout itself);
#                may be given more than once
#   --min/--max  the cut falls at a random moment this many seconds after
#                the host started (default 1 and 20)
#   --jobs J     machines at once (default 4)
#   --work DIR   cache, images and cuts (default build/powercut)
#   --gate N     exit 1 if any cut of variant N (NAME-command for the
#                command) breaks a rule
#   --report     only print the tables of the cuts already in WORK
#
# Each cut leaves its console logs, fsck output, the files read back and
# its verdict in WORK/cuts/LIB/FS/K/.  The table at the end sums them up.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
rig=$repo/tests/powercut

writer=library
cuts=3
aimed=0
aim_ms=30
filesystems=ext4,ext4-noauto_da_alloc,xfs,btrfs,f2fs,vfat
libs=()
gates=()
report_only=0
min_s=1
max_s=20
jobs=4
work=$repo/build/powercut
while [[ $# -gt 0 ]]; do
  case $1 in
    --host) writer=$2; shift 2 ;;
    --cuts) cuts=$2; shift 2 ;;
    --aimed) aimed=$2; shift 2 ;;
    --aim-ms) aim_ms=$2; shift 2 ;;
    --fs) filesystems=$2; shift 2 ;;
    --lib) libs+=("$2"); shift 2 ;;
    --min) min_s=$2; shift 2 ;;
    --max) max_s=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --gate) gates+=("$2"); shift 2 ;;
    --report) report_only=1; shift ;;
    *) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 2 ;;
  esac
done
[[ ${#libs[@]} -gt 0 ]] || libs=("this:$repo")
case $writer in
  library) suffix= ;;
  command) suffix=-command ;;
  *) echo "powercut: --host is library or command, not $writer" >&2; exit 2 ;;
esac
# One variant per library: its cuts' folder, and the binary the machine runs.
host_names=()
for entry in "${libs[@]}"; do
  host_names+=("${entry%%:*}$suffix")
done
writer_binary() {
  case $writer in
    library) echo "host-${1%"$suffix"}" ;;
    command) echo "wraplog-${1%"$suffix"}" ;;
  esac
}
work=$(mkdir -p "$work" && cd "$work" && pwd)

readonly disk_mib=1024      # sparse: only what the file system writes is stored
readonly out_mib=32         # the second disk, for the tar archive of the files
readonly guest_mib=256
readonly boot_timeout=180   # seconds for a boot to reach the host or power off
readonly kernel_package=linux-image-amd64
# Modules the machine loads, with what they depend on.
readonly root_modules="virtio_pci virtio_blk crc32c_generic crc32_generic ext4 xfs btrfs f2fs vfat nls_cp437 nls_ascii nls_iso8859_1 nls_utf8"

log() { echo "powercut: $*" >&2; }

# --- the kernel: Debian's, fetched and unpacked, never installed --------
fetch_kernel() {
  local cache=$work/cache
  mkdir -p "$cache"
  if [[ ! -e $cache/kernel.ok ]]; then
    local image
    image=$(apt-cache depends "$kernel_package" | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
    [[ -n $image ]] || { log "no kernel package behind $kernel_package"; exit 1; }
    log "fetching $image"
    rm -rf "$cache/kernel" "$cache"/*.deb
    (cd "$cache" && apt-get download -q "$image" >/dev/null 2>&1)
    dpkg-deb -x "$cache"/"$image"_*.deb "$cache/kernel"
    touch "$cache/kernel.ok"
  fi
  local kernels=("$cache"/kernel/boot/vmlinuz-*) trees=("$cache"/kernel/lib/modules/*)
  vmlinuz=${kernels[0]}
  moddir=${trees[0]}
}

# Module names a module needs, from its .modinfo section.
module_depends() {
  objcopy -O binary --only-section=.modinfo "$1" /dev/stdout 2>/dev/null |
    tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' ' '
}

# Appends NAME and what it needs to the load order, dependencies first.
declare -A module_path=() module_done=()
add_module() {
  local name=${1//-/_}
  [[ -z ${module_done[$name]:-} ]] || return 0
  module_done[$name]=1
  local path=${module_path[$name]:-}
  if [[ -z $path ]]; then
    log "module $name not found (built in?)"
    return 0
  fi
  local dep
  for dep in $(module_depends "$path"); do
    add_module "$dep"
  done
  cp "$path" "$initramfs_dir/modules/$name.ko"
  echo "$name" >> "$initramfs_dir/modules.order"
}

# --- the host, one static binary per library variant ---------------------
# (for the command: the wraplog command, and the feeder once)
build_hosts() {
  mkdir -p "$work/bin"
  local entry name dir
  for entry in "${libs[@]}"; do
    name=${entry%%:*}
    dir=${entry#*:}
    if [[ ! -d $dir ]]; then
      # A git revision of this repository: its src/ and include/.
      local rev=$dir
      dir=$work/src-$name
      rm -rf "$dir"
      mkdir -p "$dir"
      git -C "$repo" archive "$rev" src include tools | tar -x -C "$dir"
    fi
    if [[ $writer = command ]]; then
      log "building the command from $dir ($name)"
      bash "$rig/build_command.sh" "$dir" "$work/bin/wraplog-$name" -static
      continue
    fi
    log "building the host against $dir ($name)"
    g++ -std=c++17 -O2 -Wall -Wextra -static -pthread -D_FILE_OFFSET_BITS=64 \
      -I"$dir/include" -I"$dir/src" -I"$rig" \
      "$dir"/src/*.cpp "$rig/host.cpp" -o "$work/bin/host-$name"
  done
  if [[ $writer = command ]]; then
    g++ -std=c++17 -O2 -Wall -Wextra -static -I"$rig" "$rig/feed.cpp" -o "$work/bin/feed"
  fi
  g++ -std=c++17 -O2 -Wall -Wextra -I"$rig" "$rig/judge.cpp" -o "$work/bin/judge"
}

build_initramfs() {
  initramfs_dir=$work/initramfs
  rm -rf "$initramfs_dir"
  mkdir -p "$initramfs_dir"/{bin,dev,proc,sys,mnt,modules}
  cp /bin/busybox "$initramfs_dir/bin/busybox"
  install -m 755 "$rig/init.sh" "$initramfs_dir/init"
  local name binary
  for name in "${host_names[@]}"; do
    binary=$(writer_binary "$name")
    cp "$work/bin/$binary" "$initramfs_dir/$binary"
  done
  [[ $writer != command ]] || cp "$work/bin/feed" "$initramfs_dir/feed"
  local file base
  while IFS= read -r file; do
    base=$(basename "$file" .ko)
    module_path[${base//-/_}]=$file
  done < <(find "$moddir/kernel" -name '*.ko')
  : > "$initramfs_dir/modules.order"
  for name in $root_modules; do
    add_module "$name"
  done
  (cd "$initramfs_dir" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd-$writer.gz"
}

# --- one empty image per file system --------------------------------------
fs_type() { case $1 in ext4*) echo ext4 ;; *) echo "$1" ;; esac; }
fs_opts() { case $1 in ext4-noauto_da_alloc) echo noauto_da_alloc ;; *) echo defaults ;; esac; }

make_images() {
  mkdir -p "$work/images"
  local fs image
  for fs in ${filesystems//,/ }; do
    image=$work/images/$fs.img
    [[ -e $image ]] && continue
    rm -f "$image.new"
    truncate -s "${disk_mib}M" "$image.new"
    case $(fs_type "$fs") in
      ext4) mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$image.new" ;;
      xfs) mkfs.xfs -q -f "$image.new" ;;
      btrfs) mkfs.btrfs -q -f "$image.new" >/dev/null ;;
      f2fs) mkfs.f2fs -q -f "$image.new" >/dev/null ;;
      vfat) mkfs.vfat "$image.new" >/dev/null ;;
      *) log "unknown file system $fs"; exit 2 ;;
    esac
    mv "$image.new" "$image"
  done
}

# --- a cut ---------------------------------------------------------------
# qemu with the disk written through: what the guest's page cache held is
# lost with the machine, what reached the virtual disk stays.
boot() {
  local console=$1 cmdline=$2; shift 2
  exec qemu-system-x86_64 -accel tcg -cpu max -m "$guest_mib" -smp 1 \
    -nodefaults -no-user-config -display none -no-reboot \
    -kernel "$vmlinuz" -initrd "$work/initrd-$writer.gz" \
    -append "console=ttyS0 quiet loglevel=1 panic=-1 rdinit=/init $cmdline" \
    -serial "file:$console" "$@"
}

fsck_image() {
  local fs=$1 image=$2
  case $(fs_type "$fs") in
    ext4) e2fsck -p "$image" ;;
    f2fs) fsck.f2fs -a "$image" ;;
    vfat) fsck.vfat -a -w "$image" ;;
    # A distribution's boot checks neither (fsck.xfs and fsck.btrfs do
    # nothing): the mount replays the log.
    xfs | btrfs) echo "no check at boot: the mount replays the log" ;;
  esac
}

wait_for() {
  local file=$1 text=$2 deadline=$((SECONDS + boot_timeout))
  while ! grep -q "$text" "$file" 2>/dev/null; do
    [[ $SECONDS -lt $deadline ]] || return 1
    sleep 0.1
  done
}

# The generation of the host's last whole console line (the host's "w" or
# "f", the feeder's "l" or "g").
console_gen() {
  tail -n 2 "$1" 2>/dev/null | head -n 1 |
    awk '$1 == "w" || $1 == "f" || $1 == "l" { print $3 } $1 == "g" { print $2 }'
}

# Waits until the console reports a generation other than the one it
# reports now: a wrap has just returned (for the command: the feeder has
# found the fresh PATH).  False after boot_timeout.
wait_for_wrap() {
  local console=$1 before now deadline=$((SECONDS + boot_timeout))
  before=$(console_gen "$console")
  while [[ $SECONDS -lt $deadline ]]; do
    now=$(console_gen "$console")
    [[ -z $now || $now = "$before" ]] || return 0
    sleep 0.005
  done
  return 1
}

cut_one() {
  local lib=$1 fs=$2 k=$3
  local dir=$work/cuts/$lib/$fs/$k
  rm -rf "$dir"
  mkdir -p "$dir"
  cp --sparse=always "$work/images/$fs.img" "$dir/disk.img"
  local type opts
  type=$(fs_type "$fs")
  opts=$(fs_opts "$fs")
  local delay_ms=$(( min_s * 1000 + $(shuf -i 0-$(( (max_s - min_s) * 1000 )) -n 1) ))
  boot "$dir/run.log" "pcmode=run pcfs=$type pcopts=$opts pchost=$(writer_binary "$lib")" \
    -drive "file=$dir/disk.img,format=raw,if=virtio,cache=writethrough" &
  local qemu=$!
  if ! wait_for "$dir/run.log" "powercut-[a-z]*: go"; then
    kill -KILL "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
    echo "lib=$lib fs=$fs cut=$k verdict=no-start" > "$dir/verdict"
    return 0
  fi
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  local aim=-
  if [[ $k -gt $cuts ]]; then
    # An aimed cut: within aim_ms of the next wrap's return.
    aim=$(shuf -i 0-"$aim_ms" -n 1)
    wait_for_wrap "$dir/run.log" || aim=missed
    [[ $aim = missed ]] || sleep "$(printf '0.%03d' "$aim")"
  fi
  kill -KILL "$qemu"
  wait "$qemu" 2>/dev/null || true

  local fsck_rc=0
  fsck_image "$fs" "$dir/disk.img" > "$dir/fsck.log" 2>&1 || fsck_rc=$?
  truncate -s "${out_mib}M" "$dir/out.img"
  boot "$dir/check.log" "pcmode=check pcfs=$type pcopts=$opts" \
    -drive "file=$dir/disk.img,format=raw,if=virtio,cache=writethrough" \
    -drive "file=$dir/out.img,format=raw,if=virtio,cache=writethrough" &
  qemu=$!
  local deadline=$((SECONDS + boot_timeout))
  while kill -0 "$qemu" 2>/dev/null && [[ $SECONDS -lt $deadline ]]; do
    sleep 0.2
  done
  kill -KILL "$qemu" 2>/dev/null || true
  wait "$qemu" 2>/dev/null || true
  mkdir -p "$dir/files"
  local mounted=1
  grep -q "powercut-init: copied" "$dir/check.log" || mounted=0
  [[ $mounted = 0 ]] || tar -xf "$dir/out.img" -C "$dir/files" 2>/dev/null || true
  {
    printf 'lib=%s fs=%s cut=%s at_ms=%s aim_ms=%s fsck=%s mounted=%s ' "$lib" "$fs" "$k" "$delay_ms" "$aim" "$fsck_rc" "$mounted"
    if [[ $writer = command ]]; then
      "$work/bin/judge" --command "$dir/files" log/trace "$dir/run.log"
    else
      "$work/bin/judge" "$dir/files" log/trace "$dir/run.log"
    fi
  } > "$dir/verdict"
  rm -f "$dir/disk.img" "$dir/out.img"
}

run_campaign() {
  local lib fs k running=0
  for lib in "${host_names[@]}"; do
    for fs in ${filesystems//,/ }; do
      for ((k = 1; k <= cuts + aimed; ++k)); do
        cut_one "$lib" "$fs" "$k" &
        running=$((running + 1))
        if [[ $running -ge $jobs ]]; then
          wait -n || true
          running=$((running - 1))
        fi
      done
    done
  done
  wait
}

# The table, one row per variant and file system.
report() {
  local lib fs
  echo
  echo "| file system | library | cuts (aimed) | every file gone | lost wrapped records | broken rules | records lost that had been reported written (median / max) | loss reached back, s (median / max) | cuts inside a wrap | last wrap found undone | fsck repaired |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  for lib in "${host_names[@]}"; do
    for fs in ${filesystems//,/ }; do
      { cat "$work"/cuts/"$lib"/"$fs"/*/verdict 2>/dev/null || true; } |
        awk -v lib="$lib" -v fs="$fs" -f "$rig/table.awk"
    done
  done
}

# What the wraps cost inside the machine, from the timing notices on disk.
wrap_costs() {
  local lib fs
  echo
  echo "| file system | library | wraps timed | wrap, us (median / 90% / max) |"
  echo "|---|---|---|---|"
  for lib in "${host_names[@]}"; do
    for fs in ${filesystems//,/ }; do
      { cat "$work"/cuts/"$lib"/"$fs"/*/files/log/trace* 2>/dev/null || true; } |
        sed -n 's/^Time taken in wrapping trace files \([0-9]*\) micro secs$/\1/p' | sort -n |
        awk -v lib="$lib" -v fs="$fs" '{ v[++n] = $1 }
          END {
            if (n == 0) exit
            p90 = int(n * 0.9 + 0.5)
            if (p90 < 1) p90 = 1
            printf "| %s | %s | %d | %d / %d / %d |\n", fs, lib, n, v[int((n + 1) / 2)], v[p90], v[n]
          }'
    done
  done
}

# Exit status 1 when a cut of a gated variant broke a rule or left no
# verdict at all.
gate() {
  local name broken made line bad=0
  local -a filesystem_list
  IFS=, read -r -a filesystem_list <<< "$filesystems"
  for name in "${gates[@]}"; do
    broken=$(grep -L ' ok=1' "$work"/cuts/"$name"/*/*/verdict 2>/dev/null || true)
    if [[ -n $broken ]]; then
      log "cuts of $name that broke a rule:"
      while IFS= read -r line; do
        echo "  $line"
      done <<< "$broken" >&2
      bad=1
    fi
    made=$(find "$work/cuts/$name" -name verdict 2>/dev/null | wc -l)
    if [[ $report_only = 0 && $made -ne $(((cuts + aimed) * ${#filesystem_list[@]})) ]]; then
      log "$name: $made verdicts for $(((cuts + aimed) * ${#filesystem_list[@]})) cuts"
      bad=1
    fi
  done
  return $bad
}

if [[ $report_only = 0 ]]; then
  fetch_kernel
  build_hosts
  build_initramfs
  make_images
  for name in "${host_names[@]}"; do
    rm -rf "${work:?}/cuts/$name"
  done
  log "$cuts cut(s) and $aimed aimed per file system and library, at ${min_s}-${max_s} s, $jobs at once"
  run_campaign
fi
report
wrap_costs
gate

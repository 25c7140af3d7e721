#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows that the power-cut judge catches what it must: the host runs on
# this machine for a few seconds (killed, not cut: nothing is lost), then
# each case below doctors a copy of its files the way a power cut can and
# the judge's verdict must carry the expected field.
#
#   tests/powercut/judge_check.sh [DIR]   (default build/powercut/judge-check)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
rig=$repo/tests/powercut
dir=${1:-$repo/build/powercut/judge-check}
readonly run_seconds=5.5   # five or six wraps: every numbered file full

rm -rf "$dir"
mkdir -p "$dir/base/log"
dir=$(cd "$dir" && pwd)
g++ -std=c++17 -O2 -Wall -Wextra -pthread -D_FILE_OFFSET_BITS=64 \
  -I"$repo/include" -I"$repo/src" -I"$rig" "$repo"/src/*.cpp "$rig/host.cpp" -o "$dir/host"
g++ -std=c++17 -O2 -Wall -Wextra -I"$rig" "$rig/judge.cpp" -o "$dir/judge"
"$dir/host" "$dir/base/log/trace" > "$dir/console" &
host=$!
sleep "$run_seconds"
kill -KILL "$host"
wait "$host" 2>/dev/null || true

# name @ how the copy is doctored (in its log folder) @ fields the verdict must hold
cases=(
  "untouched @ : @ ok=1 lost=0"
  "a record cut off at the end of P @ truncate -s -7 trace @ tail=1 ok=1"
  "records of P lost @ truncate -s 0 trace @ lost_wrapped=0 ok=1"
  "a wrapped file emptied @ truncate -s 0 trace.2 @ lost_wrapped=[1-9][0-9]* ok=0"
  "NUL bytes inside a wrapped file @ dd if=/dev/zero of=trace.3 bs=1 seek=3000 count=200 conv=notrunc status=none @ nul_bytes=200 ok=0"
  "a wrapped file all NUL bytes @ dd if=/dev/zero of=trace.1 bs=\$(stat -c %s trace.1) count=1 status=none @ nul_bytes=[1-9][0-9]* ok=0"
  "one letter changed in a record @ printf z | dd of=trace.4 bs=1 seek=200 conv=notrunc status=none @ torn=1 ok=0"
  "a numbered file gone @ rm trace.1 @ hole=1 ok=0"
  "two numbered files swapped @ mv trace.1 x && mv trace.2 trace.1 && mv x trace.2 @ misplaced=[1-9][0-9]* ok=0"
  "an older file beside emptied ones @ cp trace.4 x && truncate -s 0 trace.? && mv x trace.1 @ misplaced=[1-9][0-9]* ok=0"
  "every file gone @ rm trace* @ all_gone=1 ok=0"
  "a cut inside a wrap's shift @ mv trace.3 trace.4 && mv trace.2 trace.3 @ in_wrap=1 hole=0 ok=1"
  "the last wrap's names undone @ rm trace && mv trace.1 trace && mv trace.2 trace.1 && mv trace.3 trace.2 && mv trace.4 trace.3 @ undone=1 hole=0 ok=1"
  "the last wrap's names half undone @ rm trace && mv trace.1 trace @ undone=1 in_wrap=1 hole=0 ok=1"
  "the last wrap undone and its records gone @ rm trace trace.1 && mv trace.2 trace.1 && mv trace.3 trace.2 && mv trace.4 trace.3 @ lost_wrapped=[1-9][0-9]* ok=0"
)
failed=0
for entry in "${cases[@]}"; do
  name=${entry%% @ *}
  rest=${entry#* @ }
  doctor=${rest%% @ *}
  expect=${rest#* @ }
  copy=$dir/case
  rm -rf "$copy"
  cp -a "$dir/base" "$copy"
  (cd "$copy/log" && eval "$doctor")
  verdict=" $("$dir/judge" "$copy" log/trace "$dir/console") "
  for field in $expect; do
    if [[ ! $verdict =~ \ ${field}\  ]]; then
      echo "judge check FAILED: $name: wanted $field, got:$verdict"
      failed=1
    fi
  done
done
[[ $failed = 0 ]] && echo "judge check: ${#cases[@]} cases as expected"
exit $failed

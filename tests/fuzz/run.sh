#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one fuzz target for a while:
#     tests/fuzz/run.sh BUILD TARGET SECONDS [WORKERS]
# BUILD is a build folder configured with WRAPLOG_FUZZ=ON (clang), TARGET
# one of lines, args, records.  WORKERS processes (1 by default) fuzz
# side by side for SECONDS each, on one corpus in BUILD/fuzz-work/TARGET,
# which starts from the seeds in tests/fuzz/corpus/TARGET and grows from
# run to run.  An input that breaks an invariant or crashes is saved in
# that folder as crash-* (or leak-*, timeout-*, oom-*), and the status
# is then 1.  The log files (fuzz-N.log with several workers, log
# otherwise) end with libFuzzer's figures: exec/s, cov: and ft:.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
target=$2
seconds=$3
workers=${4:-1}
program=$build/tests/fuzz/${target}_fuzz
[ -x "$program" ] || { echo "no $program: configure $1 with -DWRAPLOG_FUZZ=ON and build it" >&2; exit 2; }

work=$build/fuzz-work/$target
mkdir -p "$work/corpus"
cd "$work"
rm -f crash-* leak-* timeout-* oom-* fuzz-*.log log
# The record target writes and renames files at every input: a memory
# file system keeps that (and the wraps' syncs) cheap.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
flags=(-max_total_time="$seconds" -max_len=4096 -timeout=20 -print_final_stats=1
       -artifact_prefix="$work/" -dict="$root/tests/fuzz/$target.dict")
corpora=("$work/corpus" "$root/tests/fuzz/corpus/$target")
if [ "$workers" -gt 1 ]; then
  "$program" "${flags[@]}" -jobs="$workers" -workers="$workers" "${corpora[@]}" >/dev/null 2>&1 || true
  logs=(fuzz-*.log)
else
  "$program" "${flags[@]}" "${corpora[@]}" >log 2>&1 || true
  logs=(log)
fi
for log in "${logs[@]}"; do
  echo "$target ($log): $(grep -E '^#[0-9]+' "$log" | tail -n 1)"
  grep -h -E '^stat::' "$log" | tr '\n' ' '; echo
done
shopt -s nullglob
found=(crash-* leak-* timeout-* oom-*)
if [ "${#found[@]}" -gt 0 ]; then
  for log in "${logs[@]}"; do
    grep -h -B2 -A30 -E 'fuzz invariant broken|ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error' "$log" | head -n 60 || true
  done
  echo "$target: finding(s) kept in $work: ${found[*]}" >&2
  exit 1
fi

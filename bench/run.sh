#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark and prints every figure it reports: throughput and
# per-call times on all CPUs, on four (taskset -c 0-3) and on two
# (taskset -c 0,1), the wrap cost, the heap use, the stack of
# rlog_file_write and the size of the stripped library.
#   bench/run.sh [--quick] [more wraplog_bench options]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DWRAPLOG_BUILD_BENCH=ON -DWRAPLOG_BUILD_TESTS=OFF \
  -DWRAPLOG_BUILD_EXAMPLES=OFF -DWRAPLOG_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
bench="$build/bench/wraplog_bench"

echo "== all $(nproc) CPUs"
"$bench" --dir "$build" "$@"
for set in "4 0-3" "2 0,1"; do
  read -r count cpus <<<"$set"
  if command -v taskset >/dev/null && [ "$(nproc)" -gt "$count" ]; then
    echo
    echo "== $count CPUs (taskset -c $cpus)"
    taskset -c "$cpus" "$bench" --dir "$build" "$@" | sed -n '1,/^wrap cost/p' | sed '$d'
  fi
done

echo
echo "== stack and size"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
c++ -std=c++17 -O2 -DNDEBUG -fPIC -fno-exceptions -fno-rtti \
  -D_FILE_OFFSET_BITS=64 -fstack-usage -I"$root/include" \
  -c "$root/src/record_write.cpp" -o "$scratch/record_write.o"
# Everything the write calls in that file is inlined into rlog_file_write;
# the lines give each function left out of line, with its frame in bytes.
sed "s|^$root/||; s/^/stack: /" "$scratch/record_write.su"
cp "$build/libwraplog.so.1.0.0" "$scratch/lib.so"
strip "$scratch/lib.so"
echo "stripped libwraplog.so.1.0.0: $(stat -c %s "$scratch/lib.so") bytes"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The goal table of a shared log: the plain lock, the turns, the library
# and spdlog side by side, flat out and with a 2 us and a 5 us gap
# between records, on 4 and on 2 CPUs.  Give other CPU sets to keep off
# busy ones:
#   CPUS4=11-14 CPUS2=13,14 bench/goals.sh [more wraplog_bench options]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DWRAPLOG_BUILD_BENCH=ON -DWRAPLOG_BUILD_TESTS=OFF \
  -DWRAPLOG_BUILD_EXAMPLES=OFF -DWRAPLOG_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
bench="$build/bench/wraplog_bench"
flat_rounds=9
gap_rounds=5

for gap in 0 2 5; do
  for set in "4 ${CPUS4:-0-3}" "2 ${CPUS2:-0,1}"; do
    read -r count cpus <<<"$set"
    rounds=$flat_rounds
    options=()
    if [ "$gap" -gt 0 ]; then
      rounds=$gap_rounds
      options=(--gap "$gap")
    fi
    echo "== $count CPUs (taskset -c $cpus), gap $gap us, load: $(cut -d' ' -f1-3 /proc/loadavg)"
    taskset -c "$cpus" "$bench" --only turns,library,spdlog --rounds "$rounds" \
      "${options[@]}" --dir "$build" "$@" | sed -n '1,/^wrap cost/p' | sed '$d'
  done
done

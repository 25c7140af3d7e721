#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The model of the write queue (tests/model/queue_model.cpp, Debian's
# relacy-dev): built, then checked for a bounded number of random
# schedules, which must all pass; then each seeded mistake, which the
# checker must find within a smaller bound.  Under a minute in all.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/model
model=$build/queue_model
# Schedules for each of the model's three shapes (2, 3 and 4 threads).
schedules=1500000
mistake_schedules=200000
mistakes=(weak-pass-on relaxed-push relaxed-take relaxed-refused relaxed-look relaxed-tell
          no-wake link-after-done park-once)

mkdir -p "$build"
# Relacy replaces operator new and delete but not the sized delete.
g++ -std=c++17 -O2 -Wall -Wextra -Werror -fno-sized-deallocation \
  -o "$model" tests/model/queue_model.cpp

echo "the model as the code is, $schedules schedules for each shape"
"$model" --iterations "$schedules"

failed=0
for mistake in "${mistakes[@]}"; do
  if ! "$model" --iterations "$mistake_schedules" "$mistake" >"$build/$mistake.log" 2>&1; then
    echo "seeded mistake $mistake: not found (log: $build/$mistake.log)"
    failed=1
    continue
  fi
  echo "seeded mistake $mistake: $(grep -m1 -o '^[A-Z][A-Z ]* (.*)' "$build/$mistake.log")," \
    "$(grep -m1 -o 'iteration: [0-9]*' "$build/$mistake.log")"
done
exit "$failed"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark (with spdlog as a peer when it can be installed)
# and runs its quick mode once.  It fails only when the bench itself
# fails, e.g. its read-back check of what a contender wrote; timings are
# printed, never judged.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! dpkg -s libspdlog-dev >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    libspdlog-dev >/dev/null 2>&1 || echo "libspdlog-dev not installed: bench runs without it"
fi
build=build/bench-ci
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DWRAPLOG_BUILD_BENCH=ON \
  -DWRAPLOG_BUILD_TESTS=OFF -DWRAPLOG_BUILD_EXAMPLES=OFF \
  -DWRAPLOG_BUILD_TOOLS=OFF -DWRAPLOG_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
"$build/bench/wraplog_bench" --quick --dir "$build"

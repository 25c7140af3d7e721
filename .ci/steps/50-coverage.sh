#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Line and branch coverage of the library (src/) by every test suite but
# the long ones, measured with gcov and summed up by gcovr.  Prints
# gcovr's per-file table and its summary; fails only when a test fails.
# Branches that only exceptions or unreachable code would take are left
# out of the count (the library is built without exceptions).
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v gcovr >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends gcovr >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends gcovr >/dev/null; }
fi

build=build/coverage
# libgcov needs the default libraries, so the libc-only link is off; the
# counters are updated atomically, since many threads write at once.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DWRAPLOG_WERROR=ON \
  -DWRAPLOG_LIBC_ONLY=OFF -DWRAPLOG_BUILD_TOOLS=OFF -DWRAPLOG_BUILD_EXAMPLES=OFF \
  -DCMAKE_C_FLAGS="--coverage -fprofile-update=atomic" \
  -DCMAKE_CXX_FLAGS="--coverage -fprofile-update=atomic" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
find "$build" -name '*.gcda' -delete
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure -LE long | tail -n 3
gcov_filter=(--root . --filter 'src/' --exclude-throw-branches --exclude-unreachable-branches)
gcovr "${gcov_filter[@]}" --branches "$build"
gcovr "${gcov_filter[@]}" --print-summary "$build"

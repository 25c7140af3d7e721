#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures and builds the tree where GoogleTest cannot be found, as on a
# machine without it: a plain build makes the library and the command and
# says in one line that the tests were left out, while a build that asks
# for the tests (WRAPLOG_BUILD_TESTS=ON, as the presets do) stops at
# configure time and says why, for the installed and the source GoogleTest.
# Usage: without_gtest.sh WORK_DIR [CMAKE_ARGS...]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
work=$(cd "$1" && pwd)
shift
hide=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DWRAPLOG_GTEST_SOURCE_DIR="$work/no-googletest")
rm -rf "$work"/{plain,required,from-source}

fail() {
  echo "$1" >&2
  [[ -f ${2:-} ]] && cat "$2" >&2
  exit 1
}

cmake -S "$src" -B "$work/plain" -DCMAKE_BUILD_TYPE=Release "${hide[@]}" "$@" >"$work/plain.txt" 2>&1 ||
  fail "the plain configure failed without GoogleTest" "$work/plain.txt"
[[ $(grep -c 'Tests left out: GoogleTest not found' "$work/plain.txt") == 1 ]] ||
  fail "no one-line note that the tests were left out" "$work/plain.txt"
cmake --build "$work/plain" -j2 >"$work/plain-build.txt" 2>&1 ||
  fail "the plain build failed without GoogleTest" "$work/plain-build.txt"
[[ -e $work/plain/libwraplog.so.1 && -x $work/plain/tools/wraplog ]] ||
  fail "the plain build made no library or no command"
echo "plain build without GoogleTest: library and command built, tests left out"

# expect_stop NAME PATTERN CMAKE_ARGS...: the configure fails and says PATTERN.
expect_stop() {
  local name=$1 pattern=$2
  shift 2
  if cmake -S "$src" -B "$work/$name" "${hide[@]}" -DWRAPLOG_BUILD_TESTS=ON "$@" \
       >"$work/$name.txt" 2>&1; then
    fail "$name: configured with the tests required and no GoogleTest" "$work/$name.txt"
  fi
  tr -s ' \n' '  ' <"$work/$name.txt" | grep -q "$pattern" ||
    fail "$name: the configure failed without saying '$pattern'" "$work/$name.txt"
  echo "$name: stops with '$pattern'"
}
expect_stop required "WRAPLOG_BUILD_TESTS is ON but GoogleTest not found" "$@"
expect_stop from-source "WRAPLOG_BUILD_TESTS is ON but no GoogleTest sources in" \
  -DWRAPLOG_GTEST_FROM_SOURCE=ON "$@"

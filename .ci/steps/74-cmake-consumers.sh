#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The three ways a CMake project takes wraplog without installing it, each
# with its example in examples/, built and run:
#  - a build tree: examples/consumer-cxx finds it with find_package through
#    -DCMAKE_PREFIX_PATH=<build> and through -Dwraplog_DIR=<build>;
#  - add_subdirectory: examples/consumer-subdirectory builds the library
#    alone (no tests, no command, nothing to install, no CPack config);
#  - FetchContent: examples/consumer-fetchcontent builds the release
#    tarball, with the command it asks for.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
work=$src/build/cmake-consumers
jobs=${JOBS:-$(nproc)}
fail() { echo "$*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/logs"

# run_host DIR NAME: runs DIR/host, whose last record must be in its files.
run_host() {
  timeout 60 "$1/host" "$work/logs/$2.log" >/dev/null
  grep -qs "host record 7" "$work/logs/$2.log" "$work/logs/$2.log.1" ||
    fail "the $2 host's last record is in none of its files"
}
# configure NAME SOURCE ARGS...: configures SOURCE in $work/NAME and builds it.
configure() {
  local name=$1 source=$2
  shift 2
  cmake -S "$source" -B "$work/$name" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "$@" \
    >"$work/$name.txt" 2>&1 || { cat "$work/$name.txt" >&2; fail "$name: configure failed"; }
  cmake --build "$work/$name" -j"$jobs" >>"$work/$name.txt" 2>&1 ||
    { tail -n 40 "$work/$name.txt" >&2; fail "$name: build failed"; }
}

# --- build tree ------------------------------------------------------------
configure tree "$src" -DCMAKE_BUILD_TYPE=Release -DWRAPLOG_BUILD_TESTS=OFF -DWRAPLOG_BUILD_EXAMPLES=OFF
for way in "CMAKE_PREFIX_PATH" "wraplog_DIR"; do
  configure "tree-$way" examples/consumer-cxx "-D$way=$work/tree"
  grep -q "$work/tree/libwraplog\.so" "$work/tree-$way/CMakeFiles/host.dir/link.txt" ||
    fail "with -D$way the host is not linked against the build tree's library"
  run_host "$work/tree-$way" "tree-$way"
done
echo "build tree: find_package finds it through CMAKE_PREFIX_PATH and wraplog_DIR"

# check_subproject NAME WRAPLOG_BUILD_DIR: wraplog taken in by NAME made no
# tests, no CPack configuration, and installs nothing.
check_subproject() {
  local name=$1 inner=$2
  [[ -e $inner/libwraplog.so.1 ]] || fail "$name: no library in $inner"
  [[ $(ctest --test-dir "$work/$name" -N | tail -n 1) == "Total Tests: 0" ]] ||
    fail "$name: wraplog's tests were configured"
  [[ ! -e $work/$name/CPackConfig.cmake && ! -e $inner/CPackConfig.cmake ]] ||
    fail "$name: wraplog made a CPack configuration"
  cmake --install "$work/$name" --prefix "$work/$name-prefix" >/dev/null
  [[ -z $(find "$work/$name-prefix" -mindepth 1 -print -quit 2>/dev/null) ]] ||
    fail "$name: installing the host project installed wraplog's files"
}

# --- add_subdirectory ------------------------------------------------------
configure subdirectory examples/consumer-subdirectory -DWRAPLOG_SOURCE_DIR="$src"
check_subproject subdirectory "$work/subdirectory/wraplog"
[[ ! -e $work/subdirectory/wraplog/tools/wraplog ]] || fail "subdirectory: the command was built unasked"
run_host "$work/subdirectory" subdirectory
echo "add_subdirectory: the library alone, no tests, no install rules, no packages"

# --- FetchContent, from the release tarball -------------------------------------
# A tree with changes not committed has no tarball of its own: FetchContent
# then takes the source tree.
if made=$(scripts/release.sh -o "$work/release" 2>"$work/release.txt"); then
  fetch=(-DWRAPLOG_URL="file://${made%%$'\n'*}")
else
  cat "$work/release.txt"
  fetch=(-DFETCHCONTENT_SOURCE_DIR_WRAPLOG="$src")
fi
configure fetchcontent examples/consumer-fetchcontent "${fetch[@]}"
inner=$work/fetchcontent/_deps/wraplog-build
check_subproject fetchcontent "$inner"
[[ -x $inner/tools/wraplog ]] || fail "fetchcontent: the command it asked for was not built"
"$inner/tools/wraplog" --version
run_host "$work/fetchcontent" fetchcontent
echo "FetchContent: the library and the command asked for, no tests, no install rules, no packages"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a built tree into a staging prefix, then builds and runs the two
# example hosts outside the source tree against that prefix alone: the C
# one through pkg-config, the C++ one through find_package(wraplog).
# Usage: consumers.sh BUILD_DIR WORK_DIR [LIBRARY_FILE_NAME]
# LIBRARY_FILE_NAME is the library's own file (libwraplog.so.1.M.P); by
# default the one the build's libwraplog.so link leads to.
set -euo pipefail
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$work/prefix
library=${3:-}
if [[ -z $library ]]; then
  link=$(find "$build" -maxdepth 2 -name libwraplog.so -print -quit)
  [[ -n $link ]] || { echo "no libwraplog.so in $build" >&2; exit 1; }
  library=$(basename "$(readlink -f "$link")")
fi

rm -rf "$work"/{prefix,c,cxx,logs}
mkdir -p "$work"/{c,cxx,logs}
cmake --install "$build" --prefix "$prefix" >"$work/install.txt"

# What the prefix must hold: headers, library and its links, both packages.
for name in wraplog.h wraplog.hpp "$library" libwraplog.so.1 libwraplog.so \
            wraplog.pc wraplogConfig.cmake wraplogConfigVersion.cmake wraplogTargets.cmake; do
  [[ -n $(find "$prefix" -name "$name" -print -quit) ]] || { echo "install lacks $name" >&2; exit 1; }
done

pcdir=$(dirname "$(find "$prefix" -name wraplog.pc -print -quit)")

# pkg-config names the prefix as a plain path.
pc_prefix=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=prefix wraplog)
[[ $pc_prefix == "$prefix" ]] || { echo "wraplog.pc prefix is $pc_prefix, want $prefix" >&2; exit 1; }

# C host: pkg-config finds the header and the library in the prefix, and
# the loader finds the library through the rpath docs/packaging.md gives.
cp "$src/examples/consumer-c/host.c" "$src/examples/consumer-c/Makefile" "$work/c/"
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir wraplog)
PKG_CONFIG_PATH=$pcdir make -s -C "$work/c" LDFLAGS="-Wl,-rpath,$libdir"
env -u LD_LIBRARY_PATH "$work/c/host" "$work/logs/c.log"

# C++ host: the CMake package gives wraplog::wraplog.
cmake -S "$src/examples/consumer-cxx" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/cxx" >/dev/null
"$work/cxx/host" "$work/logs/cxx.log"

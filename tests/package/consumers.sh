#!/usr/bin/env bash
# Installs a built tree into a staging prefix, then builds and runs the two
# example hosts outside the source tree against that prefix alone: the C
# one through pkg-config, the C++ one through find_package(wraplog).
# Usage: consumers.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$work/prefix

rm -rf "$work"/{prefix,c,cxx,logs}
mkdir -p "$work"/{c,cxx,logs}
cmake --install "$build" --prefix "$prefix" >"$work/install.txt"

# What the prefix must hold: header, library and its links, both packages.
for name in wraplog.h libwraplog.so.1.0.0 libwraplog.so.1 libwraplog.so \
            wraplog.pc wraplogConfig.cmake wraplogConfigVersion.cmake wraplogTargets.cmake; do
  [[ -n $(find "$prefix" -name "$name" -print -quit) ]] || { echo "install lacks $name" >&2; exit 1; }
done

pcdir=$(dirname "$(find "$prefix" -name wraplog.pc -print -quit)")

# C host: pkg-config finds the header and the library in the prefix.
cp "$src/examples/consumer-c/host.c" "$src/examples/consumer-c/Makefile" "$work/c/"
PKG_CONFIG_PATH=$pcdir make -s -C "$work/c"
LD_LIBRARY_PATH=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir wraplog) \
  "$work/c/host" "$work/logs/c.log"

# C++ host: the CMake package gives wraplog::wraplog.
cmake -S "$src/examples/consumer-cxx" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/cxx" >/dev/null
"$work/cxx/host" "$work/logs/cxx.log"

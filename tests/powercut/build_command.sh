#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the wraplog command from a source tree's tools/ and the core's
# sources in src/, as its CMake build does, into one binary.
#
#   tests/powercut/build_command.sh SRCDIR OUTPUT [EXTRA_LINK_FLAG...]
#
# The rig passes -static, for the machine's initramfs.
set -euo pipefail
src=$(cd "$1" && pwd)
out=$2
shift 2
objects=$(mktemp -d)
trap 'rm -rf "$objects"' EXIT
sed 's/@PROJECT_VERSION@/powercut/' "$src/tools/version.c.in" > "$objects/wraplog_version.c"
for file in "$src"/tools/*.c "$objects/wraplog_version.c"; do
  gcc -std=c99 -O2 -D_POSIX_C_SOURCE=200809L -D_FILE_OFFSET_BITS=64 \
    -I"$src/include" -I"$src/src" -I"$src/tools" \
    -c "$file" -o "$objects/$(basename "$file" .c).c.o"
done
for file in "$src"/src/*.cpp; do
  g++ -std=c++17 -O2 -fno-exceptions -fno-rtti -D_FILE_OFFSET_BITS=64 \
    -I"$src/include" -I"$src/src" -c "$file" -o "$objects/$(basename "$file" .cpp).cpp.o"
done
g++ "$@" -pthread "$objects"/*.o -o "$out"

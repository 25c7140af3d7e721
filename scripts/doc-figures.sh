#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The figures docs/packaging.md gives, measured on a build:
#   scripts/doc-figures.sh BUILD_DIR
# prints the rows of its figures table (between the "figures" markers),
# from the build's library and command, this machine's compiler and C
# library, and CMakeLists.txt.  .ci/steps/77-doc-figures.sh compares them
# with the table, so a figure that drifts fails CI.
set -euo pipefail
build=$1
cd "$(dirname "$0")/.."
library=$(readlink -f "$build/libwraplog.so")
command=$build/tools/wraplog

# The highest GLIBC_ version a binary asks for.
glibc_needed() { objdump -T "$1" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1 | sed 's/GLIBC_//'; }
# 12345 as 12,345.
grouped() { printf '%s' "$1" | sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/' -e 'ta'; }

exports=$(readelf -W --dyn-syms "$library" |
  awk '$5 ~ /GLOBAL|WEAK/ && $7 != "UND" && $8 !~ /^WRAPLOG_[0-9.]*(@@.*)?$/ { print $8 }' | sort |
  sed 's/.*/`&`/' | paste -sd ' ' | sed 's/ /, /g')
needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/`\1`/p' | paste -sd ' ' | sed 's/ /, /g')
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
strip -o "$stripped" "$library"
size=$(grouped "$(stat -c %s "$stripped")")
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER_ID:[^=]*=//p; s/^CMAKE_CXX_COMPILER_VERSION:[^=]*=//p' \
  "$build/CMakeCache.txt" 2>/dev/null | paste -sd ' ')
if [[ -z $compiler ]]; then
  compiler=$(grep -m1 -o 'CMAKE_CXX_COMPILER_VERSION "[^"]*"' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake |
    sed 's/.*"\(.*\)"/GCC \1/')
fi
machine_glibc=$(ldd --version | head -n 1 | grep -o '[0-9][0-9.]*$')
cmake_needed=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
presets_needed=$(tr -d ' \n' <CMakePresets.json |
  sed -n 's/.*"cmakeMinimumRequired":{"major":\([0-9]*\),"minor":\([0-9]*\).*/\1.\2/p')

echo "| exported symbols | $exports |"
echo "| needed at run time (x86-64) | $needed |"
echo "| stripped library, x86-64 Release ($compiler) | $size bytes |"
echo "| glibc of the build machine | $machine_glibc |"
echo "| glibc the library needs | $(glibc_needed "$library") or newer |"
echo "| glibc the \`wraplog\` command needs | $(glibc_needed "$command") or newer |"
echo "| CMake needed to build | $cmake_needed or newer (the presets: $presets_needed) |"

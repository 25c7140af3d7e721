#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library and the command built against musl (Debian's musl-tools).
# The musl preset builds them and runs the C test driver and the library
# check (the three exports; musl's libc.so the only NEEDED entry).  Then
# the command's tests, a GoogleTest program built against glibc, run the
# musl-built wraplog, which has the musl-built core linked in.
set -euo pipefail
cd "$(dirname "$0")/../.."

musl_build=$PWD/build/musl
musl_tool=$musl_build/tools/wraplog
cmake --workflow --preset musl

# The command must be a musl program with the core linked in: it loads
# no wraplog library, only musl's libc.
interpreter=$(readelf -l "$musl_tool")
libraries=$(musl-ldd "$musl_tool")
if [[ $interpreter != *"interpreter: /lib/ld-musl-"* ]] || grep -q libwraplog <<<"$libraries"; then
  echo "$musl_tool is not a musl program with the core linked in:"
  echo "$libraries"
  exit 1
fi
echo "$libraries"

# The command's tests come from the default build (the default stage made it).
cmake --preset default >/dev/null
cmake --build --preset default --target tool_tests tool_tee_tests >/dev/null
WRAPLOG_TOOL=$musl_tool timeout 600 build/default/tests/tool/tool_tests
WRAPLOG_TOOL=$musl_tool timeout 600 build/default/tests/tool/tool_tee_tests

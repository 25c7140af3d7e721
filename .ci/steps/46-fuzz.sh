#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fuzz targets of tests/fuzz, built with clang's libFuzzer under ASan
# and UBSan, each run for about a minute on the seeds and the corpus the
# earlier runs left in build/fuzz/fuzz-work.  A crash or a broken
# invariant fails the step; the input is kept there as crash-*, to be
# copied into tests/fuzz/findings/TARGET once it is mended.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${WRAPLOG_FUZZ_SECONDS:-60}
# libFuzzer's runtime: Debian's clang 14 keeps it in libclang-rt-14-dev.
if ! command -v clang >/dev/null ||
   [ ! -f "$(clang -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends clang libclang-rt-14-dev >/dev/null
fi

build=build/fuzz
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWRAPLOG_FUZZ=ON -DWRAPLOG_WERROR=ON \
  -DWRAPLOG_BUILD_TESTS=OFF -DWRAPLOG_BUILD_EXAMPLES=OFF -DWRAPLOG_INSTALL=OFF >/dev/null
cmake --build "$build" -j6 --target lines_fuzz args_fuzz records_fuzz >/dev/null

failed=0
for target in lines args records; do
  bash tests/fuzz/run.sh "$build" "$target" "$seconds" || failed=1
done
exit "$failed"

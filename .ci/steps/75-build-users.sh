#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test suite as distributions' build users run it (mock, sbuild,
# devtools, Guix): as an ordinary uid (4242), as nobody (65534), as root
# of a user namespace that maps only root (unshare -r), and with a
# 60-byte TMPDIR.  Every test passes, or skips and says why.  One build,
# handed to each user in turn.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
work=$src/build/build-users
jobs=${JOBS:-6}
fail() { echo "$*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
build=$work/build

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWRAPLOG_BUILD_TESTS=ON \
      -DWRAPLOG_WERROR=ON >"$work/configure.txt" 2>&1 ||
  { cat "$work/configure.txt" >&2; fail "configure failed"; }
cmake --build "$build" -j"$jobs" >"$work/build.txt" 2>&1 ||
  { tail -n 40 "$work/build.txt" >&2; fail "build failed"; }

# run_suite NAME UID TMPDIR COMMAND...: the suite under COMMAND, with the
# build and TMPDIR owned by UID.
run_suite() {
  local name=$1 uid=$2 tmp=$3
  shift 3
  mkdir -p "$tmp"
  chmod 0700 "$tmp"
  chown -R "$uid:$uid" "$build" "$tmp"
  if ! "$@" env TMPDIR="$tmp" HOME="$tmp" \
       ctest --test-dir "$build" -j"$jobs" -LE long --timeout 600 >"$work/$name.txt" 2>&1; then
    sed -n '/The following tests FAILED/,$p' "$work/$name.txt" >&2
    fail "$name: tests fail (log: $work/$name.txt)"
  fi
  echo "$name: $(grep 'tests passed' "$work/$name.txt"), $(grep -c '(Skipped)' "$work/$name.txt") skipped"
}

as_user() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; }

run_suite uid-4242 4242 "$work/tmp-4242" as_user 4242
run_suite nobody 65534 "$work/tmp-nobody" as_user 65534
if unshare -r true 2>/dev/null; then
  run_suite unshare-r 0 "$work/tmp-userns" unshare -r
else
  echo "unshare-r: skipped, this kernel or container makes no user namespace"
fi
# A 60-byte TMPDIR, as Guix's build folders are.
long=$work/guix-build-wraplog.drv-0
long=$long$(printf '%*s' $((60 - ${#long})) '' | tr ' ' 0)
[[ ${#long} -ge 60 ]] || fail "the long TMPDIR is ${#long} bytes"
run_suite long-tmpdir 0 "$long" env
chown -R 0:0 "$build"

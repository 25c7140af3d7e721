#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a packager's build asks of the CMake build, each built and checked:
#  - the distribution's flags are kept (-Os and a Release of -DNDEBUG
#    alone give no -O2), and LTO, _FORTIFY_SOURCE=3 and a stack protector
#    build without a warning;
#  - an absolute CMAKE_INSTALL_LIBDIR (Nix) gives the command a run path
#    that finds the library;
#  - a new VERSION installs and builds the hosts (consumers.sh);
#  - BUILD_TESTING=OFF builds no tests;
#  - the armhf cross build needs qemu only for its tests, and with a
#    stack protector needs the loader beside libc;
#  - a system other than Linux stops the configure with one message;
#  - test names carry no bytes of their cases;
#  - the plain cmake -S . -B b && cmake --build b && ctest --test-dir b.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
work=$src/build/packagers
jobs=${JOBS:-6}
fail() { echo "$*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

# configure NAME SOURCE ARGS...: configures SOURCE in $work/NAME.
configure() {
  local name=$1 source=$2
  shift 2
  cmake -S "$source" -B "$work/$name" "$@" >"$work/$name.txt" 2>&1 ||
    { cat "$work/$name.txt" >&2; fail "$name: configure failed"; }
}
build() {
  cmake --build "$work/$1" -j"$jobs" >>"$work/$1.txt" 2>&1 ||
    { tail -n 40 "$work/$1.txt" >&2; fail "$1: build failed"; }
}

# --- flags and an absolute libdir -------------------------------------------
nix=$work/nix-store/wraplog
distro_flags="-Os -flto=auto -D_FORTIFY_SOURCE=3 -fstack-protector-strong"
configure flags "$src" -DCMAKE_BUILD_TYPE=Release -DWRAPLOG_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS="$distro_flags" -DCMAKE_CXX_FLAGS="$distro_flags" \
  -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_INSTALL_PREFIX="$nix" -DCMAKE_INSTALL_LIBDIR="$nix/lib/lib"
build flags
commands=$work/flags/compile_commands.json
grep -q -- '-Os' "$commands" || fail "flags: the distribution's -Os is not used"
if grep -E -- '"command": .* -O[0-9]( |")' "$commands" | grep -v -- '-O0' | head -n 3 | grep .; then
  fail "flags: the build adds an optimisation level of its own to the distribution's"
fi
if grep -i 'warning' "$work/flags.txt"; then
  fail "flags: the build warns with $distro_flags"
fi
echo "flags: $distro_flags and -DNDEBUG as given, no -O of the build's own, no warning"
cmake --install "$work/flags" >/dev/null
# The command links the core itself: no run path, no library to find.
if readelf -d "$nix/bin/wraplog" | grep -Eq 'RPATH|RUNPATH|NEEDED.*libwraplog'; then
  fail "libdir: the installed command carries a run path or needs libwraplog"
fi
[[ -e $nix/lib/lib/libwraplog.so.1 ]] || fail "libdir: no libwraplog.so.1 in $nix/lib/lib"
env -u LD_LIBRARY_PATH "$nix/bin/wraplog" --version >/dev/null ||
  fail "libdir: the installed command does not run"
echo "libdir: an absolute CMAKE_INSTALL_LIBDIR takes the library, and the command runs with no run path"

# --- a new VERSION -----------------------------------------------------------
mkdir -p "$work/bump-src"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/bump-src"
echo 1.1.0 >"$work/bump-src/VERSION"
configure bump "$work/bump-src" -DCMAKE_BUILD_TYPE=Release -DWRAPLOG_BUILD_TESTS=OFF
build bump
[[ -e $work/bump/libwraplog.so.1.1.0 ]] || fail "bump: no libwraplog.so.1.1.0"
bash "$work/bump-src/tests/package/consumers.sh" "$work/bump" "$work/bump-consumers" >/dev/null ||
  fail "bump: the hosts do not build against the install of 1.1.0"
echo "VERSION 1.1.0: libwraplog.so.1.1.0 installs and the hosts build against it"

# --- BUILD_TESTING=OFF -------------------------------------------------------
configure no-testing "$src" -DBUILD_TESTING=OFF
[[ $(ctest --test-dir "$work/no-testing" -N | tail -n 1) == "Total Tests: 0" ]] ||
  fail "BUILD_TESTING=OFF: tests were configured"
echo "BUILD_TESTING=OFF: no tests"

# --- armhf: qemu for tests only, the loader with a stack protector ---------
if command -v arm-linux-gnueabihf-g++ >/dev/null; then
  toolchain=$src/cmake/toolchains/arm-linux-gnueabihf.cmake
  configure armhf "$src" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DWRAPLOG_QEMU_ARM=OFF \
    -DCMAKE_C_FLAGS=-fstack-protector-strong -DCMAKE_CXX_FLAGS=-fstack-protector-strong
  grep -q "Tests left out: a cross build with no emulator" "$work/armhf.txt" ||
    fail "armhf: without qemu the configure does not say the tests are left out"
  build armhf
  cmake -DLIB="$(readlink -f "$work/armhf/libwraplog.so")" -DREADELF=readelf -DLIBC_ONLY=ON \
        -P "$src/tests/package/check_library.cmake" || fail "armhf: the library check fails"
  if cmake -S "$src" -B "$work/armhf-tests" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
       -DWRAPLOG_QEMU_ARM=OFF -DWRAPLOG_BUILD_TESTS=ON >"$work/armhf-tests.txt" 2>&1; then
    fail "armhf: WRAPLOG_BUILD_TESTS=ON without qemu configured"
  fi
  grep -q "this cross build has no emulator" "$work/armhf-tests.txt" ||
    fail "armhf: WRAPLOG_BUILD_TESTS=ON without qemu fails without saying why"
  echo "armhf: builds without qemu (tests left out, or refused when asked for);" \
       "with -fstack-protector-strong it needs $(readelf -d "$work/armhf/libwraplog.so" |
       sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ')"
else
  echo "armhf: skipped, no arm-linux-gnueabihf-g++"
fi

# --- a system other than Linux ---------------------------------------------
if cmake -S "$src" -B "$work/freebsd" -DCMAKE_SYSTEM_NAME=FreeBSD >"$work/freebsd.txt" 2>&1; then
  fail "FreeBSD: the configure went on"
fi
[[ $(grep -c "builds for Linux only" "$work/freebsd.txt") == 1 ]] ||
  { cat "$work/freebsd.txt" >&2; fail "FreeBSD: not one clear message"; }
echo "FreeBSD: $(grep -o 'wraplog builds for Linux only[^:]*' "$work/freebsd.txt")"

# --- the plain commands, and the test names ---------------------------------
cmake -S "$src" -B "$work/plain" >"$work/plain.txt" 2>&1 &&
  cmake --build "$work/plain" -j"$jobs" >>"$work/plain.txt" 2>&1 ||
  { tail -n 40 "$work/plain.txt" >&2; fail "plain: configure or build failed"; }
ctest --test-dir "$work/plain" -j"$jobs" -LE long --timeout 600 >"$work/plain-ctest.txt" 2>&1 ||
  { sed -n '/The following tests FAILED/,$p' "$work/plain-ctest.txt" >&2; fail "plain: tests fail"; }
if ctest --test-dir "$work/plain" -N | grep -m 3 'GetParam() ='; then
  fail "test names carry their cases' bytes"
fi
echo "plain cmake -S . -B b && cmake --build b && ctest --test-dir b:" \
     "$(grep 'tests passed' "$work/plain-ctest.txt")"

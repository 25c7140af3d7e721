#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The static library: the tree configured with BUILD_SHARED_LIBS=OFF,
# built and installed into a staging prefix, which must hold libwraplog.a
# and no shared library; the archive defines the three public calls and
# otherwise only names of the library's own (C++ namespace wraplog, or
# the command's wraplog_core_ calls), all hidden.  Then the two example
# hosts are built against the prefix, the C one with pkg-config --static,
# the C++ one with find_package(wraplog), and run without any library
# of wraplog's to load.
# Usage: static_consumers.sh WORK_DIR [CMAKE_ARGS...]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
work=$(cd "$1" && pwd)
shift
prefix=$work/prefix
fail() {
  echo "$1" >&2
  [[ -f ${2:-} ]] && cat "$2" >&2
  exit 1
}
rm -rf "$work"/{build,prefix,c,cxx,logs}
mkdir -p "$work"/{c,cxx,logs}

cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
      -DWRAPLOG_BUILD_TESTS=OFF -DWRAPLOG_BUILD_EXAMPLES=OFF -DWRAPLOG_PACKAGING=OFF "$@" \
      >"$work/configure.txt" 2>&1 || fail "configure failed" "$work/configure.txt"
cmake --build "$work/build" -j2 >"$work/build.txt" 2>&1 || fail "build failed" "$work/build.txt"
cmake --install "$work/build" --prefix "$prefix" >"$work/install.txt"

archive=$(find "$prefix" -name libwraplog.a -print -quit)
[[ -n $archive ]] || fail "the install holds no libwraplog.a" "$work/install.txt"
[[ -z $(find "$prefix" -name 'libwraplog.so*' -print -quit) ]] ||
  fail "a static build installed a shared library" "$work/install.txt"

# Every global name the archive defines: the three calls, or the library's own.
nm -g --defined-only "$archive" | awk 'NF == 3 { print $3 }' | sort -u >"$work/defined.txt"
for call in file_log_init file_log_close rlog_file_write; do
  grep -qx "$call" "$work/defined.txt" || fail "libwraplog.a does not define $call" "$work/defined.txt"
done
if grep -Evx 'file_log_init|file_log_close|rlog_file_write|wraplog_core_[a-z_]+|_ZN?K?7wraplog.*|_ZN?K?.*N7wraplog.*' \
     "$work/defined.txt" >"$work/strays.txt"; then
  fail "libwraplog.a defines names outside the library's own:" "$work/strays.txt"
fi
# Hidden: a shared object made of the whole archive exports the three alone.
cc -shared -o "$work/whole.so" -Wl,--whole-archive "$archive" -Wl,--no-whole-archive -lpthread
nm -D --defined-only "$work/whole.so" | awk 'NF == 3 { print $3 }' | sort >"$work/exported.txt"
[[ $(tr '\n' ' ' <"$work/exported.txt") == "file_log_close file_log_init rlog_file_write " ]] ||
  fail "a shared object of libwraplog.a exports more than the three calls:" "$work/exported.txt"

pcdir=$(dirname "$(find "$prefix" -name wraplog.pc -print -quit)")
libs=$(PKG_CONFIG_PATH=$pcdir pkg-config --static --libs wraplog)
[[ $libs == *-lwraplog* && $libs == *-lpthread* ]] ||
  fail "pkg-config --static --libs gives '$libs'"

# check_host BINARY NAME: it runs, its last record is in its files, it
# loads no library of wraplog's and exports none of the library's names.
check_host() {
  if ldd "$1" | grep -q libwraplog; then fail "$2 host loads a wraplog library"; fi
  if nm -D "$1" 2>/dev/null | grep -Eq 'wraplog_core_|7wraplog'; then
    fail "$2 host exports the library's internal names"
  fi
  env -u LD_LIBRARY_PATH "$1" "$work/logs/$2.log" >/dev/null
  grep -qs "host record 7" "$work/logs/$2.log" "$work/logs/$2.log.1" ||
    fail "the $2 host's last record is in none of its files"
}

cp "$src/examples/consumer-c/host.c" "$src/examples/consumer-c/Makefile" "$work/c/"
PKG_CONFIG_PATH=$pcdir make -s -C "$work/c" LDLIBS="$libs" >"$work/c.txt" 2>&1 ||
  fail "the C host did not build with pkg-config --static" "$work/c.txt"
check_host "$work/c/host" c

cmake -S "$src/examples/consumer-cxx" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cxx.txt" 2>&1 ||
  fail "the C++ host did not configure with find_package" "$work/cxx.txt"
cmake --build "$work/cxx" >>"$work/cxx.txt" 2>&1 || fail "the C++ host did not build" "$work/cxx.txt"
grep -q "libwraplog\.a" "$work/cxx/CMakeFiles/host.dir/link.txt" ||
  fail "the C++ host is not linked against libwraplog.a"
check_host "$work/cxx/host" cxx
echo "static library: libwraplog.a through pkg-config --static and find_package"

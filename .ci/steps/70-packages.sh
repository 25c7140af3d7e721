#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages of cpack, installed for real: renders every manual
# page of the tree (groff warnings are errors), builds libwraplog1,
# libwraplog-dev and wraplog with cpack, checks their version (the
# changelog's with ~cpack), Multi-Arch, Source and symbols, runs lintian
# on them (errors fail), checks that cpack
# refuses a cross build and that another Debian revision gets its own
# changelog entry, installs them with dpkg -i, builds and runs the
# two example hosts against the system install alone (no prefix, path or
# rpath), runs the command, finds every page with man -w, then purges the
# packages and checks that none of their files is left.  A trap purges
# them if any step fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
build=$src/build/packages
work=$src/build/packages-check
packages=(libwraplog1 libwraplog-dev wraplog)
export DEBIAN_FRONTEND=noninteractive

# Only what is missing is installed (dpkg-dev for dpkg-shlibdeps, file for
# cpack's look at the binaries).
need=(cmake make g++ binutils pkgconf dpkg-dev file gzip man-db groff-base lintian)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt_get=(apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}")
  "${apt_get[@]}" >/dev/null 2>&1 || { apt-get -o DPkg::Lock::Timeout=300 update -qq && "${apt_get[@]}" >/dev/null; }
fi

rm -rf "$build" "$work"
mkdir -p "$work"

# dpkg waits for no one: try again while apt or another dpkg holds its lock.
dpkg_locked() {
  local try
  for try in $(seq 60); do
    if dpkg "$@" 2>"$work/dpkg.err"; then
      return 0
    fi
    grep -q 'lock' "$work/dpkg.err" || break
    sleep 5
  done
  cat "$work/dpkg.err" >&2
  return 1
}

# Every page renders without a groff warning; a .so page points at a page
# of the tree.
mapfile -t pages < <(git ls-files 'man/*.[0-9]')
((${#pages[@]})) || { echo "no manual pages in man/" >&2; exit 1; }
for page in "${pages[@]}"; do
  # The first line that is not a comment (the licence line comes first).
  first=$(grep -v -m 1 '^\.\\"' "$page" || true)
  if [[ $first == ".so "* ]]; then
    [[ -f man/$(basename "${first#.so }") ]] || { echo "$page: $first names no page" >&2; exit 1; }
    continue
  fi
  groff -man -ww -z "$page" 2>"$work/groff.err"
  if [[ -s $work/groff.err ]]; then
    echo "$page:" >&2; cat "$work/groff.err" >&2; exit 1
  fi
done
echo "manual pages render cleanly: ${pages[*]}"

# The packages, built as Debian builds its own (dpkg-buildflags, hardened).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DWRAPLOG_BUILD_TESTS=OFF -DWRAPLOG_BUILD_EXAMPLES=OFF -DWRAPLOG_WERROR=ON >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
version=$(head -n 1 VERSION)
debs=()
for p in "${packages[@]}"; do
  deb=$(find "$build" -maxdepth 1 -name "${p}_${version}-*.deb" -print -quit)
  [[ -n $deb ]] || { echo "cpack made no package $p $version" >&2; exit 1; }
  debs+=("$deb")
  dpkg-deb -f "$deb" Package Version Depends
done
deb_version=$(dpkg-deb -f "${debs[0]}" Version)
# Not the source package's version: theirs replace these.
changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
[[ $deb_version == "$changelog_version~cpack" ]] ||
  { echo "cpack's packages are $deb_version, want $changelog_version~cpack" >&2; exit 1; }
# Multi-Arch as debian/control has it, so that the i386 library installs
# beside the amd64 one; every package names its source.
want_multiarch=(same same foreign)
for i in "${!debs[@]}"; do
  [[ $(dpkg-deb -f "${debs[$i]}" Multi-Arch) == "${want_multiarch[$i]}" ]] ||
    { echo "${packages[$i]} must be Multi-Arch: ${want_multiarch[$i]}" >&2; exit 1; }
  [[ $(dpkg-deb -f "${debs[$i]}" Source) == wraplog ]] ||
    { echo "${packages[$i]} must name its source, wraplog" >&2; exit 1; }
done
dpkg-deb -I "${debs[0]}" symbols >/dev/null 2>&1 || { echo "libwraplog1 has no symbols file" >&2; exit 1; }
dpkg-deb -f "${debs[0]}" Depends | grep -q '^libc6 (>= [0-9.]*)$' ||
  { echo "libwraplog1 must depend on libc6 (>= its symbols' version) alone" >&2; exit 1; }
for deb in "${debs[@]:1}"; do
  dpkg-deb -f "$deb" Depends | grep -q "libwraplog1 (= $deb_version)" ||
    { echo "$deb must depend on libwraplog1 (= $deb_version)" >&2; exit 1; }
done
if ! lintian --fail-on error "${debs[@]}" >"$work/lintian.txt" 2>&1; then
  cat "$work/lintian.txt" >&2; echo "lintian reports errors" >&2; exit 1
fi
grep -v 'running with root privileges' "$work/lintian.txt" || true

# cpack refuses a cross build (here the -m32 one) and names the command
# that makes its packages.
if cmake -S . -B "$work/cross-i386" --toolchain cmake/toolchains/i386.cmake -DCMAKE_INSTALL_PREFIX=/usr \
     -DWRAPLOG_BUILD_TESTS=OFF >"$work/cross-i386.txt" 2>&1; then
  if (cd "$work/cross-i386" && cpack -G DEB) >>"$work/cross-i386.txt" 2>&1; then
    echo "cpack made packages from an i386 cross build" >&2; exit 1
  fi
  tr -s ' \n' '  ' <"$work/cross-i386.txt" | grep -q 'dpkg-buildpackage -ai386' ||
    { cat "$work/cross-i386.txt" >&2; echo "cpack refused the i386 build without naming dpkg-buildpackage -ai386" >&2; exit 1; }
  echo "cross build refused: cpack points at dpkg-buildpackage -ai386"
else
  echo "no -m32 compiler here: the refusal of cross builds is not checked"
fi

# Another Debian revision gets a changelog entry of its own on top.
cmake -S . -B "$work/release-2" -DCMAKE_INSTALL_PREFIX=/usr -DWRAPLOG_BUILD_TESTS=OFF \
      -DWRAPLOG_DEB_RELEASE=2 >/dev/null
top=$(zcat "$work/release-2/debian/changelog.Debian.gz" | head -n 1)
[[ $top == "wraplog ($version-2) "* ]] ||
  { echo "with -DWRAPLOG_DEB_RELEASE=2 the changelog starts '$top'" >&2; exit 1; }

# Nothing of ours on the system before: a package left by an interrupted
# run is purged, a file from a hand install stops the stage untouched.
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    echo "purging $p left by an earlier run"
    dpkg_locked --purge "$p" >/dev/null
  fi
done
for deb in "${debs[@]}"; do
  while read -r file; do
    [[ -d $file && ! -L $file ]] && continue
    if [[ -e $file || -L $file ]]; then
      echo "$file is already on this machine; not installing over it" >&2; exit 1
    fi
  done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|')
done

installed=0
purge() {
  if ((installed)); then
    installed=0
    dpkg_locked --purge "${packages[@]}" >/dev/null || echo "purge failed: dpkg --purge ${packages[*]}" >&2
  fi
}
trap purge EXIT
trap 'exit 1' INT TERM HUP
installed=1
# Some images keep dpkg from installing manual pages and docs; these are
# what is being checked, so they are let in for this install.
dpkg_locked --path-include='/usr/share/man/*' --path-include='/usr/share/doc/*' \
  -i "${debs[@]}" >/dev/null
for p in "${packages[@]}"; do
  dpkg -L "$p" >"$work/$p.files"
done
# grep without -q reads the whole list: under pipefail, a writer cut off
# by an early exit of grep -q would fail the check.
ldconfig -p | grep 'libwraplog\.so\.1 ' >/dev/null || { echo "the loader's cache lacks libwraplog.so.1" >&2; exit 1; }

# The example hosts against the system install alone.
unset PKG_CONFIG_PATH LD_LIBRARY_PATH CMAKE_PREFIX_PATH LIBRARY_PATH CPATH C_INCLUDE_PATH
[[ $(pkg-config --variable=prefix wraplog) == /usr ]] ||
  { echo "wraplog.pc prefix is $(pkg-config --variable=prefix wraplog), want /usr" >&2; exit 1; }
mkdir -p "$work"/{c,logs}
cp examples/consumer-c/host.c examples/consumer-c/Makefile "$work/c/"
make -s -C "$work/c"
cmake -S examples/consumer-cxx -B "$work/cxx" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/cxx" >/dev/null
for host in "$work/c/host" "$work/cxx/host"; do
  if readelf -d "$host" | grep -Eq 'RPATH|RUNPATH'; then
    echo "$host carries a run path" >&2; exit 1
  fi
  ldd "$host" | grep -Eq '=> /(usr/)?lib/[^ ]*libwraplog\.so\.1 ' || { echo "$host does not load the installed library" >&2; exit 1; }
done
timeout 60 "$work/c/host" "$work/logs/c.log"
timeout 60 "$work/cxx/host" "$work/logs/cxx.log"
for log in c cxx; do
  grep -qs "host record 7" "$work/logs/$log.log" "$work/logs/$log.log.1" ||
    { echo "the $log host's last record is in none of its files" >&2; exit 1; }
done

# The command and the manual pages.
[[ $(wraplog --version) == "wraplog $version" ]] ||
  { echo "wraplog --version says '$(wraplog --version)', want 'wraplog $version'" >&2; exit 1; }
seq 1000 | timeout 60 wraplog "$work/logs/tool.log" 2 1K
[[ -e $work/logs/tool.log.1 ]] || { echo "the installed command did not wrap its log" >&2; exit 1; }
for page in "${pages[@]}"; do
  name=$(basename "$page")
  found=$(man -w "${name##*.}" "${name%.*}")
  grep -qxF "$found" "$work"/*.files ||
    { echo "man -w ${name##*.} ${name%.*} gives '$found', no page of the packages" >&2; exit 1; }
  man "${name##*.}" "${name%.*}" 2>/dev/null | grep . >/dev/null || { echo "man cannot show $name" >&2; exit 1; }
done
echo "installed: hosts built and run, wraplog $version, pages found: ${pages[*]}"

# Purge, then nothing of the packages is left.
purge
trap - EXIT INT TERM HUP
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    echo "$p is still installed after the purge" >&2; exit 1
  fi
  # Folders shared with other packages stay, but never empty ones.
  while read -r file; do
    if [[ -d $file && ! -L $file ]]; then
      [[ -n $(ls -A "$file") ]] && continue
      echo "folder $file is left empty after purging $p" >&2; exit 1
    fi
    if [[ -e $file || -L $file ]]; then
      echo "$file is left after purging $p" >&2; exit 1
    fi
  done <"$work/$p.files"
done
if ldconfig -p | grep libwraplog >/dev/null; then
  echo "the loader's cache still names libwraplog" >&2; exit 1
fi
echo "purged: no file of ${packages[*]} is left"

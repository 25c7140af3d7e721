#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The release tarball, as a distribution takes it:
#  - scripts/release.sh twice: the same bytes both times, wraplog-X.Y.Z/
#    with VERSION X.Y.Z inside, and no debian/ (export-ignore);
#  - debian/watch finds it: uscan, pointed at a local copy of the release
#    page, reports X.Y.Z;
#  - from the unpacked tarball alone: configure, build, every test but the
#    long ones, install into a staging folder, then cpack's packages
#    (version ~cpack, lintian without errors);
#  - a debian/ of another source name with a native version (no Debian
#    revision) beside the tarball's files still configures, and cpack
#    follows its name.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
work=$src/build/release-ci
jobs=${JOBS:-$(nproc)}
export DEBIAN_FRONTEND=noninteractive
fail() { echo "$*" >&2; exit 1; }

need=(devscripts lintian dpkg-dev file gzip python3 libgtest-dev)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt_get=(apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}")
  "${apt_get[@]}" >/dev/null 2>&1 || { apt-get -o DPkg::Lock::Timeout=300 update -qq && "${apt_get[@]}" >/dev/null; }
fi

rm -rf "$work"
mkdir -p "$work"/{one,two,tree,stage}

# --- the tarball -----------------------------------------------------------
version=$(head -n 1 VERSION)
made=$(scripts/release.sh -o "$work/one")
tarball=${made%%$'\n'*}
scripts/release.sh -o "$work/two" >/dev/null
[[ $tarball == "$work/one/wraplog-$version.tar.gz" ]] || fail "the release is $tarball, want wraplog-$version.tar.gz"
cmp "$tarball" "$work/two/wraplog-$version.tar.gz" || fail "two runs of the release script differ"
tar -tzf "$tarball" >"$work/contents.txt"
grep -v "^wraplog-$version/" "$work/contents.txt" && fail "the tarball has files outside wraplog-$version/"
grep "^wraplog-$version/debian/" "$work/contents.txt" && fail "the tarball holds debian/"
for f in VERSION CMakeLists.txt LICENSES/MIT.txt .reuse/dep5 include/wraplog.h; do
  grep -qx "wraplog-$version/$f" "$work/contents.txt" || fail "the tarball lacks $f"
done
echo "tarball: $(basename "$tarball"), $(wc -l <"$work/contents.txt") entries, reproducible, no debian/"

# --- debian/watch ------------------------------------------------------------
# uscan reads the watch file with the release page's address replaced by a
# local server that lists the tarball (and an older one that must lose).
page=$work/page
mkdir -p "$page"
cp "$tarball" "$page/"
touch "$page/wraplog-0.9.0.tar.gz"
printf '<html><body><a href="wraplog-0.9.0.tar.gz">0.9.0</a> <a href="%s">%s</a></body></html>\n' \
  "$(basename "$tarball")" "$version" >"$page/index.html"
python3 -m http.server --bind 127.0.0.1 --directory "$page" 0 >"$work/http.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
port=""
for _ in $(seq 50); do
  port=$(sed -n 's|.*port \([0-9]*\).*|\1|p' "$work/http.log" | head -n 1)
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || fail "the local release page did not start"
mkdir -p "$work/watch/debian"
sed "s|https://releases.wraplog.invalid/|http://127.0.0.1:$port/|" debian/watch >"$work/watch/debian/watch"
cp debian/changelog "$work/watch/debian/"
found=$(cd "$work/watch" && uscan --no-conf --report --dehs --package wraplog --upstream-version 0 \
          --watchfile debian/watch 2>&1) || true
grep -q "<upstream-version>$version</upstream-version>" <<<"$found" ||
  { echo "$found" >&2; fail "uscan did not find wraplog-$version.tar.gz through debian/watch"; }
echo "debian/watch: uscan finds $version"
kill "$server"
trap - EXIT

# --- build, test and install from the tarball alone ---------------------------
tar -xzf "$tarball" -C "$work/tree"
tree=$work/tree/wraplog-$version
build=$tree/build
cmake -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DWRAPLOG_BUILD_TESTS=ON -DWRAPLOG_WERROR=ON >"$work/configure.txt" 2>&1 ||
  { cat "$work/configure.txt" >&2; fail "the tarball does not configure"; }
grep -i 'warning' "$work/configure.txt" && fail "configuring the tarball warns"
cmake --build "$build" -j"$jobs" >"$work/build.txt" 2>&1 ||
  { tail -n 40 "$work/build.txt" >&2; fail "the tarball does not build"; }
ctest --test-dir "$build" -j"$jobs" -LE long --timeout 600 --output-on-failure >"$work/ctest.txt" 2>&1 ||
  { tail -n 60 "$work/ctest.txt" >&2; fail "tests fail in the tarball's build"; }
grep 'tests passed' "$work/ctest.txt"
DESTDIR=$work/stage cmake --install "$build" >/dev/null
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
for f in usr/include/wraplog.h "usr/lib/$multiarch/libwraplog.so.1" "usr/lib/$multiarch/pkgconfig/wraplog.pc" \
         "usr/lib/$multiarch/cmake/wraplog/wraplogTargets.cmake" usr/bin/wraplog \
         usr/share/man/man3/file_log_init.3.gz usr/share/man/man1/wraplog.1.gz; do
  [[ -e $work/stage/$f ]] || fail "the install from the tarball lacks /$f"
done
[[ -L $work/stage/usr/share/man/man3/rlog_file_write.3.gz ]] || fail "rlog_file_write.3.gz is not a link"
echo "installed from the tarball: $(find "$work/stage" -type f -o -type l | wc -l) files"

# --- cpack without debian/ ------------------------------------------------------
(cd "$build" && cpack -G DEB >"$work/cpack.txt" 2>&1) || { cat "$work/cpack.txt" >&2; fail "cpack failed"; }
mapfile -t debs < <(find "$build" -maxdepth 1 -name '*.deb' | sort)
((${#debs[@]} == 3)) || fail "cpack made ${#debs[@]} packages, want 3"
for deb in "${debs[@]}"; do
  [[ $(dpkg-deb -f "$deb" Version) == "$version-1~cpack" ]] ||
    fail "$(basename "$deb") has version $(dpkg-deb -f "$deb" Version), want $version-1~cpack"
done
lintian --fail-on error "${debs[@]}" >"$work/lintian.txt" 2>&1 ||
  { cat "$work/lintian.txt" >&2; fail "lintian reports errors on cpack's packages"; }
echo "cpack without debian/: ${debs[*]##*/}"

# --- another debian/ --------------------------------------------------------------
mkdir -p "$tree/debian"
printf 'libwraplog (%s) unstable; urgency=medium\n\n  * Packaged elsewhere.\n\n -- Someone <someone@example.invalid>  Mon, 21 Dec 2026 10:00:00 +0000\n' \
  "$version" >"$tree/debian/changelog"
cmake -S "$tree" -B "$work/other-debian" -DCMAKE_INSTALL_PREFIX=/usr -DWRAPLOG_BUILD_TESTS=OFF \
      >"$work/other-debian.txt" 2>&1 ||
  { cat "$work/other-debian.txt" >&2; fail "a debian/ of another source stops the configure"; }
grep -q '^set(CPACK_DEBIAN_PACKAGE_SOURCE "libwraplog")' "$work/other-debian/CPackConfig.cmake" ||
  fail "cpack does not take the source name of debian/changelog"
grep -q "^set(CPACK_DEBIAN_PACKAGE_RELEASE \"1~cpack\")" "$work/other-debian/CPackConfig.cmake" ||
  fail "a native version in debian/changelog does not give revision 1~cpack"
echo "another debian/ (source libwraplog, native $version): configures, cpack follows it"

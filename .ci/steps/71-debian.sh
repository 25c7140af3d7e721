#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian source package (debian/), built the way a distribution does,
# from the release tarball (scripts/release.sh) as the orig with debian/
# added to it:
#  - dpkg-buildpackage -us -uc (source and binaries, the tests run by
#    dh_auto_test), then lintian on the .changes: no error, no warning
#    beyond the ones listed in $allowed_tags below;
#  - a second build from another folder, at another time, in another time
#    zone, locale and umask: every .deb must be byte-identical;
#  - piuparts in a clean chroot of this machine's release: install and
#    purge of the next Debian revision, and the upgrade to it from this one;
#  - an i386 build (dpkg-buildpackage -ai386) whose libwraplog1 and
#    libwraplog-dev co-install with the amd64 ones; the amd64 command and
#    an i386 host built with the i386 files then run, and so do the
#    autopkgtests (debian/tests: the C and CMake consumers, the command)
#    against the amd64 ones;
#  - an armhf cross build (dpkg-buildpackage -aarmhf -Pnocheck -B): the
#    package's architecture, library folder and machine, and its command
#    run under qemu-user.
# Foreign architectures and packages this step adds are removed again at
# its end, so apt and the other stages see the machine as it was.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
work=$src/build/debian-ci
export DEBIAN_FRONTEND=noninteractive
# Only the warning that every first upload gets outside Debian's archive
# (there is no bug in Debian's tracker for it to close).
allowed_tags=initial-upload-closes-no-bugs

say() { printf '=== %s (%d s)\n' "$*" "$SECONDS"; }
fail() { echo "$*" >&2; exit 1; }
apt_get() { apt-get -o DPkg::Lock::Timeout=300 "$@"; }

# --- set up --------------------------------------------------------------
added_archs=()
for arch in i386 armhf; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    added_archs+=("$arch")
  fi
done
installed_before=$work-installed-before.txt
mkdir -p "$(dirname "$installed_before")"
dpkg-query -W -f='${binary:Package}\n' | sort >"$installed_before"
ours=(libwraplog1 libwraplog-dev wraplog)
cleanup() {
  local status=$?
  dpkg --purge "${ours[@]/%/:amd64}" "${ours[@]/%/:i386}" >/dev/null 2>&1 || true
  # The i386 and armhf packages this step installed go again, then the
  # architectures it added.  (libc6 of those counts as essential to apt,
  # but nothing of the native architecture needs it.)
  local arch extra
  mapfile -t extra < <(dpkg-query -W -f='${binary:Package}\n' | grep -E ':(i386|armhf)$' |
    sort | comm -13 "$installed_before" - || true)
  if ((${#extra[@]})); then
    apt_get purge -y -qq --allow-remove-essential "${extra[@]}" >/dev/null 2>&1 || echo "could not purge ${extra[*]}" >&2
  fi
  for arch in "${added_archs[@]}"; do
    dpkg --remove-architecture "$arch" || echo "could not remove architecture $arch" >&2
  done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

say "installing the build and check tools"
apt_get update -qq
apt_get install -y -qq --no-install-recommends \
  build-essential debhelper cmake libgtest-dev pkgconf dpkg-dev fakeroot lintian \
  piuparts debootstrap crossbuild-essential-i386 crossbuild-essential-armhf \
  libc6-dev:i386 libc6-dev:armhf file >/dev/null

# No package of ours may be on the machine before (the co-install test
# installs them for real).
for p in "${ours[@]}"; do
  ! dpkg-query -W -f='${Status}\n' "$p:amd64" "$p:i386" 2>/dev/null | grep -q installed ||
    fail "$p is installed already; purge it before this step"
done

rm -rf "$work"
mkdir -p "$work"
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}
revision=${version##*-}
epoch=$(dpkg-parsechangelog -l debian/changelog -S Timestamp)
[[ $(head -n 1 VERSION) == "$upstream" ]] ||
  fail "debian/changelog's top entry ($version) is not for the project's version ($(head -n 1 VERSION))"

# The upstream tarball is the release tarball, debian/ left out of it.
made=$(scripts/release.sh -o "$work/release")
tar_release=${made%%$'\n'*}
orig=$work/wraplog_$upstream.orig.tar.gz
cp "$tar_release" "$orig"

# export_tree DIR: the release tarball unpacked under DIR/wraplog-VERSION,
# with debian/ from the tree.
export_tree() {
  mkdir -p "$1"
  tar -xzf "$orig" -C "$1"
  git ls-files -z -co --exclude-standard -- debian |
    tar --null -T - -cf - | tar -xf - -C "$1/wraplog-$upstream"
}

# build DIR ARGS...: builds in DIR, exporting the tree there first unless
# it is there already.
build() {
  local dir=$1
  shift
  [[ -d $dir/wraplog-$upstream ]] || export_tree "$dir"
  ln -sf "$orig" "$dir/"
  (cd "$dir/wraplog-$upstream" && dpkg-buildpackage -us -uc -j"${JOBS:-$(nproc)}" "$@") >"$dir.log" 2>&1 ||
    { tail -n 60 "$dir.log" >&2; fail "dpkg-buildpackage $* failed in $dir (log: $dir.log)"; }
}

# --- build and lintian ---------------------------------------------------
say "dpkg-buildpackage -us -uc (tests by dh_auto_test)"
build "$work/a"
grep -E 'tests passed, 0 tests failed out of [0-9]+' "$work/a.log" ||
  fail "dh_auto_test ran no test suite (log: $work/a.log)"
changes=$work/a/wraplog_${version}_amd64.changes
for p in "${ours[@]}"; do
  deb=$work/a/${p}_${version}_amd64.deb
  [[ -f $deb ]] || fail "no package $p"
  printf '%-15s %s\n' "$p" "$(dpkg-deb -f "$deb" Architecture Multi-Arch Depends | tr '\n' ' ')"
done
want_ma=(same same foreign)
for i in "${!ours[@]}"; do
  got=$(dpkg-deb -f "$work/a/${ours[$i]}_${version}_amd64.deb" Multi-Arch)
  [[ $got == "${want_ma[$i]}" ]] || fail "${ours[$i]} is Multi-Arch '$got', want ${want_ma[$i]}"
done
# The command has the library's core built in: it needs libc, not libwraplog1.
! dpkg-deb -f "$work/a/wraplog_${version}_amd64.deb" Depends | grep -q "libwraplog1" ||
  fail "wraplog depends on libwraplog1, though the command has the core built in"

say "lintian -I -E --pedantic on the .changes"
lintian -I -E --pedantic --tag-display-limit 0 --suppress-tags "$allowed_tags" \
        --fail-on error,warning "$changes" >"$work/lintian.txt" 2>&1 ||
  { cat "$work/lintian.txt" >&2; fail "lintian reports errors or warnings"; }
grep -v 'running with root privileges' "$work/lintian.txt" || true

# --- reproducible ---------------------------------------------------------
say "second build in another folder, time zone, locale and umask"
(umask 0002 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 build "$work/second-build/with-a-longer-path" -b)
differ=0
for deb in "$work"/a/*.deb; do
  other=$work/second-build/with-a-longer-path/$(basename "$deb")
  if ! cmp -s "$deb" "$other"; then
    echo "$(basename "$deb") differs between the two builds" >&2
    differ=1
  fi
done
((differ == 0)) || fail "the builds are not reproducible"
echo "reproducible: $(cd "$work/a" && ls ./*.deb | wc -l) packages byte-identical"

# --- piuparts --------------------------------------------------------------
say "piuparts: install, purge and upgrade from $version"
next=$upstream-$((revision + 1))
export_tree "$work/next"
(cd "$work/next/wraplog-$upstream" &&
  { printf 'wraplog (%s) unstable; urgency=medium\n\n  * Next Debian revision, for the upgrade test.\n\n -- %s  %s\n\n' \
      "$next" "$(dpkg-parsechangelog -S Maintainer)" "$(dpkg-parsechangelog -S Date)"
    cat debian/changelog; } >debian/changelog.new && mv debian/changelog.new debian/changelog)
build "$work/next" -b -Pnocheck
# The old revision comes from a local archive that apt in the chroot sees.
repo=$work/old-repo
mkdir -p "$repo"
cp "$work"/a/{libwraplog1,libwraplog-dev,wraplog}_"${version}"_amd64.deb "$repo/"
(cd "$repo" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null)
. /etc/os-release
mirror=$(apt-get indextargets --format '$(REPO_URI) $(LABEL) $(CODENAME)' |
         awk -v c="$VERSION_CODENAME" '$2 == "Debian" && $3 == c { print $1; exit }')
[[ -n $mirror ]] || fail "no Debian mirror for $VERSION_CODENAME in apt's sources"
# The base chroot is made once per run and kept with the build.
base=$src/build/piuparts-$VERSION_CODENAME.tgz
basearg=(--basetgz "$base")
[[ -f $base ]] || basearg=(--save "$base")
timeout 900 piuparts -d "$VERSION_CODENAME" -m "$mirror" "${basearg[@]}" \
  --bindmount "$repo" --extra-repo "deb [trusted=yes] file://$repo ./" \
  --warn-on-debsums-errors -l "$work/piuparts.log" \
  "$work"/next/{libwraplog1,libwraplog-dev,wraplog}_"${next}"_amd64.deb >/dev/null 2>&1 ||
  { tail -n 40 "$work/piuparts.log" >&2; fail "piuparts failed (log: $work/piuparts.log)"; }
grep -q "PASS: Installation, upgrade and purging tests" "$work/piuparts.log" ||
  { tail -n 20 "$work/piuparts.log" >&2; fail "piuparts did not run the upgrade test"; }
grep -E ' (PASS|WARN|FAIL):' "$work/piuparts.log" | sed 's/^[0-9.ms]* //'

# --- i386 beside amd64 ---------------------------------------------------
say "dpkg-buildpackage -ai386 -Pnocheck -B; co-installing with amd64"
build "$work/i386" -ai386 -Pnocheck -B
i386_debs=("$work"/i386/{libwraplog1,libwraplog-dev}_"${version}"_i386.deb)
dpkg -i "$work"/a/{libwraplog1,libwraplog-dev,wraplog}_"${version}"_amd64.deb "${i386_debs[@]}" \
  >"$work/coinstall.txt" 2>&1 || { cat "$work/coinstall.txt" >&2; fail "the two architectures do not co-install"; }
for p in libwraplog1:amd64 libwraplog1:i386 libwraplog-dev:amd64 libwraplog-dev:i386 wraplog:amd64; do
  dpkg-query -W -f='${Status}\n' "$p" | grep -q 'ok installed' || fail "$p is not installed"
done
apt-get check -qq || fail "apt sees broken packages with both architectures installed"
# The autopkgtests, against the installed amd64 packages.
for t in $(sed -n 's/^Tests: //p' debian/tests/control); do
  mkdir -p "$work/autopkgtest/$t"
  AUTOPKGTEST_TMP=$work/autopkgtest/$t "debian/tests/$t" >"$work/autopkgtest/$t.log" 2>&1 ||
    { cat "$work/autopkgtest/$t.log" >&2; fail "autopkgtest $t failed"; }
  tail -n 1 "$work/autopkgtest/$t.log"
done
seq 500 | wraplog "$work/coinstall-tool.log" 2 1K
[[ -e $work/coinstall-tool.log.1 ]] || fail "the amd64 command did not wrap its log"
mkdir -p "$work/host-i386"
cp examples/consumer-c/{host.c,Makefile} "$work/host-i386/"
env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig \
  make -s -C "$work/host-i386" CC=i686-linux-gnu-gcc
file "$work/host-i386/host" | grep -q 'ELF 32-bit LSB .*Intel 80386' || fail "the i386 host is not an i386 program"
ldd "$work/host-i386/host" | grep -Eq '/(usr/)?lib/i386-linux-gnu/libwraplog\.so\.1 ' ||
  fail "the i386 host does not load the i386 library"
"$work/host-i386/host" "$work/host-i386.log"
dpkg --purge wraplog libwraplog-dev:amd64 libwraplog-dev:i386 libwraplog1:amd64 libwraplog1:i386 >/dev/null

# --- armhf ---------------------------------------------------------------
say "dpkg-buildpackage -aarmhf -Pnocheck -B"
build "$work/armhf" -aarmhf -Pnocheck -B
arm_lib=$work/armhf/libwraplog1_${version}_armhf.deb
[[ $(dpkg-deb -f "$arm_lib" Architecture) == armhf ]] || fail "libwraplog1 is not labelled armhf"
dpkg-deb -c "$arm_lib" | grep " \./usr/lib/arm-linux-gnueabihf/libwraplog\.so\.1\.0\.0$" >/dev/null ||
  fail "libwraplog1 for armhf has no /usr/lib/arm-linux-gnueabihf/libwraplog.so.1.0.0"
mkdir -p "$work/armhf-root"
dpkg-deb -x "$arm_lib" "$work/armhf-root"
readelf -h "$work/armhf-root/usr/lib/arm-linux-gnueabihf/libwraplog.so.1.0.0" | grep -q 'Machine: *ARM$' ||
  fail "the armhf library is not an ARM program"
for p in libwraplog-dev wraplog; do
  [[ $(dpkg-deb -f "$work/armhf/${p}_${version}_armhf.deb" Architecture) == armhf ]] ||
    fail "$p is not labelled armhf"
done
# The armhf command runs under qemu-user, when it is here, with the armhf
# library from its package.
if command -v qemu-arm >/dev/null; then
  dpkg-deb -x "$work/armhf/wraplog_${version}_armhf.deb" "$work/armhf-root"
  got=$(qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH="$work/armhf-root/usr/lib/arm-linux-gnueabihf" \
        "$work/armhf-root/usr/bin/wraplog" --version)
  [[ $got == "wraplog $upstream" ]] || fail "the armhf command says '$got'"
fi
echo "armhf: $(dpkg-deb -f "$arm_lib" Package Architecture Depends | tr '\n' ' ')"
say "done"

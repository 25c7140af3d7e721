#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the release tarball of a commit:
#   scripts/release.sh [-o OUTDIR] [REF]
# writes OUTDIR/wraplog-X.Y.Z.tar.gz (OUTDIR defaults to build/release,
# REF to HEAD), where X.Y.Z is the VERSION file at REF, and prints its
# path and SHA-256.  The tarball holds the files of REF under
# wraplog-X.Y.Z/, less what .gitattributes marks export-ignore (debian/).
# It is reproducible: git archive writes the files in the tree's order,
# each with the commit's time, owner root and mode 644 or 755, and gzip -n
# stores no name or time, so one REF always gives the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/release
while getopts o: opt; do
  case $opt in
    o) out=$OPTARG ;;
    *) echo "usage: $0 [-o OUTDIR] [REF]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
ref=${1:-HEAD}

fail() { echo "release: $*" >&2; exit 1; }
commit=$(git rev-parse --verify -q "$ref^{commit}") || fail "$ref is not a commit"
# A tarball of HEAD must be what the tree shows: changes not committed
# would be missing from it.
if [[ $ref == HEAD && -n $(git status --porcelain --untracked-files=no) ]]; then
  fail "the work tree has changes that are not committed; commit them first"
fi
version=$(git show "$commit:VERSION" 2>/dev/null | head -n 1) || fail "$ref has no VERSION file"
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "VERSION at $ref is '$version', not X.Y.Z"
if tag=$(git rev-parse --verify -q "refs/tags/v$version^{commit}") && [[ $tag != "$commit" ]]; then
  echo "release: note: tag v$version is another commit than $ref" >&2
fi

name=wraplog-$version
mkdir -p "$out"
tarball=$out/$name.tar.gz
git -c tar.umask=0022 archive --format=tar --prefix="$name/" "$commit" | gzip -9n >"$tarball.tmp"
mv "$tarball.tmp" "$tarball"
echo "$tarball"
sha256sum "$tarball" | cut -d ' ' -f 1

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# README's claims, checked: runs README's first set-up command as it
# stands (the Release build in build/ and the demo log); compiles its C
# and C++ examples; measures that build with scripts/doc-figures.sh and
# compares the figures table of docs/packaging.md with it, so a figure
# that drifts (the export list, the stripped size, the glibc versions,
# the CMake version) fails here; and checks the links of README.md and
# docs/ (scripts/check-doc-links.py).
set -euo pipefail
cd "$(dirname "$0")/../.."
fail() { echo "$*" >&2; exit 1; }

# The first indented command under "## Set up".
setup=$(awk '/^## Set up/ { on = 1; next } on && /^    [^ ]/ { sub(/^    /, ""); print; exit }' README.md)
[[ $setup == cmake* ]] || fail "README: no set-up command under '## Set up'"
echo "README's set-up command: $setup"
rm -rf build/demo
bash -c "$setup" >build/doc-figures-setup.txt 2>&1 ||
  { tail -n 40 build/doc-figures-setup.txt >&2; fail "README's set-up command fails"; }
ls build/demo/app.log build/demo/app.log.1 >/dev/null || fail "the set-up command made no wrapped log"

# README's first C example and its C++ example, as they stand.
example() { awk -v lang="$1" '$0 == "```" lang { on = 1; next } on && /^```/ { exit } on' README.md; }
example c | cc -std=c99 -Wall -Wextra -Werror -Iinclude -x c -fsyntax-only - ||
  fail "README's C example does not compile"
example cpp | c++ -std=c++11 -Wall -Wextra -Werror -Iinclude -x c++ -fsyntax-only - ||
  fail "README's C++ example does not compile"
echo "README's C and C++ examples compile"
python3 scripts/check-doc-links.py || fail "README.md or docs/ has a broken link"

table() { sed -n '/<!-- figures: begin -->/,/<!-- figures: end -->/p' docs/packaging.md | grep '^| [^-]' | tail -n +2; }
measured=$(bash scripts/doc-figures.sh build)
if ! diff <(table) <(echo "$measured"); then
  fail "docs/packaging.md's figures (<) differ from the build's (>): update the table"
fi
echo "docs/packaging.md's figures hold:"
echo "$measured"

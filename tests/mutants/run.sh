#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Puts back one plausible fault at a time and checks that the tests see it.
#
#   tests/mutants/run.sh                 every tests/mutants/*.patch
#   tests/mutants/run.sh args-lone-dash  named ones (a name or a path)
#
# The tree as it is (HEAD and the changes not yet committed) is copied to
# a scratch folder and built there once.  For each mutant: apply its
# patch, build again (only what it touched recompiles), run the tests its
# "# tests:" line names (ctest -R, without the long-labelled tests), then
# put the scratch tree back.  The working tree is never changed.
#
# Each mutant is reported as killed (a named test failed), survived (all
# passed), does-not-apply or does-not-build.  Exit status: 1 when any
# mutant survived, 3 when none survived but one did not apply or build,
# 2 for a bad mutant file or tests that fail before any mutant, else 0.
#
# Environment: JOBS (build and test jobs, default 6), TEST_TIMEOUT
# (seconds a test may take, default 180), KEEP_SCRATCH=1 (leave the
# scratch folder for a look).
set -euo pipefail

readonly kExitSurvived=1
readonly kExitBad=2
readonly kExitNotTried=3
readonly here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly root="$(git -C "$here" rev-parse --show-toplevel)"
readonly jobs="${JOBS:-6}"
readonly test_timeout="${TEST_TIMEOUT:-180}"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/wraplog-mutants-XXXXXX")"
readonly scratch
# Open to others, as a build folder is: the tests that run the command as
# another user need to load its library from here.
chmod 755 "$scratch"
readonly src="$scratch/src"
readonly build="$scratch/build"
readonly logs="$scratch/logs"

cleanup() {
    if [[ "${KEEP_SCRATCH:-0}" == 1 ]]; then
        echo "scratch folder kept: $scratch" >&2
    else
        rm -rf "$scratch"
    fi
}
trap cleanup EXIT

say() { printf '%s\n' "$*" >&2; }

# The value of a "# key: value" line at the head of a patch.
header() {
    local file="$1" key="$2"
    sed -n '/^diff --git /q; s/^# '"$key"': *//p' "$file" | head -n 1
}

# The patch files to run, from the arguments or all of them.
mutant_files() {
    if (($# == 0)); then
        ls "$here"/*.patch
        return
    fi
    local name
    for name in "$@"; do
        if [[ -f "$name" ]]; then
            echo "$(cd "$(dirname "$name")" && pwd)/$(basename "$name")"
        elif [[ -f "$here/$name" ]]; then
            echo "$here/$name"
        elif [[ -f "$here/$name.patch" ]]; then
            echo "$here/$name.patch"
        else
            say "no such mutant: $name"
            return 1
        fi
    done
}

# HEAD and the uncommitted changes, as a git repository of one commit so
# each mutant can be undone with a checkout.
copy_tree() {
    mkdir -p "$src" "$logs"
    git -C "$root" archive HEAD | tar -x -C "$src"
    local name
    while IFS= read -r -d '' name; do
        if [[ -e "$root/$name" ]]; then
            mkdir -p "$src/$(dirname "$name")"
            cp -p "$root/$name" "$src/$name"
        else
            rm -f "$src/$name"
        fi
    done < <(git -C "$root" ls-files -z --modified --deleted --others --exclude-standard)
    git -C "$src" init -q
    git -C "$src" add -A
    git -C "$src" -c user.name=mutants -c user.email=mutants@localhost \
        commit -q -m "tree under test"
}

build_tree() {
    cmake --build "$build" -j "$jobs" >"$1" 2>&1
}

# Runs the tests the regex names; false when one fails.
run_tests() {
    ctest --test-dir "$build" -R "$1" -E long -j "$jobs" --timeout "$test_timeout" \
        --output-on-failure >"$2" 2>&1
}

# How many tests the regex names.
count_tests() {
    ctest --test-dir "$build" -N -R "$1" -E long | sed -n 's/^Total Tests: //p'
}

# The tests that failed in a run, by name, on one line.
failed_tests() {
    sed -n '/The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' "$1" |
        paste -sd ' ' -
}

restore_tree() {
    git -C "$src" checkout -q -- .
    git -C "$src" clean -q -fd
}

main() {
    local files
    files="$(mutant_files "$@")" || exit "$kExitBad"
    if [[ -z "$files" ]]; then
        say "no mutants in $here"
        exit "$kExitBad"
    fi

    local file name tests regexes=()
    while IFS= read -r file; do
        tests="$(header "$file" tests)"
        if [[ -z "$(header "$file" mutant)" || -z "$tests" ]]; then
            say "$(basename "$file"): needs '# mutant:' and '# tests:' lines before the diff"
            exit "$kExitBad"
        fi
        regexes+=("$tests")
    done <<<"$files"

    say "copying the tree to $scratch"
    copy_tree
    say "configuring and building it"
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWRAPLOG_BUILD_TESTS=ON \
        -DWRAPLOG_WERROR=OFF -DWRAPLOG_LONG_TESTS=OFF >"$logs/configure.log" 2>&1 ||
        { say "configure failed: $logs/configure.log"; KEEP_SCRATCH=1; exit "$kExitBad"; }
    build_tree "$logs/build.log" ||
        { say "build failed: $logs/build.log"; KEEP_SCRATCH=1; exit "$kExitBad"; }

    # Each distinct regex once: ctest's regexes cannot hold many groups,
    # so they are not joined into one.
    local regex count
    while IFS= read -r regex; do
        count="$(count_tests "$regex")"
        if [[ -z "$count" || "$count" == 0 ]]; then
            say "no test matches '$regex' (or ctest cannot read it)"
            exit "$kExitBad"
        fi
        say "running the $count tests '$regex' names on the unchanged tree"
        if ! run_tests "$regex" "$logs/baseline.log"; then
            say "they fail before any mutant: $(failed_tests "$logs/baseline.log")"
            KEEP_SCRATCH=1
            exit "$kExitBad"
        fi
    done < <(printf '%s\n' "${regexes[@]}" | sort -u)

    local killed=0 survived=0 not_tried=0 result detail
    while IFS= read -r file; do
        name="$(basename "$file" .patch)"
        tests="$(header "$file" tests)"
        detail=""
        if ! git -C "$src" apply --check "$file" 2>"$logs/$name.apply.log"; then
            result="does-not-apply"
            not_tried=$((not_tried + 1))
        else
            git -C "$src" apply "$file"
            if ! build_tree "$logs/$name.build.log"; then
                result="does-not-build"
                not_tried=$((not_tried + 1))
            else
                count="$(count_tests "$tests")"
                if [[ "$count" == 0 || -z "$count" ]]; then
                    result="does-not-apply"
                    detail="(no test matches '$tests')"
                    not_tried=$((not_tried + 1))
                elif run_tests "$tests" "$logs/$name.test.log"; then
                    result="survived"
                    detail="($count tests passed)"
                    survived=$((survived + 1))
                else
                    result="killed"
                    detail="by $(failed_tests "$logs/$name.test.log")"
                    killed=$((killed + 1))
                fi
            fi
            restore_tree
        fi
        printf '%-15s %-34s %s\n' "$result" "$name" "$detail"
    done <<<"$files"

    printf '%d killed, %d survived, %d not tried\n' "$killed" "$survived" "$not_tried"
    if ((survived > 0)); then
        exit "$kExitSurvived"
    fi
    if ((not_tried > 0)); then
        exit "$kExitNotTried"
    fi
}

main "$@"

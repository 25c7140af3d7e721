#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows that the power-cut judge catches what it must: the host runs on
# this machine for a few seconds (killed, not cut: nothing is lost), then
# each case below doctors a copy of its files the way a power cut can and
# the judge's verdict must carry the expected field.  Then the same for
# the wraplog command under the feeder (SIGALRM every 0.2 s), with the
# cases of its own lines.
#
#   tests/powercut/judge_check.sh [DIR]   (default build/powercut/judge-check)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
rig=$repo/tests/powercut
dir=${1:-$repo/build/powercut/judge-check}
readonly run_seconds=5.5   # five or six wraps: every numbered file full

rm -rf "$dir"
mkdir -p "$dir/base/log" "$dir/command/log"
dir=$(cd "$dir" && pwd)
g++ -std=c++17 -O2 -Wall -Wextra -pthread -D_FILE_OFFSET_BITS=64 \
  -I"$repo/include" -I"$repo/src" -I"$rig" "$repo"/src/*.cpp "$rig/host.cpp" -o "$dir/host"
g++ -std=c++17 -O2 -Wall -Wextra -I"$rig" "$rig/judge.cpp" -o "$dir/judge"
g++ -std=c++17 -O2 -Wall -Wextra -I"$rig" "$rig/feed.cpp" -o "$dir/feed"
bash "$rig/build_command.sh" "$repo" "$dir/wraplog"
"$dir/host" "$dir/base/log/trace" > "$dir/console" &
host=$!
"$dir/feed" "$dir/command/log/trace" "$dir/wraplog" > "$dir/command.console" 2>&1 &
feed=$!
sleep "$run_seconds"
kill -KILL "$host" "$feed"
wait "$host" "$feed" 2>/dev/null || true
# The command ends at the end of its input; its lock goes with it.
flock "$dir/command/log/trace.lock" true

# name @ how the copy is doctored (in its log folder; $console is the
# copy of the console) @ fields the verdict must hold
host_cases=(
  "untouched @ : @ ok=1 lost=0"
  "a record cut off at the end of P @ truncate -s -7 trace @ tail=1 ok=1"
  "records of P lost @ truncate -s 0 trace @ lost_wrapped=0 ok=1"
  "a wrapped file emptied @ truncate -s 0 trace.2 @ lost_wrapped=[1-9][0-9]* ok=0"
  "NUL bytes inside a wrapped file @ dd if=/dev/zero of=trace.3 bs=1 seek=3000 count=200 conv=notrunc status=none @ nul_bytes=200 ok=0"
  "a wrapped file all NUL bytes @ dd if=/dev/zero of=trace.1 bs=\$(stat -c %s trace.1) count=1 status=none @ nul_bytes=[1-9][0-9]* ok=0"
  "one letter changed in a record @ printf z | dd of=trace.4 bs=1 seek=200 conv=notrunc status=none @ torn=1 ok=0"
  "a numbered file gone @ rm trace.1 @ hole=1 ok=0"
  "two numbered files swapped @ mv trace.1 x && mv trace.2 trace.1 && mv x trace.2 @ misplaced=[1-9][0-9]* ok=0"
  "an older file beside emptied ones @ cp trace.4 x && truncate -s 0 trace.? && mv x trace.1 @ misplaced=[1-9][0-9]* ok=0"
  "every file gone @ rm trace* @ all_gone=1 ok=0"
  "a cut inside a wrap's shift @ mv trace.3 trace.4 && mv trace.2 trace.3 @ in_wrap=1 hole=0 ok=1"
  "the last wrap's names undone @ rm trace && mv trace.1 trace && mv trace.2 trace.1 && mv trace.3 trace.2 && mv trace.4 trace.3 @ undone=1 hole=0 ok=1"
  "the last wrap's names half undone @ rm trace && mv trace.1 trace @ undone=1 in_wrap=1 hole=0 ok=1"
  "the last wrap undone and its records gone @ rm trace trace.1 && mv trace.2 trace.1 && mv trace.3 trace.2 && mv trace.4 trace.3 @ lost_wrapped=[1-9][0-9]* ok=0"
)
loss_line='wraplog: 3 lines lost since 2027-01-03T10:00:00.000000Z: No space left on device'
command_cases=(
  "untouched @ : @ ok=1 lost=0 live=0"
  "records of P lost @ truncate -s 0 trace @ lost_wrapped=0 ok=1"
  "a loss line in place of lost records @ sed -i -e '3,5d' -e '6i $loss_line' trace @ command_lines=1 gap=0 ok=1"
  "a record gone from P, no loss line @ sed -i 4d trace @ gap=1 ok=0"
  "a record gone from a wrapped file @ sed -i 4d trace.2 @ lost_wrapped=1 ok=0"
  "two records swapped in a wrapped file @ sed -i '2{h;d};3G' trace.1 @ misplaced=[1-9][0-9]* ok=0"
  "a stranger's line in P @ sed -i '3i wraplog: hello' trace @ garbage=1 ok=0"
  "a wrapped file emptied @ truncate -s 0 trace.3 @ lost_wrapped=[1-9][0-9]* ok=0"
  "a numbered file gone @ rm trace.2 @ hole=1 ok=0"
  "the last wrap's names undone @ rm trace && mv trace.1 trace && mv trace.2 trace.1 && mv trace.3 trace.2 && mv trace.4 trace.3 @ undone=1 hole=0 ok=1"
  "every file gone @ rm trace* @ all_gone=1 ok=0"
  "the feeder found a line out of turn @ echo 'x 10 12' >> \"\$console\" @ live=1 ok=0"
  "the feeder waited for a line in vain @ echo 's 10' >> \"\$console\" @ live=1 ok=0"
  "a SIGALRM that brought no wrap @ echo a >> \"\$console\" @ unrotated=1 ok=1"
)

failed=0
# Runs the cases of one writer: its files in BASE, its console CONSOLE.
check_cases() {
  local base=$1 console_file=$2 mode=$3
  shift 3
  local entry name rest doctor expect field verdict copy=$dir/case
  for entry in "$@"; do
    name=${entry%% @ *}
    rest=${entry#* @ }
    doctor=${rest%% @ *}
    expect=${rest#* @ }
    rm -rf "$copy"
    cp -a "$base" "$copy"
    cp "$console_file" "$dir/case.console"
    (cd "$copy/log" && export console="$dir/case.console" && eval "$doctor")
    verdict=" $("$dir/judge" ${mode:+"$mode"} "$copy" log/trace "$dir/case.console") "
    for field in $expect; do
      if [[ ! $verdict =~ \ ${field}\  ]]; then
        echo "judge check FAILED: $mode $name: wanted $field, got:$verdict"
        failed=1
      fi
    done
  done
}
check_cases "$dir/base" "$dir/console" "" "${host_cases[@]}"
check_cases "$dir/command" "$dir/command.console" --command "${command_cases[@]}"
[[ $failed = 0 ]] &&
  echo "judge check: ${#host_cases[@]} host and ${#command_cases[@]} command cases as expected"
exit $failed

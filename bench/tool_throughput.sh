#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Throughput of the wraplog command beside the pipe loggers people already
# run, and beside the library it is built on.
#
#   bench/tool_throughput.sh BUILD_DIR [LINES]
#
# - Peers: `seq 1 LINES` (default 2000000) piped into
#      wraplog P 3 1M                    (BUILD_DIR/tools/wraplog)
#      multilog s1048576 n4 DIR          (Debian package daemontools)
#      rotatelogs -n 4 P 1M              (apache2-utils)
#      svlogd DIR, config s1048576 n4    (runit)
#   and the library itself writing the same lines, one record each, into
#   3 files of 1 MiB.  Every contender runs once per round, RUNS
#   (default 5) rounds, each round in a turned order; the table gives the
#   best and the median.  When wraplog knows --timestamps, a second table
#   times the stamped forms (wraplog -T, multilog t, svlogd -ttt).
# - Tool against library: LINES lines of 100 bytes through wraplog into
#   5 files of 64 MiB, and the same number of 100-byte records written by
#   the library from one thread; best of RUNS.
#
# Missing peers are fetched from Debian's packages when apt-get can: the
# daemontools and apache2-utils packages install plain programs and start
# nothing; runit's package would set up a service tree and system users,
# so its files are only unpacked (apt-get download, dpkg -x) into
# BUILD_DIR/peers and svlogd runs from there.  A peer that cannot be had
# is skipped with a note.  Set PEERS=none to skip fetching altogether.
# Pin the run to a few idle CPUs, e.g. `taskset -c 9-10 bench/...`.
set -euo pipefail

build=${1:?usage: bench/tool_throughput.sh BUILD_DIR [LINES]}
lines=${2:-2000000}
runs=${RUNS:-5}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
tool="$build/tools/wraplog"
[ -x "$tool" ] || { echo "no $tool: build the project first" >&2; exit 1; }
peers_dir="$build/peers"

work=$(mktemp -d "${TMPDIR:-/tmp}/wraplog-tool-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

note() { echo "note: $*" >&2; }

# ---- Peers --------------------------------------------------------------

# apt-get that waits for another apt-get to finish rather than failing.
apt() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 "$@"; }

# Installs a Debian package whose maintainer scripts start nothing.
apt_install() {
  [ "${PEERS:-}" != none ] && command -v apt-get >/dev/null || return 1
  apt install -y -qq --no-install-recommends "$1" >"$work/apt.log" 2>&1 && return 0
  # The package lists may be missing or old on a fresh machine.
  apt update -qq >>"$work/apt.log" 2>&1 &&
    apt install -y -qq --no-install-recommends "$1" >>"$work/apt.log" 2>&1
}

# Unpacks a Debian package's files into $peers_dir, running none of its scripts.
apt_unpack() {
  [ "${PEERS:-}" != none ] && command -v apt-get >/dev/null && command -v dpkg >/dev/null ||
    return 1
  mkdir -p "$work/debs" "$peers_dir"
  ( cd "$work/debs" &&
    { apt download "$1" >"$work/apt.log" 2>&1 ||
      { apt update -qq >>"$work/apt.log" 2>&1 && apt download "$1" >>"$work/apt.log" 2>&1; }; } &&
    dpkg -x ./"$1"_*.deb "$peers_dir" )
}

# Prints the path of program NAME from PACKAGE, fetching it if need be
# (HOW is install or unpack); prints nothing when it cannot be had.
find_peer() {
  local name=$1 package=$2 how=$3
  local unpacked="$peers_dir/usr/bin/$name"
  if command -v "$name"; then
    return
  elif [ "$how" = unpack ]; then
    [ -x "$unpacked" ] || apt_unpack "$package" || true
    [ -x "$unpacked" ] && { echo "$unpacked"; return; }
  else
    apt_install "$package" || true
    command -v "$name" && return
  fi
  note "$name (package $package) is not available: skipped${PEERS:+ (PEERS=$PEERS)}"
  [ -s "$work/apt.log" ] && sed 's/^/  apt: /' "$work/apt.log" | tail -n 3 >&2
  return 0
}

multilog=$(find_peer multilog daemontools install)
rotatelogs=$(find_peer rotatelogs apache2-utils install)
svlogd=$(find_peer svlogd runit unpack)

# ---- The library writing the same records -------------------------------

cat >"$work/records.c" <<'EOF'
/*
 * records PATH N MAX_FILES MAX_SIZE seq|padded: writes N records to a log
 * from one thread and prints the seconds taken.  "seq" writes the lines
 * of `seq 1 N`, "padded" lines of 100 bytes.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wraplog.h>

static const char kPadded[] =
    "line %012ld of a generated stream, padded out to one hundred bytes ..........................\n";

int main(int argc, char **argv)
{
    if (argc != 6)
        return 2;
    const long n = atol(argv[2]);
    const int padded = strcmp(argv[5], "padded") == 0;
    file_log_handle *log = file_log_init(argv[1], atoi(argv[3]), atoi(argv[4]));
    if (log == NULL)
        return 1;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long failed = 0;
    for (long i = 1; i <= n; i++)
        if ((padded ? rlog_file_write(log, kPadded, i) : rlog_file_write(log, "%ld\n", i)) == 0)
            failed++;
    const int closed = file_log_close(log);
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("%.6f\n", (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9);
    return failed == 0 && closed == 0 ? 0 : 1;
}
EOF
cc -O2 -std=c99 -D_POSIX_C_SOURCE=200809L -I"$source_dir/include" "$work/records.c" \
  -L"$build" -Wl,-rpath,"$build" -lwraplog -o "$work/records"

calc() { awk "BEGIN { printf \"%.9g\\n\", $1 }"; }

# ---- seq into each logger ---------------------------------------------

one_mib=1048576
out="$work/out"

# Each contender: a name, and a command run with its input from seq in a
# fresh, empty folder $out.  stamped_* are the timestamped forms.
run_wraplog() { "$tool" "$out/log" 3 1M; }
run_multilog() { "$multilog" s$one_mib n4 "$out/dir"; }
run_rotatelogs() { "$rotatelogs" -n 4 "$out/log" 1M; }
run_svlogd() { printf 's%s\nn4\n' "$one_mib" >"$out/dir/config"; "$svlogd" "$out/dir"; }
run_stamped_wraplog() { "$tool" -T "$out/log" 3 1M; }
run_stamped_multilog() { "$multilog" t s$one_mib n4 "$out/dir"; }
run_stamped_svlogd() { printf 's%s\nn4\n' "$one_mib" >"$out/dir/config"; "$svlogd" -ttt "$out/dir"; }

# Seconds for one run of a contender, input piped from seq.
time_piped() {
  rm -rf "$out" && mkdir -p "$out/dir"
  local start=$EPOCHREALTIME
  seq 1 "$lines" | "$1"
  local end=$EPOCHREALTIME
  calc "$end - $start"
}

time_library() {
  rm -rf "$out" && mkdir -p "$out"
  "$work/records" "$out/log" "$lines" 3 "$one_mib" seq
}

# wraplog's files, oldest first and notices left out, must be whole lines
# of seq in order, ending with the last one, in at most 4 files of about 1 MiB.
check_wraplog() {
  local files=("$out/log")
  local k
  for k in 1 2 3; do [ -e "$out/log.$k" ] && files=("$out/log.$k" "${files[@]}"); done
  [ ! -e "$out/log.4" ] || { echo "wraplog kept more than 3 numbered files" >&2; return 1; }
  cat "${files[@]}" | grep -v '^Time taken in wrapping trace files ' | sed "${1:+s/^[^ ]* //}" |
    awk -v n="$lines" 'NR > 1 && $0 != prev + 1 { bad = 1 } { prev = $0 }
                      END { exit (bad || prev != n) }' ||
    { echo "wraplog's files are not the tail of the input" >&2; return 1; }
}

# A peer must have kept the input's last line.
check_peer_tail() {
  grep -rqE "(^| )$lines\$" "$out" || { echo "$1 lost the last line, $lines" >&2; return 1; }
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
best() { sort -g | head -n 1; }

# time_rounds NAME... : RUNS rounds of every named contender, each round
# starting one further along the list, so no contender always goes first;
# the times of contender NAME go to $work/times.NAME, one a line.
time_rounds() {
  local round name t i
  local names=("$@")
  for name in "$@"; do : >"$work/times.$name"; done
  for round in $(seq "$runs"); do
    for i in "${!names[@]}"; do
      name=${names[(i + round - 1) % ${#names[@]}]}
      case $name in
        library) t=$(time_library) ;;
        seq) t=$(time_piped true_sink) ;;
        *) t=$(time_piped "run_$name") ;;
      esac
      case $name in
        wraplog) check_wraplog ;;
        stamped_wraplog) check_wraplog stamped ;;
        seq | library) ;;
        *) check_peer_tail "$name" ;;
      esac
      echo "$t" >>"$work/times.$name"
    done
    echo "round $round of $runs done" >&2
  done
}
true_sink() { cat >/dev/null; }

# table TITLE "BASE..." NAME=LABEL... : best and median seconds of each
# contender, and its best time over each BASE's best (below 1: faster).
table() {
  local title=$1 bases=$2; shift 2
  local base header="" rule=""
  for base in $bases; do
    [ -s "$work/times.$base" ] || continue
    header+=" time vs ${base#stamped_} |" rule+="---|"
  done
  echo
  echo "$title"
  echo
  echo "| command | best s | median s | million lines/s (best) |$header"
  echo "|---|---|---|---|$rule"
  local pair name label b m row
  for pair in "$@"; do
    name=${pair%%=*} label=${pair#*=}
    [ -s "$work/times.$name" ] || continue
    b=$(best <"$work/times.$name")
    m=$(median <"$work/times.$name")
    row=$(printf '| %s | %.3f | %.3f | %.2f |' "$label" "$b" "$m" "$(calc "$lines / $b / 1e6")")
    for base in $bases; do
      [ -s "$work/times.$base" ] || continue
      row+=$(printf ' %.2f |' "$(calc "$b / $(best <"$work/times.$base")")")
    done
    echo "$row"
  done
}

contenders=(seq wraplog library)
[ -n "$multilog" ] && contenders+=(multilog)
[ -n "$rotatelogs" ] && contenders+=(rotatelogs)
[ -n "$svlogd" ] && contenders+=(svlogd)
echo "seq 1 $lines into each logger, 4 files of 1 MiB; $runs rounds" >&2
time_rounds "${contenders[@]}"
table "seq 1 $lines, one run of each per round, $runs rounds, $(nproc) CPUs:" "multilog rotatelogs" \
  "wraplog=\`wraplog P 3 1M\`" \
  "multilog=\`multilog s1048576 n4 DIR\`" \
  "rotatelogs=\`rotatelogs -n 4 P 1M\`" \
  "svlogd=\`svlogd DIR\` (s1048576, n4)" \
  "library=library, one \`rlog_file_write\` per line, 3 files of 1 MiB" \
  "seq=\`seq\` into \`cat >/dev/null\` (the input alone)"

if "$tool" --help 2>/dev/null | grep -q -- '--timestamps'; then
  stamped=(stamped_wraplog)
  [ -n "$multilog" ] && stamped+=(stamped_multilog)
  [ -n "$svlogd" ] && stamped+=(stamped_svlogd)
  echo "the same with a time stamp on every line; $runs rounds" >&2
  time_rounds "${stamped[@]}"
  table "With a time stamp on every line:" "stamped_multilog" \
    "stamped_wraplog=\`wraplog -T P 3 1M\`" \
    "stamped_multilog=\`multilog t s1048576 n4 DIR\`" \
    "stamped_svlogd=\`svlogd -ttt DIR\` (s1048576, n4)"
fi

# ---- The tool against the library, 100-byte lines ---------------------

max_files=5
max_size=$((64 * 1024 * 1024))

# 100 bytes a line, line end included, every line different.
awk -v n="$lines" 'BEGIN { for (i = 1; i <= n; i++) printf "line %012d of a generated stream, padded out to one hundred bytes ..........................\n", i }' \
  >"$work/input"
line_bytes=$(head -n 1 "$work/input" | wc -c)
[ "$line_bytes" -eq 100 ] || { echo "generated lines are $line_bytes bytes" >&2; exit 1; }

best_tool=""
best_lib=""
for run in $(seq "$runs"); do
  rm -rf "$out" && mkdir -p "$out"
  start=$EPOCHREALTIME
  "$tool" "$out/tool.log" "$max_files" "$max_size" <"$work/input"
  end=$EPOCHREALTIME
  t=$(calc "$end - $start")
  # Every line must have reached the files.
  got=$(cat "$out"/tool.log* | grep -c '^line ')
  [ "$got" -eq "$lines" ] || { echo "tool kept $got of $lines lines" >&2; exit 1; }
  rm -rf "$out" && mkdir -p "$out"
  l=$("$work/records" "$out/lib.log" "$lines" "$max_files" "$max_size" padded)
  if [ -z "$best_tool" ] || [ "$(calc "$t < $best_tool")" -eq 1 ]; then best_tool=$t; fi
  if [ -z "$best_lib" ] || [ "$(calc "$l < $best_lib")" -eq 1 ]; then best_lib=$l; fi
done

tool_rate=$(calc "$lines / $best_tool")
lib_rate=$(calc "$lines / $best_lib")
echo
echo "$lines lines of 100 bytes from a file, 5 files of 64 MiB, best of $runs:"
echo
printf 'tool:    %.0f lines/s\n' "$tool_rate"
printf 'library: %.0f records/s (one thread, 100-byte records)\n' "$lib_rate"
printf 'ratio:   %.3f (tool / library)\n' "$(calc "$tool_rate / $lib_rate")"

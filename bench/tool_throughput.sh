#!/usr/bin/env bash
# Throughput of the wraplog command against the library it is built on.
#
#   bench/tool_throughput.sh BUILD_DIR [LINES]
#
# Generates LINES (default 2000000) lines of 100 bytes, pipes them through
# BUILD_DIR/tools/wraplog into a fresh log, and writes the same number of
# 100-byte records with the library from one thread (a small C program
# compiled here against BUILD_DIR's library), both with the same limits.
# Prints lines/s for each and their ratio; each side takes the best of
# RUNS (default 3) runs.
set -euo pipefail

build=${1:?usage: bench/tool_throughput.sh BUILD_DIR [LINES]}
lines=${2:-2000000}
runs=${RUNS:-3}
max_files=5
max_size=$((64 * 1024 * 1024))
source_dir=$(cd "$(dirname "$0")/.." && pwd)
tool="$build/tools/wraplog"
[ -x "$tool" ] || { echo "no $tool: build the project first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/wraplog-tool-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# 100 bytes a line, line end included, every line different.
awk -v n="$lines" 'BEGIN { for (i = 1; i <= n; i++) printf "line %012d of a generated stream, padded out to one hundred bytes ..........................\n", i }' \
  >"$work/input"
line_bytes=$(head -n 1 "$work/input" | wc -c)
[ "$line_bytes" -eq 100 ] || { echo "generated lines are $line_bytes bytes" >&2; exit 1; }

cat >"$work/records.c" <<'EOF'
/* Writes N records of 100 bytes to a log from one thread; prints seconds. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <wraplog.h>

int main(int argc, char **argv)
{
    if (argc != 5)
        return 2;
    const long n = atol(argv[2]);
    file_log_handle *log = file_log_init(argv[1], atoi(argv[3]), atoi(argv[4]));
    if (log == NULL)
        return 1;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long failed = 0;
    for (long i = 1; i <= n; i++)
        if (rlog_file_write(log, "line %012ld of a generated stream, padded out to one hundred bytes ..........................\n", i) != 100)
            failed++;
    const int closed = file_log_close(log);
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("%.6f\n", (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9);
    return failed == 0 && closed == 0 ? 0 : 1;
}
EOF
cc -O2 -std=c99 -D_POSIX_C_SOURCE=200809L -I"$source_dir/include" "$work/records.c" \
  -L"$build" -Wl,-rpath,"$(cd "$build" && pwd)" -lwraplog -o "$work/records"

seconds_now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.9g\\n\", $1 }"; }

best_tool=""
best_lib=""
for run in $(seq "$runs"); do
  rm -rf "$work/logs" && mkdir "$work/logs"
  start=$(seconds_now)
  "$tool" "$work/logs/tool.log" "$max_files" "$max_size" <"$work/input"
  end=$(seconds_now)
  t=$(calc "$end - $start")
  # Every line must have reached the files.
  got=$(cat "$work"/logs/tool.log* | grep -c '^line ')
  [ "$got" -eq "$lines" ] || { echo "tool kept $got of $lines lines" >&2; exit 1; }
  rm -rf "$work/logs" && mkdir "$work/logs"
  l=$("$work/records" "$work/logs/lib.log" "$lines" "$max_files" "$max_size")
  echo "run $run: tool ${t}s, library ${l}s"
  if [ -z "$best_tool" ] || [ "$(calc "$t < $best_tool")" -eq 1 ]; then best_tool=$t; fi
  if [ -z "$best_lib" ] || [ "$(calc "$l < $best_lib")" -eq 1 ]; then best_lib=$l; fi
done

tool_rate=$(calc "$lines / $best_tool")
lib_rate=$(calc "$lines / $best_lib")
printf 'tool:    %.0f lines/s (%d lines of 100 bytes, best of %d)\n' "$tool_rate" "$lines" "$runs"
printf 'library: %.0f records/s (one thread, 100-byte records)\n' "$lib_rate"
printf 'ratio:   %.3f (tool / library)\n' "$(calc "$tool_rate / $lib_rate")"

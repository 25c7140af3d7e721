#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wraplog as a service's logger beside each supervisor's own logger:
# runit (svlogd), s6 (s6-log) and daemontools (multilog).  A producer
# writes numbered 72-byte lines; the supervisor's own commands restart,
# rotate or kill the logger, or the whole tree is stopped and started
# again; then every line is looked for.  Prints a table of lines missing
# (and duplicated/torn/out of order when there are any).
#
#   tests/tool/supervisors/compare.sh [--long] [--tool PATH]
#
# The default run takes a few minutes: 4 events 0.5 s apart, about 5,000
# lines/s.  --long is the full trial: 8 events 1 s apart, about 20,000
# lines/s.  Needs runit, s6 and daemontools; a missing one is skipped.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tool=${WRAPLOG_TOOL:-$here/../../../build/default/tools/wraplog}
events=4 pause=0.5 batch=50 total=40000
while [ $# -gt 0 ]; do
  case $1 in
    --long) events=8 pause=1 batch=200 total=280000 ;;
    --tool) tool=$2; shift ;;
    *) echo "usage: $0 [--long] [--tool PATH]" >&2; exit 2 ;;
  esac
  shift
done
[ -x "$tool" ] || { echo "$0: no wraplog at $tool (build first, or give --tool)" >&2; exit 2; }
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")

work=$(mktemp -d "${TMPDIR:-/tmp}/wraplog-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
files=100 size=1048576 line_length=72

# The producer's lines, in chunks of one batch: about 100 batches a second.
mkdir "$work/chunks"
awk -v total="$total" -v batch="$batch" -v len="$line_length" -v dir="$work/chunks" '
  BEGIN {
    pad = sprintf("%*s", len, ""); gsub(/ /, ".", pad)
    for (i = 0; i < total; i++) {
      line = substr("line " i " " pad, 1, len - 1)
      print line > sprintf("%s/%06d", dir, int(i / batch))
    }
  }'

# A producer that goes on from where it was when the tree is started again.
producer() {
  cat <<SCRIPT
#!/bin/sh
state=$1/state
n=\$(cat "\$state" 2>/dev/null || echo 0)
while [ -f "$work/chunks/\$(printf %06d \$n)" ]; do
  cat "$work/chunks/\$(printf %06d \$n)"
  n=\$((n + 1)); echo \$n > "\$state"
  sleep 0.01
done
exec sleep 100000
SCRIPT
}

# logger_run SUPERVISOR LOGGER DIR: the log/run script's command.
logger_run() {
  local supervisor=$1 logger=$2 dir=$3
  if [ "$logger" = wraplog ]; then
    echo "exec $tool $dir/current $files $size"
    return
  fi
  case $supervisor in
    runit) printf 's%d\nn%d\n' "$size" "$files" > "$dir/config"; echo "exec svlogd $dir" ;;
    s6) echo "exec s6-log n$files s$size $dir" ;;
    daemontools) echo "exec multilog s$size n$files $dir" ;;
  esac
}

# The log's text, oldest first.
log_text() {
  local logger=$1 dir=$2
  if [ "$logger" = wraplog ]; then
    for k in $(seq "$files" -1 1); do [ -f "$dir/current.$k" ] && cat "$dir/current.$k"; done
    cat "$dir/current" 2>/dev/null || true
  else
    for f in "$dir"/@*; do [ -f "$f" ] && cat "$f"; done
    cat "$dir/current" 2>/dev/null || true
  fi
}

start_tree() {
  local supervisor=$1 scan=$2
  case $supervisor in
    runit) setsid runsv "$scan/app" >/dev/null 2>&1 < /dev/null & ;;
    s6) setsid s6-svscan "$scan" >/dev/null 2>&1 < /dev/null & ;;
    daemontools) setsid svscan "$scan" >/dev/null 2>&1 < /dev/null & ;;
  esac
  tree=$!
}

stop_tree() {
  local supervisor=$1 scan=$2
  case $supervisor in
    runit) sv exit "$scan/app" >/dev/null; sv exit "$scan/app/log" >/dev/null ;;
    s6) s6-svc -dx "$scan/app"; s6-svc -dx "$scan/app/log"; s6-svscanctl -t "$scan" ;;
    daemontools) svc -dx "$scan/app" "$scan/app/log"; kill "$tree" ;;
  esac
  sleep 1
  kill -KILL -- "-$tree" 2>/dev/null || true
  wait "$tree" 2>/dev/null || true
}

control() {
  local supervisor=$1 event=$2 log=$3
  case $supervisor:$event in
    runit:restart) sv restart "$log" ;; runit:alarm) sv alarm "$log" ;; runit:kill) sv kill "$log" ;;
    s6:restart) s6-svc -r "$log" ;; s6:alarm) s6-svc -a "$log" ;; s6:kill) s6-svc -k "$log" ;;
    daemontools:restart) svc -t "$log" ;; daemontools:alarm) svc -a "$log" ;; daemontools:kill) svc -k "$log" ;;
  esac >/dev/null
}

# trial SUPERVISOR LOGGER EVENT: prints "missing[ dup/torn/order]".
trial() {
  local supervisor=$1 logger=$2 event=$3
  local scan=$work/$supervisor-$logger-$event logs=$work/$supervisor-$logger-$event.logs
  mkdir -p "$scan/app/log" "$logs"
  producer "$scan" > "$scan/app/run"
  printf '#!/bin/sh\n%s\n' "$(logger_run "$supervisor" "$logger" "$logs")" > "$scan/app/log/run"
  chmod +x "$scan/app/run" "$scan/app/log/run"
  start_tree "$supervisor" "$scan"
  local chunks_total
  chunks_total=$(ls "$work/chunks" | wc -l)
  for _ in $(seq "$events"); do
    sleep "$pause"
    case $event in
      none) ;;
      tree) stop_tree "$supervisor" "$scan"; start_tree "$supervisor" "$scan" ;;
      *) control "$supervisor" "$event" "$scan/app/log" ;;
    esac
  done
  # Until the producer is done and the logger has caught up (or 20 s).
  local last="line $((total - 1)) "
  for _ in $(seq 200); do
    local done_chunks
    done_chunks=$(cat "$scan/state" 2>/dev/null || true)
    if [ "${done_chunks:-0}" -ge "$chunks_total" ] &&
       log_text "$logger" "$logs" | grep -q "^$last"; then
      break
    fi
    sleep 0.1
  done
  stop_tree "$supervisor" "$scan"
  log_text "$logger" "$logs" | awk -v total="$total" -v len="$line_length" '
    /^Time taken in wrapping trace files / || /^wraplog: / { next }
    {
      if ($0 !~ /^line [0-9]+ \.+$/ || length($0) != len - 1) { torn++; next }
      n = $2 + 0
      if (n in seen) { dup++; next }
      seen[n] = 1
      if (n < last) order++
      last = n
    }
    END {
      for (i = 0; i < total; i++) if (!(i in seen)) missing++
      out = missing + 0
      if (dup + torn + order > 0) out = out " (" dup + 0 "/" torn + 0 "/" order + 0 ")"
      print out
    }'
}

declare -A native=([runit]=svlogd [s6]=s6-log [daemontools]=multilog)
declare -A needs=([runit]=runsv [s6]=s6-svscan [daemontools]=svscan)
echo "lines: $total; events: $events, $pause s apart; missing (duplicated/torn/out of order)"
header="| event |" rule="|---|"
supervisors=()
for s in ${SUPERVISORS:-runit s6 daemontools}; do
  if command -v "${needs[$s]}" >/dev/null; then
    supervisors+=("$s")
    header+=" ${native[$s]} | wraplog under $s |"
    rule+="---|---|"
  else
    echo "$s: not installed, skipped" >&2
  fi
done
echo "$header"
echo "$rule"
for event in ${EVENTS:-none restart alarm kill tree}; do
  row="| $event |"
  for s in "${supervisors[@]}"; do
    row+=" $(trial "$s" "${native[$s]}" "$event") | $(trial "$s" wraplog "$event") |"
  done
  echo "$row"
done

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Ships a wrapping log to a central server with rsyslog and checks that
# every numbered record arrives there once and whole.
#
# Two rsyslogd run in the foreground with their own configs, work folders
# and pid files in a temporary folder, on free loopback ports: the shipper
# (imfile on the exact PATH, or imtcp for the --tee way) forwards over RELP
# to the central server, which writes each line to one file.  The records
# go through the wraplog command at a paced rate; the central server is
# restarted once mid-run.  The last line gives the figures:
#
#   [figures] mode=imfile records=300000 lines/s=... wraps=... missing=0 ...
#
# Exit status 0 when nothing is missing, duplicated or torn and wraplog
# (and logger) ended cleanly, or with --measure whenever the run got to
# its figures; 1 otherwise, 2 for bad arguments or a missing tool.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

usage() {
  cat <<'EOF'
usage: run.sh --wraplog BIN [options]
  --mode imfile|tee   follow PATH with imfile, or pipe wraplog --tee into logger (imfile)
  --records N         numbered 100-byte records to send (300000)
  --rate N            lines per second to feed at; 0 feeds as fast as it can (20000)
  --max-size N        MAX_SIZE of the log in bytes (131072)
  --max-files N       MAX_FILES of the log (5)
  --chunk N           lines the feed writes at once (500)
  --no-restart        do not restart the central server mid-run
  --outage S          seconds the central server stays down (3)
  --queue-size N      messages the shipper's queue holds in memory (100000)
  --wildcard          follow PATH* rather than PATH, to show what that does
  --kill              stop the central server with SIGKILL rather than SIGTERM
  --deadline S        seconds to wait for the central file to be complete (90)
  --measure           report the figures, exit 0 whatever they are
  --keep              keep the temporary folder
EOF
}

wraplog=
mode=imfile
records=300000
rate=20000
max_size=131072
max_files=5
chunk_lines=500
restart=1
outage=3
kill_signal=TERM
queue_size=100000
follow=
deadline=90
measure=0
keep=0

while [[ $# -gt 0 ]]; do
  case $1 in
    --wraplog) wraplog=$2; shift 2 ;;
    --mode) mode=$2; shift 2 ;;
    --records) records=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --max-size) max_size=$2; shift 2 ;;
    --max-files) max_files=$2; shift 2 ;;
    --chunk) chunk_lines=$2; shift 2 ;;
    --no-restart) restart=0; shift ;;
    --outage) outage=$2; shift 2 ;;
    --kill) kill_signal=KILL; shift ;;
    --queue-size) queue_size=$2; shift 2 ;;
    --wildcard) follow='*'; shift ;;
    --deadline) deadline=$2; shift 2 ;;
    --measure) measure=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
if [[ -z $wraplog || ! -x $wraplog || ( $mode != imfile && $mode != tee ) ]]; then
  usage >&2
  exit 2
fi
for tool in rsyslogd logger; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 2; }
done
wraplog=$(cd "$(dirname "$wraplog")" && pwd)/$(basename "$wraplog")

# Each record is "shiprec NNNNNNN " and this filler: 100 bytes with its line end.
readonly filler=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz01234
readonly start_line=shipstart

dir=$(mktemp -d "${TMPDIR:-/tmp}/wraplog-shipping.XXXXXX")
log=$dir/log/app.log
out=$dir/central.log
mkdir -p "$dir/log" "$dir/shipper" "$dir/central"

central_pid=
shipper_pid=
writer_pids=()
feed_pid=

# A child that has ended but is not yet waited for is a zombie: not alive.
alive() {
  local stat
  [[ -n $1 ]] && { read -r stat < "/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

# stop PID [SIGNAL]: SIGTERM (or SIGNAL), then SIGKILL if it is still
# there after 5 s.
stop() {
  local pid=$1 i
  alive "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -"${2:-TERM}" "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; ++i)); do
    alive "$pid" || break
    sleep 0.1
  done
  alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  set +e
  exec 3>&- 2>/dev/null || true
  local pid
  for pid in "$feed_pid" "${writer_pids[@]}" "$shipper_pid" "$central_pid"; do
    [[ -n $pid ]] && stop "$pid"
  done
  if [[ $status -ne 0 ]]; then
    for f in "$dir"/*.out "$dir"/*.err; do
      [[ -s $f ]] && { echo "--- $f"; tail -n 20 "$f"; }
    done
  fi
  if [[ $keep -eq 1 ]]; then
    echo "run.sh: kept $dir"
  else
    rm -rf "$dir"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

fail() {
  echo "run.sh: $*" >&2
  exit 1
}

now_us() { echo "${EPOCHREALTIME/./}"; }

# The loopback ports in use, from the kernel's socket tables.
port_taken() {
  local hex
  hex=$(printf '%04X' "$1")
  grep -q ":$hex " /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" 'substr($2, length($2) - 4) == p && $4 == "0A" { found = 1 } END { exit !found }' \
    /proc/net/tcp
}

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    port_taken "$port" || { echo "$port"; return; }
  done
}

# wait_for SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local limit=$(( $(now_us) + $1 * 1000000 )) what=$2
  shift 2
  until "$@"; do
    (( $(now_us) < limit )) || fail "timed out waiting for $what"
    sleep 0.1
  done
}

fill_config() {
  sed -e "s|@WORK@|$2|" -e "s|@LOG@|$log$follow|" -e "s|@OUT@|$out|" \
      -e "s|@PORT@|$relp_port|" -e "s|@INPORT@|${tcp_port:-}|" -e "s|@QSIZE@|$queue_size|" \
      "$here/$1" > "$3"
}

# start_rsyslogd NAME: runs rsyslogd with NAME.conf in the foreground (as
# a child of this script), its pid in NAME_pid.  It must not hold the
# command's input open.
start_rsyslogd() {
  local name=$1
  rsyslogd -n -f "$dir/$name.conf" -i "$dir/$name.pid" >> "$dir/$name.out" 2>&1 3>&- &
  printf -v "${name}_pid" '%s' "$!"
}

start_central() {
  start_rsyslogd central
  wait_for 20 "the central server to listen on $relp_port" listening "$relp_port"
  alive "$central_pid" || fail "the central server did not start (see $dir/central.out)"
}

received() {
  local n
  n=$(grep -c '^shiprec ' "$out" 2>/dev/null) || true
  echo "${n:-0}"
}

# Writes the numbered records to fd 3, chunk_lines at a time, keeping to
# $rate lines per second; a late chunk is not made up for, so the rate
# never goes above it.
feed() {
  local first=1 last interval_us next t
  interval_us=$(( rate > 0 ? chunk_lines * 1000000 / rate : 0 ))
  next=$(now_us)
  while (( first <= records )); do
    last=$(( first + chunk_lines - 1 ))
    (( last <= records )) || last=$records
    seq -f "shiprec %07.0f $filler" "$first" "$last" >&3
    first=$(( last + 1 ))
    if (( interval_us > 0 )); then
      next=$(( next + interval_us ))
      t=$(now_us)
      if (( t < next )); then
        printf -v t '%d.%06d' $(( (next - t) / 1000000 )) $(( (next - t) % 1000000 ))
        sleep "$t"
      else
        next=$t
      fi
    fi
  done
}

relp_port=$(free_port)
fill_config central.conf "$dir/central" "$dir/central.conf"
if [[ $mode == tee ]]; then
  until tcp_port=$(free_port) && [[ $tcp_port != "$relp_port" ]]; do :; done
  fill_config shipper-tee.conf "$dir/shipper" "$dir/shipper.conf"
else
  fill_config shipper-imfile.conf "$dir/shipper" "$dir/shipper.conf"
fi
rsyslogd -N1 -f "$dir/central.conf" > "$dir/check.out" 2>&1 || fail "bad central config: $(cat "$dir/check.out")"
rsyslogd -N1 -f "$dir/shipper.conf" > "$dir/check.out" 2>&1 || fail "bad shipper config: $(cat "$dir/check.out")"

start_central
start_rsyslogd shipper
if [[ $mode == tee ]]; then
  wait_for 20 "the shipper to listen on $tcp_port" listening "$tcp_port"
fi
alive "$shipper_pid" || fail "the shipper did not start (see $dir/shipper.out)"

# The command reads a fifo, so that the first line can go through the
# whole chain before the records start.
mkfifo "$dir/in"
if [[ $mode == tee ]]; then
  mkfifo "$dir/tee"
  "$wraplog" --tee "$log" "$max_files" "$max_size" < "$dir/in" > "$dir/tee" 2> "$dir/wraplog.err" &
  writer_pids+=("$!")
  logger --tcp --octet-count -n 127.0.0.1 -P "$tcp_port" -t app -S 8192 \
    < "$dir/tee" 2> "$dir/logger.err" &
  writer_pids+=("$!")
else
  "$wraplog" "$log" "$max_files" "$max_size" < "$dir/in" 2> "$dir/wraplog.err" &
  writer_pids+=("$!")
fi
exec 3> "$dir/in"
echo "$start_line" >&3
has_start_line() { grep -qx "$start_line" "$out" 2>/dev/null; }
wait_for 30 "the first line at the central server" has_start_line

feed_start=$(now_us)
feed &
feed_pid=$!

if [[ $restart -eq 1 ]]; then
  # Restart the central server once a third of the records has arrived.
  limit=$(( $(now_us) + deadline * 1000000 ))
  while (( $(received) < records / 3 )); do
    (( $(now_us) < limit )) || fail "timed out waiting for a third of the records"
    sleep 0.1
  done
  stop "$central_pid" "$kill_signal"
  central_pid=
  sleep "$outage"
  start_central
fi

wait "$feed_pid" || fail "the feed failed"
feed_pid=
feed_us=$(( $(now_us) - feed_start ))
exec 3>&-
writers_failed=0
for pid in "${writer_pids[@]}"; do
  wait_for 30 "the writer (pid $pid) to end" eval '! alive '"$pid"
  if ! wait "$pid"; then
    echo "run.sh: the writer (pid $pid) ended with status $?" >&2
    writers_failed=1
  fi
done
writer_pids=()

# Converged when every record is there and the file has stopped growing
# for two seconds (late duplicates would still show).
limit=$(( $(now_us) + deadline * 1000000 ))
while (( $(received) < records && $(now_us) < limit )); do
  sleep 0.2
done
delivered_us=$(( $(now_us) - feed_start ))
size=-1
stable=0
while (( stable < 10 && $(now_us) < limit )); do
  new=$(stat -c %s "$out")
  if [[ $new == "$size" ]]; then stable=$((stable + 1)); else stable=0; size=$new; fi
  sleep 0.2
done
stop "$shipper_pid"
shipper_pid=
stop "$central_pid"
central_pid=

state_files=$(find "$dir/shipper" -name 'imfile-state:*' | wc -l)
# The wraps, from the bytes sent (the numbered files keep only the last).
wraps=$(( records * 100 / max_size ))

awk -v records="$records" -v filler="$filler" -v start="$start_line" '
  function range(a, b) { return a == b ? a : a "-" b }
  $0 == start { next }
  /^Time taken in wrapping trace files [0-9]+ micro secs$/ { notices++; next }
  index($0, "shiprec") {
    number = substr($0, 9, 7)
    if (substr($0, 1, 8) == "shiprec " && number ~ /^[0-9][0-9][0-9][0-9][0-9][0-9][0-9]$/ &&
        substr($0, 16) == " " filler && number + 0 >= 1 && number + 0 <= records) {
      if (seen[number + 0]++) {
        if (duplicated++ < 5) notes = notes "duplicated: " number "\n"
      } else got++
      next
    }
    if (torn++ < 3) notes = notes "torn: " substr($0, 1, 60) "\n"
    next
  }
  { if (other++ < 3) notes = notes "other line: " substr($0, 1, 60) "\n" }
  END {
    # The samples first, one a line; the summary is the last line.
    printf "%s", notes
    gaps = ""; count = 0
    for (k = 1; k <= records; ++k) {
      if (k in seen) continue
      for (e = k; e + 1 <= records && !((e + 1) in seen); ++e) {}
      if (count++ < 5) gaps = gaps " " range(k, e)
      k = e
    }
    printf "missing=%d duplicated=%d torn=%d notices=%d other=%d%s\n",
      records - got, duplicated, torn, notices, other, count ? " gaps:" gaps (count > 5 ? " ..." : "") : ""
  }' "$out" > "$dir/check.txt"
result=$(tail -n 1 "$dir/check.txt")
head -n -1 "$dir/check.txt" >&2

awk -v mode="$mode" -v records="$records" -v us="$feed_us" -v wraps="$wraps" -v all_us="$delivered_us" -v sig="$kill_signal" -v outage="$outage" \
    -v size="$max_size" -v restart="$restart" -v state="$state_files" -v result="$result" \
  'BEGIN {
    s = us / 1e6
    printf "[figures] mode=%s records=%d max_size=%d seconds=%.1f lines/s=%.0f wraps=%d wraps/s=%.1f delivered_s=%.1f restart=(%s) imfile_state_files=%d %s\n",
      mode, records, size, s, records / s, wraps, wraps / s, all_us / 1e6, restart ? "SIG" sig ", " outage " s" : "no", state, result
  }'

if [[ $measure -eq 0 && $result != "missing=0 duplicated=0 torn=0 "* ]]; then
  fail "records lost, duplicated or torn on the way to the central server"
fi
if [[ $measure -eq 0 && $writers_failed -ne 0 ]]; then
  fail "wraplog or logger failed (see $dir/*.err)"
fi

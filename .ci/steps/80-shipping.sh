#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Ships the command's log to a central server with rsyslog over RELP, both
# ways docs/shipping.md gives (imfile on the exact PATH, and wraplog --tee into
# logger), and checks that every record arrives once and whole across a
# restart of the central server.  Both rsyslogd are the test's own, with
# configs, work folders, pid files and loopback ports in a temporary
# folder; the package's own service is kept from starting.
set -euo pipefail
cd "$(dirname "$0")/../.."

# Installs rsyslog and its RELP modules.  A policy-rc.d that says no keeps
# the package scripts from starting the system's rsyslogd; it is removed
# again unless one was there before.
install_rsyslog() {
  local policy=/usr/sbin/policy-rc.d ours=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    ours=1
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  local apt_get=(apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends
                 rsyslog rsyslog-relp)
  export DEBIAN_FRONTEND=noninteractive
  "${apt_get[@]}" >/dev/null 2>&1 ||
    { apt-get -o DPkg::Lock::Timeout=300 update -qq && "${apt_get[@]}" >/dev/null; }
  if [[ $ours -eq 1 ]]; then
    rm -f "$policy"
    trap - EXIT
  fi
}

installed() { [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == *"ok installed" ]]; }
if ! installed rsyslog || ! installed rsyslog-relp; then
  install_rsyslog
fi
rsyslogd -v | sed -n 1p

# The command from the default build, or a build of its own.
wraplog=build/default/tools/wraplog
if [[ ! -x $wraplog ]]; then
  cmake -S . -B build/shipping -DCMAKE_BUILD_TYPE=Release -DWRAPLOG_BUILD_TESTS=OFF \
    -DWRAPLOG_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build build/shipping -j"$(nproc)" --target wraplog-tool >/dev/null
  wraplog=build/shipping/tools/wraplog
fi

# 300,000 records of 100 bytes at 20,000 lines/s into 256 KiB files:
# about 7.6 wraps/s, well inside the rule of 50.
passed=0
failed=0
for mode in imfile tee; do
  if timeout -k 10 100 bash tests/shipping/run.sh --wraplog "$wraplog" --mode "$mode" \
       --records 300000 --rate 20000 --max-size 262144; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "shipping: $passed passed, $failed failed"
[[ $failed -eq 0 ]]

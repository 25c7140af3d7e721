#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# REUSE: every file has its copyright and licence (own SPDX line or
# .reuse/dep5), and LICENSES/ holds the text of every licence named.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v reuse >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends \
    reuse >/dev/null
fi
reuse --version | head -n 1
reuse lint

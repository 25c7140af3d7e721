// SPDX-License-Identifier: MIT
// Built when spdlog is not found: the peer is left out.
#include "sinks.h"

namespace bench {

const Contender *spdlog_contender() { return nullptr; }

}  // namespace bench

// SPDX-License-Identifier: MIT
// Counts the heap allocations made by this process (malloc, calloc and
// realloc are interposed in the bench binary, the library's calls too).
#ifndef WRAPLOG_BENCH_ALLOC_COUNTER_H
#define WRAPLOG_BENCH_ALLOC_COUNTER_H

#include <cstdint>

namespace bench {

std::uint64_t allocations();

}  // namespace bench

#endif  // WRAPLOG_BENCH_ALLOC_COUNTER_H

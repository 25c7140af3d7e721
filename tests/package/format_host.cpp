// SPDX-License-Identifier: MIT
// The C++ face's write checks its arguments against its format: built
// with -DWRAPLOG_MISMATCH it passes a string for %d, a compile error
// under -Werror=format.
#include "wraplog.hpp"

int format_host(wraplog::log &log);
int format_host(wraplog::log &log)
{
#ifdef WRAPLOG_MISMATCH
    return log.write("count %d\n", "not a number");
#else
    return log.write("count %d\n", 42);
#endif
}

/* SPDX-License-Identifier: MIT */
/* A host whose record arguments must match its format.  Built with
 * -DWRAPLOG_MISMATCH it passes a string for %d, which the format
 * attribute of rlog_file_write turns into a compile error under
 * -Werror=format. */
#include "wraplog.h"

int format_host(file_log_handle *log);
int format_host(file_log_handle *log)
{
#ifdef WRAPLOG_MISMATCH
    return rlog_file_write(log, "count %d\n", "not a number");
#else
    return rlog_file_write(log, "count %d\n", 42);
#endif
}

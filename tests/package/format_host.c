/* SPDX-License-Identifier: MIT */
/* A host whose record arguments must match its format.  Built with
 * -DWRAPLOG_MISMATCH it passes a string for %d, which the format
 * attribute of rlog_file_write turns into a compile error under
 * -Werror=format; so does a host's own function over rlog_file_vwrite
 * (-DWRAPLOG_MISMATCH_V), and such a function without a format attribute
 * is itself an error (-DWRAPLOG_UNATTRIBUTED). */
#include "wraplog.h"

int log_info(file_log_handle *log, const char *format, ...) WRAPLOG_PRINTF(2, 3);
int log_info(file_log_handle *log, const char *format, ...)
{
    va_list ap;
    int n;
    va_start(ap, format);
    n = rlog_file_vwrite(log, format, ap);
    va_end(ap);
    return n;
}

#ifdef WRAPLOG_UNATTRIBUTED
/* A host's function that passes its format on without a format attribute
 * of its own: the compiler asks for one, as no call of it is checked. */
int log_unchecked(file_log_handle *log, const char *format, ...);
int log_unchecked(file_log_handle *log, const char *format, ...)
{
    va_list ap;
    int n;
    va_start(ap, format);
    n = rlog_file_vwrite(log, format, ap);
    va_end(ap);
    return n;
}
#endif

int format_host(file_log_handle *log);
int format_host(file_log_handle *log)
{
#ifdef WRAPLOG_MISMATCH
    return rlog_file_write(log, "count %d\n", "not a number");
#elif defined(WRAPLOG_MISMATCH_V)
    return log_info(log, "count %d\n", "not a number");
#else
    return rlog_file_write(log, "count %d\n", 42) + log_info(log, "count %d\n", 42);
#endif
}

/* SPDX-License-Identifier: MIT */
/* The public header compiles on its own as strict C99 and C11 with every
 * warning an error: the write, and a host's own printf-like function
 * over rlog_file_vwrite(). */
#include "wraplog.h"

int wraplog_header_c_log_info(file_log_handle *log, const char *format, ...)
    WRAPLOG_PRINTF(2, 3);
int wraplog_header_c_log_info(file_log_handle *log, const char *format, ...)
{
    va_list ap;
    int n;
    va_start(ap, format);
    n = rlog_file_vwrite(log, format, ap);
    va_end(ap);
    return n;
}

int wraplog_header_c_uses(file_log_handle *log);
int wraplog_header_c_uses(file_log_handle *log)
{
    return rlog_file_write(log, "%d %s\n", WRAPLOG_RECORD_MAX, "text") +
           wraplog_header_c_log_info(log, "%u\n", 1U);
}

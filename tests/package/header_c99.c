/* SPDX-License-Identifier: MIT */
/* The public header compiles as strict C99 on its own. */
#include "wraplog.h"

int wraplog_header_c99_uses(file_log_handle *log);
int wraplog_header_c99_uses(file_log_handle *log)
{
    return rlog_file_write(log, "%d %s\n", WRAPLOG_RECORD_MAX, "text");
}

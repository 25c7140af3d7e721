// SPDX-License-Identifier: MIT
// The public header compiles as strict C++11 on its own.
#include "wraplog.h"

int wraplog_header_cxx11_uses(file_log_handle *log);
int wraplog_header_cxx11_uses(file_log_handle *log)
{
    return rlog_file_write(log, "%d %s\n", static_cast<int>(WRAPLOG_PATH_MAX), "text");
}

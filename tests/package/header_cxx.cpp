// SPDX-License-Identifier: MIT
// The public headers compile on their own as strict C++11 and C++17 with
// every warning an error: the C header's calls and the C++ face.
#include "wraplog.hpp"

#include <utility>

int wraplog_header_cxx_log_info(file_log_handle *log, const char *format, ...)
    WRAPLOG_PRINTF(2, 3);
int wraplog_header_cxx_log_info(file_log_handle *log, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int n = rlog_file_vwrite(log, format, ap);
    va_end(ap);
    return n;
}

int wraplog_header_cxx_uses(const char *path);
int wraplog_header_cxx_uses(const char *path)
{
    wraplog::log first(path, 3, 1000);
    wraplog::log second(std::move(first));
    if (!second) {
        return -1;
    }
    return rlog_file_write(second.handle(), "%d %s\n", static_cast<int>(WRAPLOG_PATH_MAX), "text") +
           wraplog_header_cxx_log_info(second.handle(), "%u\n", 1U) + second.write("%s\n", path) +
           second.close();
}

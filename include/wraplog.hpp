// SPDX-License-Identifier: MIT
// wraplog for C++ (C++11 and later), header only: a log that closes
// itself, and a format-checked write.
//
//     wraplog::log trace("/var/log/app/trace.log", 4, 1 << 20);
//     if (!trace) { /* errno says why */ }
//     trace.write("started %d workers\n", workers);
#ifndef WRAPLOG_HPP
#define WRAPLOG_HPP

#include <stdarg.h>

#include "wraplog.h"

namespace wraplog {

class log {
public:
    log(const char *path, int max_files, int max_size) noexcept
        : handle_(file_log_init(path, max_files, max_size))
    {
    }
    ~log() { close(); }
    log(log &&other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    log &operator=(log &&other) noexcept
    {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    log(const log &) = delete;
    log &operator=(const log &) = delete;

    // Whether the log is open.
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    file_log_handle *handle() const noexcept { return handle_; }

    // rlog_file_write() on this log, with the same result.
    int write(const char *format, ...) noexcept WRAPLOG_PRINTF(2, 3)
    {
        va_list ap;
        va_start(ap, format);
        const int n = rlog_file_vwrite(handle_, format, ap);
        va_end(ap);
        return n;
    }

    // file_log_close() now; the log is empty afterwards unless a write
    // was still running (WRAPLOG_CLOSE_BUSY).
    int close() noexcept
    {
        const int result = file_log_close(handle_);
        if (result != WRAPLOG_CLOSE_BUSY) {
            handle_ = nullptr;
        }
        return result;
    }

private:
    file_log_handle *handle_;
};

}  // namespace wraplog

#endif  // WRAPLOG_HPP

// SPDX-License-Identifier: MIT
// Opening and closing a log handle.
#include <stdlib.h>
#include <string.h>

#include "wraplog_internal.h"

namespace {

// Closes the stream, if the handle still has one, and says how it went.
int close_stream(file_log_handle *log)
{
    if (log->stream == nullptr) {
        return WRAPLOG_CLOSE_NO_STREAM;
    }
    const int closed = fclose(log->stream);
    log->stream = nullptr;
    return closed == 0 ? WRAPLOG_CLOSE_OK : WRAPLOG_CLOSE_STREAM_FAILED;
}

}  // namespace

extern "C" file_log_handle *file_log_init(const char *path, int max_files,
                                          int max_size)
{
    if (path == nullptr) {
        return nullptr;
    }
    const size_t length = strnlen(path, wraplog::kPathField);
    if (length > wraplog::kPathMax) {
        return nullptr;
    }
    auto *log = static_cast<file_log_handle *>(calloc(1, sizeof(file_log_handle)));
    if (log == nullptr) {
        return nullptr;
    }
    log->stream = fopen(path, "a");
    if (log->stream == nullptr) {
        free(log);
        return nullptr;
    }
    memcpy(log->path, path, length);  // the zero fill terminates it
    log->max_files = max_files;
    log->max_size = max_size;
    if (pthread_mutex_init(&log->lock, nullptr) != 0) {
        fclose(log->stream);  // nothing was written; its result adds nothing
        free(log);
        return nullptr;
    }
    return log;
}

extern "C" int file_log_close(file_log_handle *log)
{
    if (log == nullptr) {
        return WRAPLOG_CLOSE_NULL;
    }
    int result = close_stream(log);
    if (pthread_mutex_destroy(&log->lock) != 0) {
        result = WRAPLOG_CLOSE_MUTEX_FAILED;
    }
    free(log);
    return result;
}

// SPDX-License-Identifier: MIT
// The record write: format outside the lock, then append, count, flush
// and check the size under it.
#include <stdarg.h>

#include "wraplog_internal.h"

namespace {

// Flushes the record just appended.  A failed flush clears the stream's
// error flag: some C libraries keep it set, and every later flush would
// then look failed even after the disk has room again.
bool flush_record(FILE *stream)
{
    if (fflush(stream) == 0) {
        return true;
    }
    clearerr(stream);
    return false;
}

// Steps under the lock.  n is the record's full formatted length; the
// buffer holds at most its first kRecordMax bytes.
int append_locked(file_log_handle *log, const char *record, int n)
{
    if (log->stream == nullptr) {
        return 0;
    }
    if (fputs(record, log->stream) < 0) {
        return 0;
    }
    // Counted even when the flush fails, so the files stay bounded.
    log->current_size = wraplog::saturating_add(log->current_size, n);
    const bool flushed = flush_record(log->stream);
    const bool wrapped = wraplog::size_check_locked(log);
    return flushed && wrapped ? n : 0;
}

}  // namespace

extern "C" int rlog_file_write(file_log_handle *log, const char *format, ...)
{
    if (log == nullptr || format == nullptr) {
        return 0;
    }
    char record[wraplog::kRecordBuffer];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(record, sizeof record, format, args);
    va_end(args);
    if (n < 0) {
        return 0;  // encoding error: the buffer's contents are undefined
    }
    const wraplog::LockGuard guard(log->lock, log->lock_turns);
    return append_locked(log, record, n);
}

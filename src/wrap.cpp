// The size check and the wrap of the trace files.
//
// With max_files 3, once every file exists, one wrap renames:
//     P.2 -> P.3   (replacing the oldest)
//     P.1 -> P.2
//     P   -> P.1
// and opens a fresh P that starts with the timing notice.  P.3 itself
// is never moved: there is no P.4.
#include <sys/stat.h>
#include <sys/time.h>

#include <stdio.h>

#include "wraplog_internal.h"

namespace {

constexpr uint32_t kMicrosPerSecond = 1000000U;
constexpr char kNoticeFormat[] =
    "Time taken in wrapping trace files %lu micro secs\n";

// Numbered trace file k of the log: "/var/log/app.log", 2 gives
// "/var/log/app.log.2".  The buffer holds the longest such name.
void numbered_name(char (&name)[wraplog::kNameBuffer], const char *path,
                   int32_t k)
{
    snprintf(name, sizeof name, "%s.%d", path, k);
}

bool file_exists(const char *name)
{
    struct stat info {};
    return stat(name, &info) == 0;
}

// Microseconds from start to end, modulo 2^32, as the notice reports them.
uint32_t elapsed_micros(const timeval &start, const timeval &end)
{
    const auto seconds = static_cast<uint32_t>(end.tv_sec) -
                         static_cast<uint32_t>(start.tv_sec);
    const auto micros = static_cast<uint32_t>(end.tv_usec) -
                        static_cast<uint32_t>(start.tv_usec);
    return seconds * kMicrosPerSecond + micros;
}

// Moves P.i to P.(i+1) for i = wrapped_files .. 1, leaving the oldest
// kept file in place and passing over missing ones.  False when a
// rename failed.
bool shift_numbered(const file_log_handle *log)
{
    char from[wraplog::kNameBuffer];
    char to[wraplog::kNameBuffer];
    for (int32_t i = log->wrapped_files; i >= 1; --i) {
        if (i == log->max_files) {
            continue;  // the rename of P.(i-1) onto it replaces it
        }
        numbered_name(from, log->path, i);
        numbered_name(to, log->path, i + 1);
        if (!file_exists(from)) {
            continue;
        }
        if (rename(from, to) != 0) {
            return false;
        }
    }
    return true;
}

// After a failed rename: start P again empty and forget the numbered
// files.  Files the shift already moved stay where they are.
void restart(file_log_handle *log)
{
    if (log->stream != nullptr) {
        fclose(log->stream);
    }
    log->stream = fopen(log->path, "w");
    log->wrapped_files = 0;
    log->current_size = 0;
}

// Puts the timing notice at the head of the fresh file.  It is counted
// but not flushed: the next record's flush, or the close, writes it out.
void write_notice(file_log_handle *log, uint32_t micros)
{
    if (log->stream == nullptr) {
        return;  // the reopen failed; there is nowhere to put it
    }
    char notice[wraplog::kNoticeBuffer];
    // A fixed format into a buffer twice its length cannot fail.
    const int length = snprintf(notice, sizeof notice, kNoticeFormat,
                                static_cast<unsigned long>(micros));
    if (fputs(notice, log->stream) >= 0) {
        log->current_size = wraplog::saturating_add(log->current_size, length);
    }
}

bool wrap_locked(file_log_handle *log)
{
    timeval start{};
    gettimeofday(&start, nullptr);
    if (!shift_numbered(log)) {
        restart(log);
        return false;
    }
    fclose(log->stream);
    log->stream = nullptr;
    char first[wraplog::kNameBuffer];
    numbered_name(first, log->path, 1);
    if (rename(log->path, first) != 0) {
        restart(log);
        return false;
    }
    log->stream = fopen(log->path, "w");
    log->current_size = 0;
    if (log->wrapped_files < log->max_files) {
        ++log->wrapped_files;
    }
    timeval end{};
    gettimeofday(&end, nullptr);
    write_notice(log, elapsed_micros(start, end));
    return true;
}

}  // namespace

bool wraplog::size_check_locked(file_log_handle *log)
{
    if (log->current_size < log->max_size) {
        return true;
    }
    return wrap_locked(log);
}

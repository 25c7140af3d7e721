// SPDX-License-Identifier: MIT
// The size check and the wrap of the trace files.
//
// With max_files 3, once every file exists, one wrap renames:
//     P.2 -> P.3   (replacing the oldest)
//     P.1 -> P.2
//     P   -> P.1
// and opens a fresh P that starts with the timing notice.  P.3 itself
// is never moved: there is no P.4.
//
// Devices, FIFOs and sockets (or links to them) are never moved or
// replaced: renaming one takes it away from everyone else who uses it.
// A log whose P is one of them never wraps, and one found among the
// numbered names stays where it is.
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

// What the wrap needs to know of a name: whether there is anything to
// move, and whether it may be moved or replaced at all.
enum class Kind { unknown, missing, special, movable };

// One stat, following links.  A failed stat counts as missing, whatever
// the reason.  Directories are movable here: a rename that cannot move
// one fails and restarts the log as before.
Kind kind_of(const char *name)
{
    struct stat info {};
    if (stat(name, &info) != 0) {
        return Kind::missing;
    }
    const mode_t type = info.st_mode & S_IFMT;
    const bool special = type == S_IFCHR || type == S_IFBLK || type == S_IFIFO ||
                         type == S_IFSOCK;
    return special ? Kind::special : Kind::movable;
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
// kept file in place and passing over missing and special files.  A
// special P.(i+1) is not replaced either: P.i then stays, and the rename
// of P.(i-1) replaces it as if it were the oldest.  Each name is looked
// at once: the target of one rename is the source of the rename before.
// Leaves in `first` what is known of P.1 afterwards.  False when a
// rename failed.
bool shift_numbered(const file_log_handle *log, Kind &first)
{
    char from[wraplog::kNameBuffer];
    char to[wraplog::kNameBuffer];
    Kind above = Kind::unknown;  // P.(i+1), as the shift left it
    for (int32_t i = log->wrapped_files; i >= 1; --i) {
        if (i == log->max_files) {
            continue;  // the rename of P.(i-1) onto it replaces it
        }
        numbered_name(from, log->path, i);
        Kind here = kind_of(from);
        if (here == Kind::movable) {
            numbered_name(to, log->path, i + 1);
            if (above == Kind::unknown) {
                above = kind_of(to);
            }
            if (above != Kind::special) {
                if (rename(from, to) != 0) {
                    return false;
                }
                here = Kind::missing;
            }
        }
        above = here;
    }
    first = above;
    return true;
}

// Whether the rename of P may replace P.1, of which the shift may
// already know the kind.
bool may_replace(const char *first, Kind known)
{
    return (known == Kind::unknown ? kind_of(first) : known) != Kind::special;
}

// After a failed rename, or when P.1 may not be replaced: start P again
// empty and forget the numbered files.  Files the shift already moved
// stay where they are.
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
    if (kind_of(log->path) == Kind::special) {
        // No wrap and no notice: records go on to the same device or FIFO,
        // and the count starts again so the next look comes max_size later.
        log->current_size = 0;
        return true;
    }
    timeval start{};
    gettimeofday(&start, nullptr);
    Kind first_kind = Kind::unknown;
    if (!shift_numbered(log, first_kind)) {
        restart(log);
        return false;
    }
    char first[wraplog::kNameBuffer];
    numbered_name(first, log->path, 1);
    if (!may_replace(first, first_kind)) {
        restart(log);  // as after a failed rename, so P stays bounded
        return false;
    }
    fclose(log->stream);
    log->stream = nullptr;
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

/* SPDX-License-Identifier: MIT */
/*
 * One record handed to the library, what a failed one did, and the
 * wraps it set off (the core's count says when one may come).  The
 * command is the only writer of its log (it holds PATH.lock), so the
 * size of the file we hold says where a record went, and a file that
 * shrank says a wrap failed and started it again empty, taking this
 * handle's lines with it.  The loss line goes through here too.
 */
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "wraplog_core.h"
#include "wraplog_tool.h"

enum { kLossLineSize = kStampLength + 160 };

/* How much the file we hold grew since the last look (less than 0: it shrank). */
long long growth(struct supervisor *log)
{
    const long long size = current_size(log);
    const long long grown = size - log->file_size;
    log->file_size = size;
    return grown;
}

/*
 * The handle wrapped: it writes a fresh PATH now, and the file we held is
 * a numbered file.  A fresh PATH that is not the file the handle writes
 * is not followed: the log is lost.
 */
void follow_wrap(struct supervisor *log)
{
    if (!watch_file(log)) {
        lose_log(log, errno);
        return;
    }
    start_file(log, current_size(log));
    log->held_text = 0;
}

/* Whether the handle writes another file than the one we hold: it wrapped. */
static int handle_moved_on(struct supervisor *log)
{
    struct stat written;
    struct stat held;
    return wraplog_core_file(log->log, &written) != 0 || log->file_fd < 0 ||
           fstat(log->file_fd, &held) != 0 || !same_file(&written, &held);
}

/*
 * What a failed record did, from how much the file grew.  A wrap may have
 * renamed the file (the record is then in PATH.1), or failed and started
 * PATH again empty: the lines this handle had put there are lost with it.
 * A write that failed with its file in place keeps the handle; one whose
 * file is gone loses the log.  The bytes of the record that reached the file.
 */
static size_t failed_put(struct supervisor *log, const char *bytes, size_t length,
                         long long grown, int reason)
{
    const size_t reached = grown <= 0 ? 0 : grown < (long long)length ? (size_t)grown : length;
    if (reached > 0) {
        log->torn = bytes[reached - 1] != '\n';
    }
    note_failure(log, reason);
    struct stat named;
    if (fstatat(log->folder_fd, log->name, &named, 0) != 0) {
        lose_log(log, 0);
        return 0; /* what reached a file no name leads to is lost with it */
    }
    if (!file_still_named(log)) {
        follow_wrap(log);
        return reached;
    }
    if (grown < 0) {
        lose_lines(log, log->file_lines);
        carry_wiped_losses(log);
        start_file(log, log->file_size);
        return 0;
    }
    log->file_lines += count_line_ends(bytes, reached);
    if (reason == 0 && reached == 0) {
        lose_log(log, 0); /* the handle has no stream though the file is there */
    }
    return reached;
}

/*
 * Hands one record to the library; the bytes of it that reached the file.
 * A record that left the file we hold as it was went to a fresh PATH: the
 * handle wrapped after the record before it.  The file is looked at after
 * each record once a wrap is possible, and after each failed one.
 */
size_t put(struct supervisor *log, const char *bytes, size_t length, unsigned line_ends)
{
    if (log->unlocked) {
        errno = 0;
        if (rlog_file_write(log->log, "%.*s", (int)length, bytes) == (int)length) {
            return length;
        }
        const int reason = errno;
        note_failure(log, reason);
        if (reason == 0) {
            lose_log(log, reason);
        }
        return 0;
    }
    /* Only a record that takes the handle's count to MAX_SIZE can wrap. */
    const int wrap_possible =
        (long long)wraplog_core_count(log->log) + (long long)length >= log->opts->max_size;
    errno = 0;
    const int written = rlog_file_write(log->log, "%.*s", (int)length, bytes);
    const int reason = errno;
    if (written != (int)length) {
        return failed_put(log, bytes, length, growth(log), reason);
    }
    log->unsynced = 1;
    if (!wrap_possible) {
        log->file_size += (long long)length; /* no wrap can have come: no need to look */
    } else if (handle_moved_on(log)) {
        follow_wrap(log);
        return length; /* the record is in PATH.1 */
    } else {
        log->file_size = current_size(log);
    }
    log->file_lines += line_ends;
    log->torn = bytes[length - 1] != '\n';
    return length;
}

/* Writes the loss line of an open gap; true when there is no gap left. */
int close_gap(struct supervisor *log)
{
    if (!log->gap) {
        return 1;
    }
    char line[kLossLineSize];
    const int length = format_loss_line(log, line, sizeof line);
    if (length <= 0 || length >= (int)sizeof line ||
        put(log, line, (size_t)length, 0) != (size_t)length) {
        return 0;
    }
    gap_closed(log);
    return 1;
}

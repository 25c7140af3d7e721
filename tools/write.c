/* SPDX-License-Identifier: MIT */
/*
 * One record handed to the library, what a failed one did, the wraps it
 * set off, and the loss line.  The command is the log's only writer (it
 * holds PATH.lock), so the size of the handle's file says where a record
 * went, and a file that shrank says a failed wrap started it again empty.
 */
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "wraplog_core.h"
#include "wraplog_tool.h"

enum { kLossLineSize = kStampLength + 160 };

static long long current_size(const struct supervisor *log)
{
    struct stat info;
    return handle_file(log, &info) == 0 ? (long long)info.st_size : log->file_size;
}

/* A fresh PATH that is not the file the handle writes is not followed: the log is lost. */
void follow_wrap(struct supervisor *log)
{
    if (!take_handle_file(log)) {
        lose_log(log, errno);
    }
    log->held_text = 0;
}

/*
 * What a failed record did, from how much the file grew.  A wrap may have
 * renamed the file (the record is then in PATH.1), or failed and started
 * PATH again empty: the lines this handle had put there are lost with it.
 * A write that failed with its file in place keeps the handle; one whose
 * file is gone loses the log.  The bytes of the record that reached the file.
 */
static size_t failed_put(struct supervisor *log, const char *bytes, size_t length, int reason)
{
    struct stat written;
    const int wrapped = handle_file(log, &written) != 0 || !same_file(&written, &log->had);
    const long long grown = wrapped ? 0 : (long long)written.st_size - log->file_size;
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
        log->file_size = written.st_size;
        log->file_lines = log->named_lines = log->file_lost = 0;
        log->torn = 0;
        return 0;
    }
    log->file_size = written.st_size;
    log->file_lines += count_line_ends(bytes, reached);
    if (reason == 0 && reached == 0) {
        lose_log(log, 0); /* the handle has no stream though the file is there */
    }
    return reached;
}

/*
 * Hands one record to the library; the bytes of it that reached the file.
 * Only a record that takes the handle's count to MAX_SIZE can wrap: the
 * file is looked at after such a one, and after each failed one.
 */
size_t put(struct supervisor *log, const char *bytes, size_t length, unsigned line_ends)
{
    const int wrap_possible =
        !log->unlocked &&
        (long long)wraplog_core_count(log->log) + (long long)length >= log->opts->max_size;
    errno = 0;
    const int written = rlog_file_write(log->log, "%.*s", (int)length, bytes);
    const int reason = errno;
    if (written != (int)length && log->unlocked) {
        note_failure(log, reason);
        if (reason == 0) {
            lose_log(log, reason);
        }
        return 0;
    }
    if (written != (int)length) {
        return failed_put(log, bytes, length, reason);
    }
    log->unsynced = 1;
    struct stat now;
    if (wrap_possible && (handle_file(log, &now) != 0 || !same_file(&now, &log->had))) {
        follow_wrap(log);
        return length; /* the record is in PATH.1 */
    }
    log->file_size = wrap_possible ? current_size(log) : log->file_size + (long long)length;
    log->file_lines += line_ends;
    log->torn = bytes[length - 1] != '\n';
    return length;
}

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

/* SPDX-License-Identifier: MIT */
/*
 * The look at PATH, and the reopen of a lost log.  The log has lost its
 * file when PATH is gone (removed, moved away, its folder removed),
 * replaced by another file, or a wrap could not make it again.  Before a
 * record, and while no input comes, at most once a second (a read of the
 * monotonic clock decides), PATH is looked at.  A lost log is opened
 * again at once and then about once a second; lines read meanwhile are
 * counted as lost.  What follows a reopen that worked (a full PATH moved
 * on, the loss line) writes to the log, and is left to the caller.
 */
#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "wraplog_tool.h"

/* Why a reopen refused what it found at PATH; NULL for other failures. */
static const char *unfit_text(int reason)
{
    switch (reason) {
    case ELOOP: return "PATH is now a symbolic link";
    case EINVAL: return "PATH is now something other than a regular file";
    case EMLINK: return "PATH is now a file with more than one name";
    case EPERM: return "PATH now belongs to a user who is neither the writer, the folder's "
                       "owner nor the owner of the log's file";
    case ENOTEMPTY: return "PATH is now a file of text the log did not write";
    case ENXIO: return "PATH is now a FIFO that no one reads";
    case ESTALE: return "PATH changed while it was being opened";
    case kOwnInput: return "PATH now leads to what wraplog reads (its standard input)";
    default: return NULL;
    }
}

/* Says once, until the log opens again, why PATH was not opened. */
static void report_unfit_path(struct supervisor *log, int reason)
{
    const char *why = unfit_text(reason);
    if (!log->link_reported && why != NULL && !log->unlocked) {
        log->link_reported = 1;
        fprintf(stderr, "wraplog: %s: %s; it is not opened, and is tried again later\n",
                log->opts->path, why);
    }
}

/*
 * Opens the log again: its folder found again if it was made anew, the
 * lock kept, a handle on PATH.  False, with errno set, when the lock or
 * the log would not open.
 */
int reopen(struct supervisor *log)
{
    log->last_attempt = monotonic_now();
    find_folder_again(log);
    if (!keep_lock(log)) {
        return 0;
    }
    if (!open_handle(log)) {
        const int reason = errno;
        report_unfit_path(log, reason);
        errno = reason;
        return 0;
    }
    log->last_look = log->last_attempt;
    log->link_reported = 0;
    return 1;
}

/*
 * PATH moved away, its file still named elsewhere: with events the look
 * comes at once, so a PATH made again just after (logrotate's "create")
 * is waited for up to a second, the lines going on into the moved file.
 */
static int moved_a_moment_ago(struct supervisor *log, const struct timespec *now)
{
    struct stat held;
    if (!watch_active(log) || log->file_fd < 0 || fstat(log->file_fd, &held) != 0 ||
        held.st_nlink == 0) {
        return 0;
    }
    if (!log->move_seen) {
        log->move_seen = 1;
        log->move_since = *now;
    }
    return elapsed_ms(&log->move_since, now) < kLookIntervalMs;
}

/*
 * Are PATH and the lock still there?  If PATH is gone, the log is lost,
 * and a fresh PATH is made for the next line; if PATH names another
 * file (moved aside and made again, as logrotate's "create" does), the
 * handle is opened again on it.  True when the log was opened again.
 */
int look(struct supervisor *log, const struct timespec *now)
{
    log->last_look = *now;
    struct stat info;
    if (fstatat(log->folder_fd, log->name, &info, 0) != 0) {
        const int reason = errno;
        if (reason == ENOENT && moved_a_moment_ago(log, now)) {
            return 0;
        }
        log->move_seen = 0;
        if (reason == ENOENT && follow_rotation(log)) {
            return 1; /* moved away and no PATH made: a fresh one, nothing lost */
        }
        if (log->log != NULL) {
            lose_log(log, reason);
        }
        /* A removed PATH is made again for the next line that comes, not
           a second later: with events the removal is seen at once. */
        log->reopen_at_input = reason == ENOENT;
        return 0;
    }
    log->move_seen = 0;
    if (!keep_lock(log) && errno == EWOULDBLOCK) {
        lose_log(log, EWOULDBLOCK); /* the rival writes it now */
    } else if (!log->unlocked && !file_still_named(log)) {
        drop_log(log);
        if (reopen(log)) {
            return 1;
        }
        lose_log(log, errno);
    }
    return 0;
}

/*
 * The look when an event came (watch.c), or, without inotify, at most once
 * a second: a read of the clock decides.  True as look.
 */
int look_if_due(struct supervisor *log)
{
    if (watch_active(log)) {
        if (!log->look_due && !log->move_seen) {
            return 0; /* nothing happened: no look */
        }
        const struct timespec now = monotonic_now();
        if (!log->look_due && elapsed_ms(&log->move_since, &now) < kLookIntervalMs) {
            return 0;
        }
        log->look_due = 0;
        return look(log, &now);
    }
    const struct timespec now = monotonic_now();
    if (elapsed_ms(&log->last_look, &now) >= kLookIntervalMs) {
        return look(log, &now);
    }
    return 0;
}

/*
 * SIGHUP after PATH was moved away (mv PATH PATH.old, as a rotation by
 * hand does it): the file we hold still has a name elsewhere, so nothing
 * is lost, and a fresh PATH is opened at once.  True when it was; false
 * when PATH was not moved so, or the reopen failed (the log is then lost).
 */
int follow_rotation(struct supervisor *log)
{
    struct stat named;
    struct stat held;
    if (log->log == NULL || log->unlocked ||
        fstatat(log->folder_fd, log->name, &named, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT || log->file_fd < 0 || fstat(log->file_fd, &held) != 0 ||
        held.st_nlink == 0) {
        return 0;
    }
    drop_log(log);
    if (!reopen(log)) {
        lose_log(log, errno);
        return 0;
    }
    fprintf(stderr, "wraplog: %s: the log was moved; a fresh %s started\n", log->opts->path,
            log->opts->path);
    return 1;
}

/* SPDX-License-Identifier: MIT */
/*
 * The look at PATH, when an event came (watch.c) or, without inotify, at
 * most once a second, and the reopen of a lost log: PATH gone, replaced
 * by another file, or not made again by a wrap.  A lost log is opened
 * again with the next line, then about once a second; lines read
 * meanwhile are counted as lost.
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

int reopen(struct supervisor *log)
{
    log->last_attempt = monotonic_now();
    if (find_folder_again(log)) {
        watch_folder(log);
    }
    if (!keep_lock(log)) {
        return 0;
    }
    if (!open_handle(log)) {
        const int reason = errno;
        const char *why = unfit_text(reason);
        if (!log->link_reported && why != NULL && !log->unlocked) {
            log->link_reported = 1; /* said once, until the log opens again */
            fprintf(stderr, "wraplog: %s: %s; it is not opened, and is tried again later\n",
                    log->opts->path, why);
        }
        errno = reason;
        return 0;
    }
    log->last_look = log->last_attempt;
    log->link_reported = 0;
    return 1;
}

/* Whether the file the handle writes still has a name, PATH's or another. */
static int still_has_a_name(const struct supervisor *log)
{
    struct stat held;
    return handle_file(log, &held) == 0 && held.st_nlink > 0;
}

/*
 * PATH moved away, its file still named elsewhere: with events the look
 * comes at once, so a PATH made again just after (logrotate's "create")
 * is waited for up to a second, the lines going on into the moved file.
 */
static int moved_a_moment_ago(struct supervisor *log, const struct timespec *now)
{
    if (log->watch_fd < 0 || log->unlocked || !still_has_a_name(log)) {
        return 0; /* a device or FIFO log is never moved: it is lost at once */
    }
    if (!log->move_seen) {
        log->move_seen = 1;
        log->move_since = *now;
    }
    return elapsed_ms(&log->move_since, now) < kLookIntervalMs;
}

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
        /* A removed PATH is made again for the next line that comes. */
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

int look_if_due(struct supervisor *log)
{
    const struct timespec now = monotonic_now();
    if (log->watch_fd < 0 && !log->look_due) {
        return elapsed_ms(&log->last_look, &now) >= kLookIntervalMs && look(log, &now);
    }
    if (log->watch_fd < 0) {
        log->look_due = 0; /* asked for: before a read with no watch yet, or the file removed */
        return look(log, &now);
    }
    if (!log->look_due &&
        (!log->move_seen || elapsed_ms(&log->move_since, &now) < kLookIntervalMs)) {
        return 0; /* nothing happened: no look */
    }
    log->look_due = 0;
    return look(log, &now);
}

int follow_rotation(struct supervisor *log)
{
    struct stat named;
    if (log->log == NULL || log->unlocked ||
        fstatat(log->folder_fd, log->name, &named, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT || !still_has_a_name(log)) {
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

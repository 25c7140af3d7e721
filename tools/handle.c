/* SPDX-License-Identifier: MIT */
/*
 * The handle on PATH and the file it writes.  The library decides what a
 * handle may write (a reopen too); the command opens a device or FIFO
 * log again only as what it was at start.  Beside the handle the command
 * keeps its own read-only descriptor on the file the handle writes,
 * which tells its size and keeps its identity across a rename.  Losing the log drops the
 * handle and opens a gap.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wraplog_core.h"
#include "wraplog_tool.h"

/* ---- PATH and the file the handle writes -------------------------------- */

/*
 * A log on a device or FIFO never wraps, so writers cannot disturb each
 * other's numbered files and need no lock; a lock file beside such a
 * PATH would litter a folder like /dev.
 */
int is_special(const struct supervisor *log)
{
    struct stat info;
    return fstatat(log->folder_fd, log->name, &info, 0) == 0 && !S_ISREG(info.st_mode) &&
           !S_ISDIR(info.st_mode);
}

/* PATH's link target into target[kPathMax + 1]; false when PATH is no link. */
int read_link(const struct supervisor *log, char *target)
{
    const ssize_t length = readlinkat(log->folder_fd, log->name, target, kPathMax);
    if (length < 0) {
        return 0;
    }
    target[length] = '\0';
    return 1;
}

/*
 * May a handle be opened on a device or FIFO log now?  Only as what it
 * was at start, through the same link if it had one.  A log that wraps
 * is left to the library's own rules.
 */
static int path_fit_to_open(struct supervisor *log)
{
    if (!log->unlocked) {
        return 1;
    }
    struct stat info;
    const int found = fstatat(log->folder_fd, log->name, &info, AT_SYMLINK_NOFOLLOW) == 0;
    char target[kPathMax + 1];
    const int same_link = found && S_ISLNK(info.st_mode) && log->path_was_link &&
                          read_link(log, target) && strcmp(target, log->link_target) == 0;
    if (found && is_special(log) && (same_link || !S_ISLNK(info.st_mode))) {
        return 1;
    }
    errno = found ? EINVAL : ENOENT; /* never replaced by a regular file */
    return 0;
}

/* The file the handle writes, through our own descriptor when there is one. */
int file_stat(const struct supervisor *log, struct stat *info)
{
    return log->file_fd >= 0 ? fstat(log->file_fd, info)
                             : fstatat(log->folder_fd, log->name, info, 0);
}

/*
 * Our own read-only descriptor on the file the handle writes, opened by
 * PATH's name: it tells its size, keeps its identity across a rename,
 * and serves --sync-every.  False, with errno set, when PATH is gone,
 * not a regular file (EINVAL), or not the file the handle writes
 * (ESTALE: our look would follow another file than the one written).
 */
int watch_file(struct supervisor *log)
{
    if (log->file_fd >= 0) {
        close(log->file_fd);
    }
    log->file_fd = openat(log->folder_fd, log->name,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat watched;
    struct stat written;
    if (log->file_fd < 0 || fstat(log->file_fd, &watched) != 0 || log->log == NULL ||
        wraplog_core_file(log->log, &written) != 0) {
        return 0;
    }
    if (!S_ISREG(watched.st_mode) || !same_file(&written, &watched)) {
        errno = S_ISREG(watched.st_mode) ? ESTALE : EINVAL;
        return 0;
    }
    log->had = written;
    watch_log_file(log);
    return 1;
}

/* Is the file the handle writes still the one PATH names? */
int file_still_named(const struct supervisor *log)
{
    struct stat held;
    struct stat named;
    if (log->file_fd < 0) {
        return fstatat(log->folder_fd, log->name, &named, 0) == 0;
    }
    return fstat(log->file_fd, &held) == 0 &&
           fstatat(log->folder_fd, log->name, &named, 0) == 0 && same_file(&held, &named);
}

/* Whether the file ends inside a line. */
static int ends_inside_line(const struct supervisor *log, off_t size)
{
    char last = '\n';
    return size > 0 && log->file_fd >= 0 && pread(log->file_fd, &last, 1, size - 1) == 1 &&
           last != '\n';
}

/* ---- The handle ---------------------------------------------------------- */

/*
 * The file was removed, so the lines written into it since it was last
 * seen with a name are lost: they go into a gap, and the loss line.
 */
static void count_removed_lines(struct supervisor *log)
{
    struct stat held;
    if (log->file_fd >= 0 && fstat(log->file_fd, &held) == 0 && held.st_nlink == 0 &&
        log->file_lines > log->named_lines) {
        open_gap(log, ENOENT);
        lose_lines(log, log->file_lines - log->named_lines);
        log->named_lines = log->file_lines;
    }
}

void note_file_named(struct supervisor *log)
{
    struct stat held;
    if (log->log == NULL || log->file_fd < 0 || fstat(log->file_fd, &held) != 0) {
        return;
    }
    if (held.st_nlink > 0) {
        log->named_lines = log->file_lines;
    } else {
        log->look_due = 1; /* removed: the event may not have come yet */
    }
}

void drop_log(struct supervisor *log)
{
    if (log->log != NULL) {
        count_removed_lines(log);
        struct stat last;
        if (!log->unlocked && wraplog_core_file(log->log, &last) == 0 &&
            same_file(&last, &log->had)) {
            log->had = last; /* its mode and owner now, for a PATH made in its place */
        }
        file_log_close(log->log); /* a lost stream's close result says nothing new */
        log->log = NULL;
    }
}

void lose_log(struct supervisor *log, int reason)
{
    open_gap(log, reason);
    drop_log(log);
    fprintf(stderr, "wraplog: %s: the log lost its file: %s; %s until it opens again\n",
            log->opts->path, reason_text(reason),
            log->opts->block ? "input waits" : "lines are counted");
}

/* A file newly looked at, of size bytes: none of its lines are this handle's yet. */
void start_file(struct supervisor *log, long long size)
{
    log->file_size = size;
    log->file_lines = 0;
    log->named_lines = 0;
    log->file_lost = 0;
    log->torn = ends_inside_line(log, size);
}

/* The size of the file the handle writes now, or the last one known. */
long long current_size(const struct supervisor *log)
{
    struct stat info;
    return file_stat(log, &info) == 0 ? (long long)info.st_size : log->file_size;
}

/*
 * Opens a handle on PATH; false, with errno set, when it would not open.
 * A log that had a file is opened again under the library's rules for a
 * reopen: the file it had, one it makes, or an empty one of the writer's.
 */
int open_handle(struct supervisor *log)
{
    const struct options *opts = log->opts;
    if (!path_fit_to_open(log)) {
        return 0;
    }
    errno = 0;
    log->log = log->opened && !log->unlocked
                   ? wraplog_core_reopen(log->handle_name, opts->max_files, opts->max_size,
                                         &log->had)
                   : file_log_init(log->handle_name, opts->max_files, opts->max_size);
    if (log->log != NULL && handle_reads_own_input(log)) {
        drop_log(log); /* nothing was written through it */
        errno = kOwnInput;
        return 0;
    }
    if (log->log == NULL || log->unlocked) {
        return log->log != NULL;
    }
    if (!watch_file(log)) {
        const int reason = errno;
        drop_log(log);
        errno = reason;
        return 0;
    }
    log->opened = 1;
    start_file(log, current_size(log));
    log->held_text = log->file_size > 0;
    return 1;
}

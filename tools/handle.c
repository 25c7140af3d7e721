/* SPDX-License-Identifier: MIT */
/*
 * The handle on PATH and the file it writes.  A handle is opened only on
 * what may be written (a regular file of PATH's own name, or the device
 * or FIFO the log was at start), and beside it the command keeps its own
 * read-only descriptor on the file the handle took, which tells its size
 * and keeps its identity across a rename.  Losing the log drops the
 * handle and opens a gap.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
 * May a handle be opened on PATH now?  A log that wraps is written only
 * through a regular file of its own name, or made where nothing is: a
 * link would take the records, and the wraps, elsewhere, and a FIFO put
 * there while the log was lost would hang the open.  A device or FIFO
 * log is opened again only as what it was at start, through the same
 * link if it had one.
 */
static int path_fit_to_open(struct supervisor *log)
{
    struct stat info;
    const int found = fstatat(log->folder_fd, log->name, &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (log->unlocked) {
        char target[kPathMax + 1];
        const int same_link = found && S_ISLNK(info.st_mode) && log->path_was_link &&
                              read_link(log, target) && strcmp(target, log->link_target) == 0;
        if (found && is_special(log) && (same_link || !S_ISLNK(info.st_mode))) {
            return 1;
        }
        errno = found ? EINVAL : ENOENT; /* never replaced by a regular file */
        return 0;
    }
    if (!found || S_ISREG(info.st_mode)) {
        return 1;
    }
    errno = S_ISLNK(info.st_mode) ? ELOOP : EINVAL;
    return 0;
}

/* The file the handle writes, through our own descriptor when there is one. */
int file_stat(const struct supervisor *log, struct stat *info)
{
    return log->file_fd >= 0 ? fstat(log->file_fd, info)
                             : fstatat(log->folder_fd, log->name, info, 0);
}

/*
 * Our own read-only descriptor on the file PATH names now: it tells its
 * size, keeps its identity across a rename, and serves --sync-every.
 * False, with errno set, when PATH is gone or not a regular file.
 */
int watch_file(struct supervisor *log)
{
    if (log->file_fd >= 0) {
        close(log->file_fd);
    }
    log->file_fd = openat(log->folder_fd, log->name,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    if (file_stat(log, &info) != 0) {
        return 0;
    }
    errno = EINVAL;
    return S_ISREG(info.st_mode);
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

void drop_log(struct supervisor *log)
{
    if (log->log != NULL) {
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
 * Whether the handle just opened may be kept: the file it took (the
 * descriptor its open added, or what PATH names when none is found) is,
 * on a reopen, one that reopen_may_write accepts, and PATH still names
 * it.  False, with errno set, when not.
 */
static int keep_handle_file(struct supervisor *log, const struct fd_snapshot *before)
{
    struct stat took;
    if (!fd_snapshot_new_file(before, &took) &&
        fstatat(log->folder_fd, log->name, &took, 0) != 0) {
        return 0;
    }
    if (log->opened && !reopen_may_write(&took, log->file_owner)) {
        return 0;
    }
    struct stat watched;
    watch_file(log);
    if (file_stat(log, &watched) != 0 || !same_file(&took, &watched)) {
        errno = ESTALE; /* our look would follow another file than the one written */
        return 0;
    }
    log->file_owner = took.st_uid;
    log->opened = 1;
    return 1;
}

/* Opens a handle on PATH; false, with errno set, when it would not open. */
int open_handle(struct supervisor *log)
{
    const struct options *opts = log->opts;
    if (!path_fit_to_open(log)) {
        return 0;
    }
    struct fd_snapshot before;
    fd_snapshot_take(&before);
    errno = 0;
    log->log = file_log_init(log->handle_name, opts->max_files, opts->max_size);
    if (log->log != NULL && handle_reads_own_input(log, &before)) {
        drop_log(log); /* nothing was written through it */
        errno = kOwnInput;
        return 0;
    }
    if (log->log == NULL || log->unlocked) {
        return log->log != NULL;
    }
    if (!keep_handle_file(log, &before)) {
        const int reason = errno;
        drop_log(log);
        errno = reason;
        return 0;
    }
    start_file(log, current_size(log));
    log->held_text = log->file_size > 0;
    log->count_bound = log->file_size; /* the library's count starts there too */
    return 1;
}

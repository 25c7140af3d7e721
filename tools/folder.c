/* SPDX-License-Identifier: MIT */
/*
 * PATH's folder, held open from the start, and the lock kept in it.  The
 * folder's descriptor is the working directory, and every name is taken
 * in it, so a folder renamed and replaced by a link does not lead the
 * log elsewhere; it is opened again by its name once it has been
 * removed, or on SIGHUP when the name leads to a new folder.  The lock file is looked after on each look and reopen: one
 * removed, or lost with its folder, is made and locked again.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wraplog_tool.h"

/*
 * PATH's folder, "." for a bare name and "/" for "/name", opened and made
 * the working directory, so that the library, given PATH's last part,
 * opens the log in this very folder.  A relative folder name is kept
 * with the start's working directory, for find_folder_again.
 */
int open_folder(struct supervisor *log)
{
    const char *path = log->opts->path;
    const char *slash = strrchr(path, '/');
    log->name = slash != NULL ? slash + 1 : path;
    if (slash == NULL) {
        snprintf(log->folder_name, sizeof log->folder_name, ".");
    } else if (slash == path) {
        snprintf(log->folder_name, sizeof log->folder_name, "/");
    } else {
        snprintf(log->folder_name, sizeof log->folder_name, "%.*s", (int)(slash - path), path);
    }
    if (log->folder_name[0] != '/') {
        log->start_fd = open(".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    }
    log->folder_fd = open(log->folder_name, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (log->folder_fd < 0 || fchdir(log->folder_fd) != 0) {
        fprintf(stderr, "wraplog: cannot open log '%s': its folder %s: %s\n", path,
                log->folder_name, strerror(errno));
        return 0;
    }
    snprintf(log->lock_name, sizeof log->lock_name, "%s%s", path, kLockSuffix);
    snprintf(log->lock_entry, sizeof log->lock_entry, "%s%s", log->name, kLockSuffix);
    return 1;
}

/*
 * A folder that was removed (and perhaps made again) is looked for by
 * its name; one that was renamed keeps the log, wherever it went.  A
 * link put where the folder was is not followed.
 */
void find_folder_again(struct supervisor *log)
{
    struct stat held;
    if (fstat(log->folder_fd, &held) != 0 || held.st_nlink > 0) {
        return;
    }
    const int fd = openat(log->start_fd, log->folder_name,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (fchdir(fd) != 0) {
        close(fd);
        return;
    }
    close(log->folder_fd);
    log->folder_fd = fd;
    watch_folder(log);
}

/*
 * SIGHUP: the folder's name leads to another real directory now (the old
 * one moved away and a new one made: mv logs old; mkdir logs), owned by
 * the writer or by the old folder's owner.  It becomes the log's folder
 * and working directory; the caller opens the log and the lock in it.
 * A link at the name is not followed.  True when the folder changed.
 */
int find_folder_by_name(struct supervisor *log)
{
    struct stat held;
    struct stat named;
    if (fstat(log->folder_fd, &held) != 0 || held.st_nlink == 0) {
        return 0; /* a removed folder took the log's file: a loss, found by the look */
    }
    const int fd = openat(log->start_fd >= 0 ? log->start_fd : AT_FDCWD, log->folder_name,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    if (fstat(fd, &named) != 0 || same_file(&held, &named) ||
        (named.st_uid != geteuid() && named.st_uid != held.st_uid) || fchdir(fd) != 0) {
        close(fd);
        return 0;
    }
    close(log->folder_fd);
    log->folder_fd = fd;
    watch_folder(log);
    return 1;
}

static void report_lock_failure(const struct supervisor *log, const char *why)
{
    if (errno == EWOULDBLOCK) {
        fprintf(stderr, "wraplog: %s: another wraplog is writing to this log (it holds %s)\n",
                log->opts->path, log->lock_name);
    } else {
        fprintf(stderr, "wraplog: cannot lock log '%s': %s: %s\n", log->opts->path,
                log->lock_name, why != NULL ? why : strerror(errno));
    }
}

/*
 * The lock at start, beside a PATH that is not a device or FIFO; false
 * (reported) when it is refused.  *made: there was no lock file before.
 */
int lock_at_start(struct supervisor *log, int *made)
{
    struct stat lock_info;
    *made = !log->unlocked &&
            fstatat(log->folder_fd, log->lock_entry, &lock_info, AT_SYMLINK_NOFOLLOW) != 0;
    if (!log->unlocked) {
        warn_if_folder_shared(log->opts->path, log->folder_fd);
        const char *why = NULL;
        log->lock_fd = lock_take(log->folder_fd, log->lock_entry, &why);
        if (log->lock_fd < 0) {
            report_lock_failure(log, why);
            return 0;
        }
    }
    return 1;
}

/* The lock of a log that never opened goes, and a lock file made for it. */
void lock_give_up(const struct supervisor *log, int made)
{
    if (log->lock_fd >= 0) {
        if (made) {
            /* made for a log that never opened: leave nothing */
            unlinkat(log->folder_fd, log->lock_entry, 0);
        }
        close(log->lock_fd);
    }
}

/*
 * If the lock file is no longer the one held (it was removed, or its
 * folder was removed and made again), a fresh one is made and locked, so
 * a wraplog started later is still refused.  False, with errno set, when
 * that fails; EWOULDBLOCK when a rival wraplog holds the fresh one.
 */
int keep_lock(struct supervisor *log)
{
    struct stat held;
    struct stat named;
    if (log->unlocked) {
        return 1;
    }
    if (fstat(log->lock_fd, &held) == 0 &&
        fstatat(log->folder_fd, log->lock_entry, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(&held, &named)) {
        return 1;
    }
    const char *why = NULL;
    const int fd = lock_take(log->folder_fd, log->lock_entry, &why);
    if (fd < 0) {
        const int reason = errno;
        if (reason == EWOULDBLOCK && !log->lock_taken_reported) {
            log->lock_taken_reported = 1;
            fprintf(stderr, "wraplog: %s: another wraplog has taken the log (it holds %s)\n",
                    log->opts->path, log->lock_name);
        }
        errno = reason;
        return 0;
    }
    close(log->lock_fd);
    log->lock_fd = fd;
    return 1;
}

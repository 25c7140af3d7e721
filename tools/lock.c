/* SPDX-License-Identifier: MIT */
/*
 * The lock file, PATH.lock, and the warning about PATH's folder.  Both
 * go through the descriptor of the folder the command opened at start.
 *
 * One writer per PATH: an exclusive flock on PATH.lock, held while the
 * command runs; the kernel drops it when the process ends, however it
 * ends, so a restart never finds a stale lock.  The file is opened
 * without following a link and kept private (0600), so no other user can
 * take the lock, and a link planted at its name cannot make this user
 * create or hold a file elsewhere.
 *
 * A lock file this user cannot use (a link, FIFO or file that someone
 * else put at the name) never stops the log: that is said once, naming
 * the lock file and what is wrong with it, and the log goes on without a
 * lock until a lock file of its own can be made again at the name.  Only
 * another wraplog holding the lock keeps this one from writing.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wraplog_tool.h"

const char kLockSuffix[] = ".lock";

enum {
    kLockMode = 0600,
    kPermissionBits = 07777,
    kOthersMayWrite = S_IWGRP | S_IWOTH,
    kOneName = 1
};

/* What a node that is not a regular file is, for the messages. */
static const char *kind_of(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFDIR: return "a folder";
    case S_IFSOCK: return "a socket";
    case S_IFCHR:
    case S_IFBLK: return "a device";
    default: return "not a regular file";
    }
}

/*
 * Whether a node may serve as the lock: a regular file of this user with
 * one name.  When not, why[size] says what is wrong with it and errno is
 * set (EINVAL, EPERM or EMLINK).
 */
static int fit_for_lock(const struct stat *info, char *why, size_t size)
{
    if (!S_ISREG(info->st_mode)) {
        snprintf(why, size, "it is %s", kind_of(info->st_mode));
        errno = EINVAL;
        return 0;
    }
    if (info->st_uid != geteuid()) {
        snprintf(why, size, "it belongs to user %lu", (unsigned long)info->st_uid);
        errno = EPERM;
        return 0;
    }
    if (info->st_nlink != kOneName) {
        /* a second name keeps someone else's file, whose mode is not ours to change */
        snprintf(why, size, "it has %lu names", (unsigned long)info->st_nlink);
        errno = EMLINK;
        return 0;
    }
    return 1;
}

/*
 * Opens the lock file, making it if it is missing.  What stands at the
 * name is looked at first, so a FIFO or device put there is not even
 * opened; the open file is looked at again, as it may have been swapped.
 */
static int open_lock_file(int folder, const char *name, char *why, size_t size)
{
    struct stat info;
    if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        !fit_for_lock(&info, why, size)) {
        return -1;
    }
    const int fd = openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          kLockMode);
    if (fd < 0) {
        if (errno == ELOOP) {
            snprintf(why, size, "it is %s", kind_of(S_IFLNK));
        }
        return -1;
    }
    if (fstat(fd, &info) != 0 || !fit_for_lock(&info, why, size)) {
        const int reason = errno;
        close(fd);
        errno = reason;
        return -1;
    }
    if ((info.st_mode & kPermissionBits) != kLockMode) {
        fchmod(fd, kLockMode); /* a lock file of an older release was 0644 */
    }
    return fd;
}

/*
 * Opens and locks the lock file: never through a link, mode 0600, and it
 * must be a regular file of this user with one name.  -1 when that
 * fails, with errno set and why[size] saying what is wrong.
 */
static int lock_take(int folder, const char *name, char *why, size_t size)
{
    why[0] = '\0';
    const int fd = open_lock_file(folder, name, why, size);
    if (fd < 0) {
        if (why[0] == '\0') {
            snprintf(why, size, "%s", strerror(errno));
        }
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
        snprintf(why, size, "%s", strerror(reason));
        close(fd);
        errno = reason;
        return -1;
    }
    return fd;
}

/* PATH's folder name into folder[size]. */
static void folder_of(const char *path, char *folder, size_t size)
{
    const char *slash = strrchr(path, '/');
    if (slash == NULL) {
        snprintf(folder, size, ".");
    } else if (slash == path) {
        snprintf(folder, size, "/");
    } else {
        snprintf(folder, size, "%.*s", (int)(slash - path), path);
    }
}

/*
 * Those who can change the folder besides the writer: other users through
 * its mode, or its owner when that is neither the writer nor root.
 */
static void warn_if_folder_shared(const char *path, int folder_fd)
{
    char folder[kPathMax + 1];
    folder_of(path, folder, sizeof folder);
    struct stat info;
    if (fstat(folder_fd, &info) != 0) {
        return;
    }
    const int shared = (info.st_mode & kOthersMayWrite) != 0;
    const int foreign = info.st_uid != geteuid() && info.st_uid != 0;
    if (!shared && !foreign) {
        return;
    }
    char who[64];
    if (foreign) {
        snprintf(who, sizeof who, "belongs to user %lu%s", (unsigned long)info.st_uid,
                 shared ? " and " : "");
    } else {
        who[0] = '\0';
    }
    fprintf(stderr,
            "wraplog: warning: %s: its folder %s (mode %04o) %s%s, who can remove, replace "
            "or fill the log's files; keep logs in a folder only the writer can change\n",
            path, folder, (unsigned)(info.st_mode & kPermissionBits), who,
            shared ? "can be written by other users" : "");
}

/* Whether a failure to take the lock is the folder going away: the log is lost as well. */
static int folder_gone(int reason)
{
    return reason == ENOENT || reason == ENOTDIR;
}

/* Says once, until a lock is held again, that the log goes on without one. */
static void report_unusable_lock(struct supervisor *log, const char *why)
{
    if (log->lock_refused_reported) {
        return;
    }
    log->lock_refused_reported = 1;
    fprintf(stderr,
            "wraplog: %s: the lock file %s cannot be used: %s; logging goes on without the "
            "lock, so a second wraplog on this log is not refused\n",
            log->opts->path, log->lock_name, why);
}

/*
 * The lock at start, beside a PATH that is not a device or FIFO; false
 * (reported) only when another wraplog holds it.  *made: there was no
 * lock file before.
 */
int lock_at_start(struct supervisor *log, int *made)
{
    struct stat lock_info;
    *made = !log->unlocked &&
            fstatat(log->folder_fd, log->lock_entry, &lock_info, AT_SYMLINK_NOFOLLOW) != 0;
    if (log->unlocked) {
        return 1;
    }
    warn_if_folder_shared(log->opts->path, log->folder_fd);
    char why[kLockWhySize];
    log->lock_fd = lock_take(log->folder_fd, log->lock_entry, why, sizeof why);
    if (log->lock_fd >= 0) {
        return 1;
    }
    if (errno == EWOULDBLOCK) {
        fprintf(stderr, "wraplog: %s: another wraplog is writing to this log (it holds %s)\n",
                log->opts->path, log->lock_name);
        return 0;
    }
    report_unusable_lock(log, why);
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

/* Whether the lock held is still the file at the lock file's name. */
static int lock_still_named(const struct supervisor *log)
{
    struct stat held;
    struct stat named;
    return log->lock_fd >= 0 && fstat(log->lock_fd, &held) == 0 &&
           fstatat(log->folder_fd, log->lock_entry, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(&held, &named);
}

/*
 * If the lock file is no longer the one held (it was removed or replaced,
 * or its folder was removed and made again), or none is held, a fresh one
 * is made and locked, so a wraplog started later is still refused.  One
 * that cannot be used is said once and the log goes on without a lock.
 * False, with errno set, when the folder is gone, or EWOULDBLOCK when a
 * rival wraplog holds the fresh lock.
 */
int keep_lock(struct supervisor *log)
{
    if (log->unlocked || lock_still_named(log)) {
        return 1;
    }
    char why[kLockWhySize];
    const int fd = lock_take(log->folder_fd, log->lock_entry, why, sizeof why);
    if (fd < 0) {
        const int reason = errno;
        if (reason == EWOULDBLOCK && !log->lock_taken_reported) {
            log->lock_taken_reported = 1;
            fprintf(stderr, "wraplog: %s: another wraplog has taken the log (it holds %s)\n",
                    log->opts->path, log->lock_name);
        }
        if (reason == EWOULDBLOCK || folder_gone(reason)) {
            errno = reason;
            return 0;
        }
        report_unusable_lock(log, why);
        return 1;
    }
    if (log->lock_fd >= 0) {
        close(log->lock_fd);
    }
    log->lock_fd = fd;
    log->lock_refused_reported = 0;
    return 1;
}

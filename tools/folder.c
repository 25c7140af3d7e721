/* SPDX-License-Identifier: MIT */
/*
 * PATH's folder, held open as the working directory: every name is taken
 * in it, so a folder renamed and replaced by a link does not lead the log
 * elsewhere.  And the lock in it, one writer per PATH: a flock on
 * PATH.lock, which the kernel drops however the command ends, taken by
 * the core (no link followed, kept 0600), so no other user can take it.
 * A lock file that cannot be used (a link, FIFO or someone else's file)
 * never stops the log: that is said once, and the log goes on without a
 * lock until one of its own can be made again.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wraplog_core.h"
#include "wraplog_tool.h"

enum {
    kPermissionBits = 07777,
    kOthersMayWrite = S_IWGRP | S_IWOTH,
    kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC,
    kLockWhySize = 128
};

static void say_lock(const struct supervisor *log, const char *what, const char *why)
{
    fprintf(stderr, "wraplog: %s: %s%s%s%s\n", log->opts->path, what, log->opts->path,
            kLockSuffix, why);
}

/* Others who can change the folder: users its mode lets in, an owner not the writer nor root. */
static void warn_if_folder_shared(const struct supervisor *log)
{
    struct stat info;
    if (fstat(log->folder_fd, &info) != 0) {
        return;
    }
    const int shared = (info.st_mode & kOthersMayWrite) != 0;
    const int foreign = info.st_uid != geteuid() && info.st_uid != 0;
    if (!shared && !foreign) {
        return;
    }
    char who[64] = "";
    if (foreign) {
        snprintf(who, sizeof who, "belongs to user %lu%s", (unsigned long)info.st_uid,
                 shared ? " and " : "");
    }
    fprintf(stderr,
            "wraplog: warning: %s: its folder %s (mode %04o) %s%s, who can remove, replace "
            "or fill the log's files; keep logs in a folder only the writer can change\n",
            log->opts->path, log->folder_name, (unsigned)(info.st_mode & kPermissionBits), who,
            shared ? "can be written by other users" : "");
}

int open_folder(struct supervisor *log)
{
    const char *path = log->opts->path;
    log->name = split_path(path, log->folder_name);
    if (log->folder_name[0] != '/') {
        log->start_fd = open(".", kFolderFlags);
    }
    log->folder_fd = open(log->folder_name, kFolderFlags);
    if (log->folder_fd < 0 || fchdir(log->folder_fd) != 0) {
        fprintf(stderr, "wraplog: cannot open log '%s': its folder %s: %s\n", path,
                log->folder_name, strerror(errno));
        return 0;
    }
    snprintf(log->lock_entry, sizeof log->lock_entry, "%s%s", log->name, kLockSuffix);
    return 1;
}

/*
 * The folder's name opened again, never through a link, if it leads to
 * another folder than the one held, owned by the writer or, when `any`
 * is not set, by the held folder's owner; it becomes the log's folder.
 */
static int take_folder_by_name(struct supervisor *log, const struct stat *held, int any)
{
    struct stat named;
    const int fd = openat(log->start_fd >= 0 ? log->start_fd : AT_FDCWD, log->folder_name,
                          kFolderFlags | O_NOFOLLOW);
    if (fd < 0) {
        return 0;
    }
    if (fstat(fd, &named) != 0 || same_file(held, &named) ||
        (!any && named.st_uid != geteuid() && named.st_uid != held->st_uid) ||
        fchdir(fd) != 0) {
        close(fd);
        return 0;
    }
    close(log->folder_fd);
    log->folder_fd = fd;
    return 1;
}

int find_folder_again(struct supervisor *log)
{
    struct stat held;
    return fstat(log->folder_fd, &held) == 0 && held.st_nlink == 0 &&
           take_folder_by_name(log, &held, 1);
}

int find_folder_by_name(struct supervisor *log)
{
    struct stat held;
    /* a removed folder took the log's file: a loss, found by the look */
    return fstat(log->folder_fd, &held) == 0 && held.st_nlink > 0 &&
           take_folder_by_name(log, &held, 0);
}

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
 * The lock file opened and locked by the core; -1 when that fails, errno
 * set and why[kLockWhySize] saying what is wrong.
 */
static int lock_take(const struct supervisor *log, char *why)
{
    struct stat found;
    const int fd = wraplog_core_lock_file(log->folder_fd, log->lock_entry, &found);
    const int reason = errno;
    if (fd >= 0) {
        return fd;
    }
    if (reason == ELOOP || (reason == EINVAL && found.st_mode != 0)) {
        snprintf(why, kLockWhySize, "it is %s",
                 kind_of(reason == ELOOP ? S_IFLNK : found.st_mode));
    } else if (reason == EPERM && found.st_mode != 0) {
        snprintf(why, kLockWhySize, "it belongs to user %lu", (unsigned long)found.st_uid);
    } else if (reason == EMLINK && found.st_mode != 0) {
        snprintf(why, kLockWhySize, "it has %lu names", (unsigned long)found.st_nlink);
    } else {
        snprintf(why, kLockWhySize, "%s", strerror(reason));
    }
    errno = reason;
    return -1;
}

/* Said once, until a lock is held again. */
static void report_unusable_lock(struct supervisor *log, const char *why)
{
    if (!log->lock_refused_reported) {
        log->lock_refused_reported = 1;
        fprintf(stderr,
                "wraplog: %s: the lock file %s%s cannot be used: %s; logging goes on without "
                "the lock, so a second wraplog on this log is not refused\n",
                log->opts->path, log->opts->path, kLockSuffix, why);
    }
}

int lock_at_start(struct supervisor *log, int *made)
{
    struct stat info;
    *made = fstatat(log->folder_fd, log->lock_entry, &info, AT_SYMLINK_NOFOLLOW) != 0;
    warn_if_folder_shared(log);
    char why[kLockWhySize];
    log->lock_fd = lock_take(log, why);
    if (log->lock_fd < 0 && errno == EWOULDBLOCK) {
        say_lock(log, "another wraplog is writing to this log (it holds ", ")");
        return 0;
    }
    if (log->lock_fd < 0) {
        report_unusable_lock(log, why);
    }
    return 1;
}

void lock_give_up(const struct supervisor *log, int made)
{
    if (log->lock_fd >= 0) {
        if (made) {
            unlinkat(log->folder_fd, log->lock_entry, 0); /* made for a log that never opened */
        }
        close(log->lock_fd);
    }
}

int keep_lock(struct supervisor *log)
{
    struct stat held;
    struct stat named;
    if (log->unlocked ||
        (log->lock_fd >= 0 && fstat(log->lock_fd, &held) == 0 &&
         fstatat(log->folder_fd, log->lock_entry, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(&held, &named))) {
        return 1;
    }
    char why[kLockWhySize];
    const int fd = lock_take(log, why);
    if (fd < 0) {
        const int reason = errno;
        if (reason == EWOULDBLOCK && !log->lock_taken_reported) {
            log->lock_taken_reported = 1;
            say_lock(log, "another wraplog has taken the log (it holds ", ")");
        }
        if (reason == EWOULDBLOCK || reason == ENOENT || reason == ENOTDIR) {
            errno = reason; /* a rival, or the folder gone: the log is lost as well */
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

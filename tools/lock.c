/* SPDX-License-Identifier: MIT */
/*
 * The lock file, PATH.lock, and the look at PATH's folder.  Both go
 * through the descriptor of the folder the command opened at start.
 *
 * One writer per PATH: an exclusive flock on PATH.lock, held while the
 * command runs; the kernel drops it when the process ends, however it
 * ends, so a restart never finds a stale lock.  The file is opened
 * without following a link and kept private (0600), so no other user can
 * take the lock and keep the command from starting, and a link planted at
 * its name cannot make this user create or hold a file elsewhere.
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
    kOthersMayWrite = S_IWGRP | S_IWOTH
};

static const char kNotRegular[] = "it is not a regular file";
static const char kNotOurs[] = "it belongs to another user";
static const char kIsLink[] = "it is a symbolic link";

/* Whether fd may serve as the lock; *why says what is wrong if not. */
static int fit_for_lock(int fd, const char **why)
{
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return 0;
    }
    if (!S_ISREG(info.st_mode)) {
        *why = kNotRegular;
        errno = EINVAL;
        return 0;
    }
    if (info.st_uid != geteuid()) {
        *why = kNotOurs;
        errno = EPERM;
        return 0;
    }
    if ((info.st_mode & kPermissionBits) != kLockMode) {
        fchmod(fd, kLockMode); /* a lock file of an older release was 0644 */
    }
    return 1;
}

int lock_take(int folder, const char *name, const char **why)
{
    *why = NULL;
    const int fd = openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        kLockMode);
    if (fd < 0) {
        if (errno == ELOOP) {
            *why = kIsLink;
        }
        return -1;
    }
    if (!fit_for_lock(fd, why) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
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
void warn_if_folder_shared(const char *path, int folder_fd)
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

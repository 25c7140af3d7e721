/* SPDX-License-Identifier: MIT */
/*
 * What a reopen of the log may write to.  Once the log has lost its file
 * (or SIGHUP or "rotate now" opens it again), whoever can change the
 * folder may have put anything at PATH: a file of their own kept under a
 * second name or held open for reading, a FIFO.  A reopen writes only a
 * regular file with one name that belongs to the writer or to the owner
 * of the file the log had before.
 *
 * The check is made on the file the handle took, not on what PATH names
 * a moment later: the library's open adds a descriptor, the lowest free
 * ones are taken first, and the one that appeared is the handle's.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "wraplog_tool.h"

/* Descriptors looked at above the lowest free one: the handle's folder and file land there. */
enum { kSnapshotWidth = 16 };

static int is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

void fd_snapshot_take(struct fd_snapshot *snapshot)
{
    snapshot->first = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    snapshot->open = 0;
    if (snapshot->first < 0) {
        return;
    }
    close(snapshot->first);
    for (int i = 1; i < kSnapshotWidth; ++i) {
        if (is_open(snapshot->first + i)) {
            snapshot->open |= 1u << i;
        }
    }
}

int fd_snapshot_new_file(const struct fd_snapshot *snapshot, struct stat *info)
{
    if (snapshot->first < 0) {
        return 0;
    }
    for (int i = 0; i < kSnapshotWidth; ++i) {
        const int fd = snapshot->first + i;
        if ((snapshot->open & (1u << i)) == 0 && fstat(fd, info) == 0 &&
            !S_ISDIR(info->st_mode)) {
            return 1;
        }
    }
    return 0;
}

int reopen_may_write(const struct stat *info, uid_t owner)
{
    if (!S_ISREG(info->st_mode)) {
        errno = EINVAL;
        return 0;
    }
    if (info->st_nlink != 1) {
        errno = EMLINK;
        return 0;
    }
    if (info->st_uid != geteuid() && info->st_uid != owner) {
        errno = EPERM;
        return 0;
    }
    return 1;
}

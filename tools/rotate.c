/* SPDX-License-Identifier: MIT */
/*
 * "Rotate now" (SIGALRM), and a PATH found full at open: the command's
 * own wrap.  The handle is closed, chain.c moves the run of files up,
 * PATH.1 takes PATH's place, and a new handle starts a fresh PATH, made
 * here with the mode and owner of the file it follows, with the timing
 * notice that the library's own wraps write.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "wraplog_tool.h"

enum {
    kMicrosPerSecond = 1000000,
    kNoticeSize = 80,
    kPermissionBits = 0777 /* a fresh PATH takes these from the file it follows */
};

static const char kNotice[] = "Time taken in wrapping trace files %lu micro secs\n";

/* A fresh, empty PATH with the mode and owner of the file it follows. */
static void make_fresh_path(const struct supervisor *log, const struct stat *old)
{
    const int fd = openat(log->folder_fd, log->name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                        old->st_mode & kPermissionBits);
    if (fd < 0) {
        return; /* opening the handle says what is wrong */
    }
    fchmod(fd, old->st_mode & kPermissionBits); /* the umask may have cut the mode */
    if (fchown(fd, old->st_uid, old->st_gid) != 0) {
        /* only the owner's own files when not root: the mode still holds */
    }
    close(fd);
}

static unsigned long micros_since(const struct timeval *start)
{
    struct timeval end;
    gettimeofday(&end, NULL);
    return (unsigned long)((long long)(end.tv_sec - start->tv_sec) * kMicrosPerSecond +
                           (end.tv_usec - start->tv_usec));
}

/*
 * PATH becomes PATH.1 and the kept files move up, as a wrap does, and a
 * new handle starts a fresh PATH with the timing notice.  Nothing happens
 * to a PATH that holds no line yet.
 */
void wrap_now(struct supervisor *log)
{
    struct stat info;
    if (log->log == NULL || log->unlocked || (!log->held_text && log->file_lines == 0) ||
        file_stat(log, &info) != 0) {
        return; /* no line in PATH yet: nothing to move */
    }
    struct timeval start;
    gettimeofday(&start, NULL);
    drop_log(log);
    const int moved = rotate_files(log->folder_fd, log->name, log->opts->max_files);
    if (!moved) {
        fprintf(stderr, "wraplog: %s: cannot start a fresh log: %s; writing goes on\n",
                log->opts->path, strerror(errno));
    } else {
        make_fresh_path(log, &info);
    }
    if (!open_handle(log)) {
        lose_log(log, errno);
        return;
    }
    if (!moved) {
        return;
    }
    char notice[kNoticeSize];
    const int length = snprintf(notice, sizeof notice, kNotice, micros_since(&start));
    if (log->file_size == 0 && length > 0 && length < (int)sizeof notice) {
        put(log, notice, (size_t)length, 0);
    }
}

/*
 * A PATH found full when the handle opens it (an earlier run was stopped
 * between its last record and the wrap that record set off) becomes
 * PATH.1 before anything more is added, so it stays within the bound.
 */
void rotate_if_full(struct supervisor *log)
{
    if (log->log != NULL && !log->unlocked && log->file_size >= log->opts->max_size) {
        wrap_now(log);
    }
}

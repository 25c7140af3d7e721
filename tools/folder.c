/* SPDX-License-Identifier: MIT */
/*
 * PATH's folder, held open from the start.  The folder's descriptor is
 * the working directory, and every name is taken in it, so a folder
 * renamed and replaced by a link does not lead the log elsewhere; it is
 * opened again by its name once it has been removed, or on SIGHUP when
 * the name leads to a new folder.  The lock kept in it is lock.c's.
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

/* SPDX-License-Identifier: MIT */
/*
 * Events, not looks: inotify on PATH's folder (PATH or the lock removed,
 * moved or made again, the folder itself removed or moved) and on the
 * file the handle writes (its link count, its removal or move).  PATH is
 * looked at when one comes, so the command makes no system call while
 * idle.  Where inotify cannot be had, the look once a second stays, said
 * once on standard error.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "wraplog_tool.h"

enum {
    kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR,
    kFileEvents = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW,
    kEventBufferSize = 4096
};

/* The working directory, the log's folder, watched (again, after it changed). */
int watch_folder(struct supervisor *log)
{
    if (log->watch_fd >= 0) {
        log->folder_watch = inotify_add_watch(log->watch_fd, ".", kFolderEvents);
    }
    return log->watch_fd >= 0 && log->folder_watch >= 0;
}

void watch_start(struct supervisor *log)
{
    log->watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_folder(log)) {
        watch_log_file(log);
        return;
    }
    fprintf(stderr, "wraplog: %s: no inotify (%s); PATH is looked at once a second\n",
            log->opts->path, strerror(errno));
    if (log->watch_fd >= 0) {
        close(log->watch_fd);
        log->watch_fd = -1;
    }
}

void watch_log_file(struct supervisor *log)
{
    if (log->watch_fd < 0 || log->unlocked) {
        return;
    }
    const int watch = inotify_add_watch(log->watch_fd, log->name, kFileEvents);
    if (log->file_watch >= 0 && watch != log->file_watch && log->file_watch != log->folder_watch) {
        inotify_rm_watch(log->watch_fd, log->file_watch);
    }
    log->file_watch = watch;
}

void watch_take(struct supervisor *log)
{
    char events[kEventBufferSize];
    while (log->watch_fd >= 0 && read(log->watch_fd, events, sizeof events) > 0) {
        log->look_due = 1;
    }
}

void watch_end(struct supervisor *log)
{
    if (log->watch_fd >= 0) {
        inotify_rm_watch(log->watch_fd, log->folder_watch);
        if (log->file_watch >= 0 && log->file_watch != log->folder_watch) {
            inotify_rm_watch(log->watch_fd, log->file_watch);
        }
    }
}

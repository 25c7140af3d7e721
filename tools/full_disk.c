/* SPDX-License-Identifier: MIT */
/*
 * A full disk that the log's own numbered files fill.  No wrap can free
 * space while nothing is written, so with --min-files MIN (and under
 * --block, where waiting would wait for ever, MIN 1 unless given) a write
 * that fails for lack of space removes the oldest numbered file while
 * more than MIN are kept, and is tried again at once.  The newest lines
 * get the space, as under svlogd and multilog.  For MAX_FILES 4 and MIN 2:
 *
 *     PATH.1 PATH.2 PATH.3 PATH.4   a write fails: no space
 *     PATH.1 PATH.2 PATH.3          PATH.4 removed, the write tried again
 *     PATH.1 PATH.2                 still no space: PATH.3 removed, again
 *                                   still none: counted lost, or --block waits
 *
 * The oldest is the top of the unbroken run PATH.1 .. PATH.k; files past
 * a gap in the numbers are not this log's run and are left alone.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wraplog_tool.h"

enum { kBlockMinFiles = 1 };

/* The number of the unbroken run PATH.1 .. PATH.k of regular files. */
static int numbered_run(int folder, const char *path, int max_files)
{
    char name[kNumberedNameSize];
    const int most = max_files > 1 ? max_files : 1;
    int k = 0;
    for (; k < most; ++k) {
        struct stat info;
        snprintf(name, sizeof name, "%s.%d", path, k + 1);
        if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            break;
        }
    }
    return k;
}

void room_start(struct room *room, int folder, const char *name)
{
    room->folder = folder;
    room->name = name;
    room->newest_removed = 0;
    room->oldest_removed = 0;
}

int room_make(struct room *room, const struct options *opts, int reason)
{
    /* --min-files, else 1 under --block; -1 keeps all */
    const int min_files = opts->min_files >= 0 ? opts->min_files : opts->block ? kBlockMinFiles : -1;
    if ((reason != ENOSPC && reason != EDQUOT) || min_files < 0) {
        return 0;
    }
    const int top = numbered_run(room->folder, room->name, opts->max_files);
    if (top <= min_files) {
        return 0;
    }
    char name[kNumberedNameSize];
    snprintf(name, sizeof name, "%s.%d", room->name, top);
    if (unlinkat(room->folder, name, 0) != 0) {
        fprintf(stderr, "wraplog: %s: the disk is full, and %s.%d would not go: %s\n",
                opts->path, opts->path, top, strerror(errno));
        return 0;
    }
    if (room->oldest_removed == 0) {
        room->oldest_removed = top;
    }
    room->newest_removed = top;
    return 1;
}

void room_report(const struct room *room, const char *path)
{
    if (room->oldest_removed == 0) {
        return;
    }
    if (room->oldest_removed == room->newest_removed) {
        fprintf(stderr, "wraplog: %s: the disk was full: removed %s.%d, the oldest numbered "
                        "file, to make room for new lines\n",
                path, path, room->oldest_removed);
    } else {
        fprintf(stderr, "wraplog: %s: the disk was full: removed %s.%d down to %s.%d, the "
                        "oldest numbered files, to make room for new lines\n",
                path, path, room->oldest_removed, path, room->newest_removed);
    }
}

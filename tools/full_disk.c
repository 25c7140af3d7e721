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
 * The oldest is the top of the unbroken run PATH.1 .. PATH.k (the core's
 * rule); files past a gap in the numbers are not this log's run.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "wraplog_core.h"
#include "wraplog_tool.h"

enum { kBlockMinFiles = 1 };

int room_make(struct room *room, const struct supervisor *log)
{
    const struct options *opts = log->opts;
    const int keep = opts->min_files >= 0 ? opts->min_files : opts->block ? kBlockMinFiles : -1;
    if ((log->gap_reason != ENOSPC && log->gap_reason != EDQUOT) || keep < 0 ||
        log->log == NULL || log->unlocked) {
        return 0;
    }
    const int top = wraplog_core_remove_oldest(log->log, keep);
    if (top < 0) {
        fprintf(stderr, "wraplog: %s: the disk is full, and its oldest numbered file would "
                        "not go: %s\n", opts->path, strerror(errno));
    }
    if (top <= 0) {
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

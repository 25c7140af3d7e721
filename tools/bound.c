/* SPDX-License-Identifier: MIT */
/*
 * The bound on the handle's count, and the wraps it tells of.  The
 * library keeps the log bounded and in order however often a handle is
 * opened on it: a new handle counts on from the size of PATH and the
 * numbered files already there.  Where a record went (all of it, part of
 * it, or into a fresh PATH after a wrap) the size of the file we hold
 * says, but the size is looked at only once a wrap is possible: the
 * command keeps a bound that the handle's count never passes (the size
 * at open, every record handed over, the longest notice after a wrap),
 * and below MAX_SIZE no wrap can have come.
 */
#include <errno.h>
#include <stddef.h>

#include "wraplog_tool.h"

enum {
    /* "Time taken in wrapping trace files N micro secs\n": N has 1 to 10 digits. */
    kNoticeLongest = 57
};

/*
 * Raises the bound by a record of length bytes about to be handed over;
 * whether the handle may wrap on it, so that the size must be looked at.
 */
int bound_raise(struct supervisor *log, size_t length)
{
    const int wrap_possible = log->count_bound + (long long)length >= log->opts->max_size;
    log->count_bound += (long long)length;
    return wrap_possible;
}

/*
 * The handle wrapped: it writes a fresh PATH now, and the file we held is
 * a numbered file.  A fresh PATH that is not a regular file is not
 * written: the log is lost.
 */
void follow_wrap(struct supervisor *log)
{
    if (!watch_file(log)) {
        lose_log(log, errno);
        return;
    }
    start_file(log, current_size(log));
    log->held_text = 0;
    log->count_bound = log->file_size + kNoticeLongest; /* the notice may be unflushed */
}

/* How much the file we hold grew since the last look (less than 0: it shrank). */
long long growth(struct supervisor *log)
{
    const long long size = current_size(log);
    const long long grown = size - log->file_size;
    log->file_size = size;
    return grown;
}

/* SPDX-License-Identifier: MIT */
/*
 * "Rotate now" (SIGALRM), and a PATH found full at open: the library's
 * own wrap, asked for through the core's interface, with its renames,
 * its syncs and its timing notice, under the handle's lock.  One that
 * cannot finish leaves PATH as it was, and writing goes on; afterwards
 * the command follows the file the handle writes.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "wraplog_core.h"
#include "wraplog_tool.h"

/*
 * PATH becomes PATH.1 and the kept files move up, as a full PATH's wrap
 * does it.  Nothing happens to a PATH that holds no line yet.
 */
void wrap_now(struct supervisor *log)
{
    if (log->log == NULL || log->unlocked || (!log->held_text && log->file_lines == 0)) {
        return; /* no line in PATH yet: nothing to move */
    }
    const enum wraplog_core_wrap_result result = wraplog_core_wrap(log->log);
    if (result == WRAPLOG_CORE_WRAPPED) {
        follow_wrap(log);
    } else if (result == WRAPLOG_CORE_WRAP_FAILED) {
        /* A wrap on demand that fails leaves PATH as it was. */
        fprintf(stderr, "wraplog: %s: cannot start a fresh log: %s; writing goes on\n",
                log->opts->path, strerror(errno));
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

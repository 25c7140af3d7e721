/* SPDX-License-Identifier: MIT */
/*
 * --sync-every SECONDS: a data sync of the file the handle writes, at
 * most that often and only after a write, so an idle log costs the disk
 * nothing; and a last one at the end.  It goes through our own
 * descriptor on the file.
 */
#include <time.h>
#include <unistd.h>

#include "wraplog_tool.h"

enum { kMillisPerSecond = 1000 };

static long long sync_interval_ms(const struct supervisor *log)
{
    return (long long)log->opts->sync_every * kMillisPerSecond;
}

void sync_if_due(struct supervisor *log)
{
    if (log->opts->sync_every <= 0 || !log->unsynced || log->file_fd < 0) {
        return;
    }
    const struct timespec now = monotonic_now();
    if (elapsed_ms(&log->last_sync, &now) >= sync_interval_ms(log)) {
        fdatasync(log->file_fd); /* a failed sync loses nothing that is not already at risk */
        log->last_sync = now;
        log->unsynced = 0;
    }
}

/* Milliseconds until the sync that waits is due; -1 when none waits. */
long long sync_left_ms(const struct supervisor *log, const struct timespec *now)
{
    if (log->opts->sync_every <= 0 || !log->unsynced) {
        return -1;
    }
    const long long left = sync_interval_ms(log) - elapsed_ms(&log->last_sync, now);
    return left > 0 ? left : 0;
}

/* After the handle's close: what it wrote out reaches the disk too. */
void sync_at_end(const struct supervisor *log)
{
    if (log->opts->sync_every > 0 && log->file_fd >= 0) {
        fdatasync(log->file_fd);
    }
}

/* SPDX-License-Identifier: MIT */
/*
 * The loss accounting.  Lines that could not be written open a gap: its
 * lines are counted, with the time it began and the reason, and once
 * writing works again the log gets one line saying how many were lost
 * and since when.  The lines that the loss lines in the file count are
 * kept too, so that a wrap that fails and empties the file puts them back
 * into the gap.  The sums feed the summary at the end.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "wraplog_tool.h"

const char *reason_text(int reason)
{
    switch (reason) {
    case 0: return "the log had no file";
    case EWOULDBLOCK: return "another wraplog holds the log";
    default: return strerror(reason);
    }
}

void open_gap(struct supervisor *log, int reason)
{
    if (!log->gap) {
        log->gap = 1;
        log->gap_lines = 0;
        log->gap_since = time_now();
        log->gap_reason = reason;
    }
}

void lose_lines(struct supervisor *log, unsigned long long count)
{
    log->failed += count;
    log->gap_lines += count;
}

void note_failure(struct supervisor *log, int reason)
{
    if (!log->failure_reported) {
        log->failure_reported = 1;
        fprintf(stderr, "wraplog: %s: a line was not written: %s; %s\n", log->opts->path,
                reason_text(reason),
                log->opts->block ? "input waits until a write works" : "logging goes on");
    }
    open_gap(log, reason);
}

/*
 * "wraplog: 5 lines lost since 2026-12-23T07:36:28.123456Z: File too large\n",
 * after a line end of its own when the file ends inside a line.
 */
int format_loss_line(const struct supervisor *log, char *line, size_t size)
{
    char stamp[kStampSize] = "";
    if (log->opts->timestamps) {
        format_stamp(stamp);
    }
    char since[kTimeSize];
    format_time(&log->gap_since, since);
    return snprintf(line, size, "%s%swraplog: %llu line%s lost since %s: %s\n",
                    log->torn ? "\n" : "", stamp, log->gap_lines,
                    log->gap_lines == 1 ? "" : "s", since, reason_text(log->gap_reason));
}

void gap_closed(struct supervisor *log)
{
    if (log->file_lost == 0) {
        log->file_lost_since = log->gap_since;
        log->file_lost_reason = log->gap_reason;
    }
    log->file_lost += log->gap_lines;
    log->gap = 0;
    log->failure_reported = 0; /* the next failure is a new episode */
}

/*
 * A failed wrap emptied the file, and with it the loss lines this handle
 * had put there: their lines go into the open gap again, so the loss
 * lines that stay still count every line that is missing.
 */
void carry_wiped_losses(struct supervisor *log)
{
    if (log->file_lost == 0) {
        return;
    }
    log->gap_lines += log->file_lost;
    log->gap_since = log->file_lost_since;
    log->gap_reason = log->file_lost_reason;
}

/*
 * Counts the lines of a record of which reached bytes are in the file.
 * Each line the rest touches is lost, once: the unfinished line it
 * continues was counted when its first piece failed.
 */
void count_lines(struct supervisor *log, const char *bytes, size_t length,
                 unsigned line_ends, size_t reached)
{
    log->lines += line_ends;
    if (reached == length) {
        if (line_ends > 0) {
            log->damaged = 0;
        }
        return;
    }
    const unsigned kept = count_line_ends(bytes, reached);
    const int ends_open = bytes[length - 1] != '\n';
    const int continued_lost = log->damaged && kept == 0;
    lose_lines(log, (unsigned long long)(line_ends - kept) + (ends_open ? 1u : 0u) -
                        (continued_lost ? 1u : 0u));
    log->damaged = ends_open;
}

/* SPDX-License-Identifier: MIT */
/*
 * The log as the read loop sees it: opened with its lock, each record
 * written (again under --block), a hang-up, "rotate now", a tick while
 * the input is idle, the --sync-every syncs, and the close with the
 * summary.  What a reopen brings (a full PATH moved on, the loss line) is
 * done here, since it writes.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wraplog_core.h"
#include "wraplog_tool.h"

enum {
    kRetryIntervalMs = 1000, /* --block: a failed write is tried again this often */
    kLogNotOpen = -1,        /* close result when the log was lost at the end */
    kWatchPauseMs = 50       /* a pause of the input this long starts the watch */
};

/*
 * "Rotate now": the library's own wrap, with its renames, syncs and
 * timing notice.  A PATH that holds no line yet is not moved; a wrap
 * that cannot finish leaves PATH as it was, and writing goes on.
 */
void supervisor_rotate(struct supervisor *log)
{
    if (log->log == NULL || log->unlocked || (!log->held_text && log->file_lines == 0)) {
        return;
    }
    const enum wraplog_core_wrap_result result = wraplog_core_wrap(log->log);
    if (result == WRAPLOG_CORE_WRAPPED) {
        follow_wrap(log);
    } else if (result == WRAPLOG_CORE_WRAP_FAILED) {
        fprintf(stderr, "wraplog: %s: cannot start a fresh log: %s; writing goes on\n",
                log->opts->path, strerror(errno));
    }
}

/*
 * After a reopen: a PATH found full (an earlier run stopped between its
 * last record and the wrap it set off) moves on before anything more is
 * added, and after a gap its loss line goes first.
 */
static void finish_reopen(struct supervisor *log)
{
    if (log->log != NULL && log->file_size >= log->opts->max_size) {
        supervisor_rotate(log);
    }
    if (log->gap) {
        char since[kTimeSize];
        format_time(&log->gap_since, since);
        fprintf(stderr, "wraplog: %s: the log is open again; %llu line%s lost since %s\n",
                log->opts->path, log->gap_lines, log->gap_lines == 1 ? "" : "s", since);
        close_gap(log);
    }
}

static int try_reopen(struct supervisor *log)
{
    if (!reopen(log)) {
        return 0;
    }
    finish_reopen(log);
    return 1;
}

static void look_now(struct supervisor *log)
{
    const struct timespec now = monotonic_now();
    if (log->log != NULL && look(log, &now)) {
        finish_reopen(log);
    }
}

/* The look when due (and asked), then a lost log tried again once a second has passed. */
static void look_and_retry(struct supervisor *log, int may_look)
{
    if (log->log != NULL && may_look && look_if_due(log)) {
        finish_reopen(log);
    }
    const struct timespec now = monotonic_now();
    if (log->log == NULL && elapsed_ms(&log->last_attempt, &now) >= kLookIntervalMs) {
        try_reopen(log);
    }
}

/* --sync-every: a data sync of the file written, at most that often and only after a write. */
static long long sync_left_ms(const struct supervisor *log, const struct timespec *now)
{
    if (log->opts->sync_every <= 0 || !log->unsynced) {
        return -1;
    }
    const long long left = (long long)log->opts->sync_every * kMillisPerSecond -
                           elapsed_ms(&log->last_sync, now);
    return left > 0 ? left : 0;
}

static void sync_log(struct supervisor *log)
{
    const int fd = log->log != NULL ? wraplog_core_descriptor(log->log) : -1;
    if (fd >= 0) {
        fdatasync(fd); /* a failed sync loses nothing that is not already at risk */
    }
    log->last_sync = monotonic_now();
    log->unsynced = 0;
}

static void report_open_failure(const struct supervisor *log, int reason)
{
    const char *path = log->opts->path;
    struct stat info;
    if (reason == ELOOP || (fstatat(log->folder_fd, log->name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISLNK(info.st_mode) && !log->unlocked)) {
        fprintf(stderr, "wraplog: cannot open log '%s': it is a symbolic link; give the "
                        "name of the file itself\n", path);
    } else if (reason == kOwnInput) {
        fprintf(stderr, "wraplog: cannot open log '%s': it leads to what wraplog reads (its "
                        "standard input), which would take its own lines back\n", path);
    } else {
        fprintf(stderr, "wraplog: cannot open log '%s'%s%s\n", path,
                reason != 0 ? ": " : "", reason != 0 ? strerror(reason) : "");
    }
}

int supervisor_open(struct supervisor *log, const struct options *opts)
{
    memset(log, 0, sizeof *log);
    log->opts = opts;
    log->lock_fd = log->start_fd = log->watch_fd = log->folder_watch = log->file_watch = -1;
    if (!open_folder(log)) {
        return 0;
    }
    log->path_was_link = read_link(log, log->link_target);
    log->unlocked = is_special(log);
    /* A device is opened by its whole name: /dev/stdout is the process's own descriptor. */
    log->handle_name = log->unlocked && opts->path[0] == '/' ? opts->path : log->name;
    int lock_made = 0;
    if (!log->unlocked && !lock_at_start(log, &lock_made)) {
        return 0;
    }
    if (!open_handle(log)) {
        report_open_failure(log, errno);
        lock_give_up(log, lock_made);
        return 0;
    }
    log->watch_waits = 1; /* the watch starts at the first pause of the input */
    log->last_look = log->last_attempt = log->last_sync = monotonic_now();
    finish_reopen(log);
    return 1;
}

/*
 * --block: about a second's pause, cut short by a stop signal; then a
 * look, or a lost log opened again.  The bytes of the record already
 * written: 0 when the file they went to is no longer the one written, as
 * the record then goes whole into the new one, after its loss line.
 */
static size_t pause_before_retry(struct supervisor *log, size_t reached)
{
    const struct stat before = log->had;
    const int known = log->log != NULL && !log->unlocked;
    struct pollfd wake = {signals_wake_fd(), POLLIN, 0};
    poll(&wake, wake.fd >= 0 ? 1 : 0, kRetryIntervalMs);
    if (log->log == NULL) {
        try_reopen(log);
    } else {
        look_now(log);
    }
    return known && log->log != NULL && same_file(&before, &log->had) ? reached : 0;
}

/*
 * One try at the record from reached bytes on; the bytes of it in the
 * file now.  The loss line never goes between two parts of a record: a
 * retry writes the rest (or, in a file opened again, all of it) first,
 * and the loss line after it.
 */
static size_t write_rest(struct supervisor *log, const char *bytes, size_t length,
                         unsigned line_ends, size_t reached, int first_try)
{
    if (log->log != NULL && first_try) {
        close_gap(log); /* a failed loss line still lets the record go on */
    }
    if (log->log != NULL) {
        const unsigned ends =
            reached == 0 ? line_ends : count_line_ends(bytes + reached, length - reached);
        reached += put(log, bytes + reached, length - reached, ends);
    }
    return reached;
}

void supervisor_write(struct supervisor *log, const char *bytes, size_t length,
                      unsigned line_ends)
{
    /* The first try after a removal comes with the next read at once; a
       removal this write's look finds waits for the one after, so what
       the look sees is counted first. */
    if (log->log == NULL && log->reopen_at_input) {
        log->reopen_at_input = 0;
        try_reopen(log);
    }
    look_and_retry(log, 1);
    size_t reached = 0;
    struct room room = {0, 0};
    for (int tries = 0;; ++tries) {
        reached = write_rest(log, bytes, length, line_ends, reached, tries == 0);
        if (reached == length || signals_stop_requested()) {
            break;
        }
        if (log->gap && room_make(&room, log)) {
            continue; /* a full disk gave up an old file: try again at once */
        }
        if (!log->opts->block) {
            break;
        }
        reached = pause_before_retry(log, reached);
    }
    room_report(&room, log->opts->path);
    count_lines(log, bytes, length, line_ends, reached);
    if (reached == length && log->log != NULL && !log->torn) {
        close_gap(log); /* the loss line of a retry, after the whole record */
    }
}

/* A new folder at the folder's name takes the log and its lock; a log in place is kept. */
void supervisor_hangup(struct supervisor *log)
{
    if (!log->unlocked && find_folder_by_name(log)) {
        watch_folder(log);
        drop_log(log);
        if (reopen(log)) {
            fprintf(stderr, "wraplog: %s: its folder was made again; the log and its lock "
                            "go on there\n", log->opts->path);
            finish_reopen(log);
        } else {
            lose_log(log, errno);
        }
        return;
    }
    if (follow_rotation(log)) {
        finish_reopen(log);
        return;
    }
    look_now(log);
    if (log->log == NULL) {
        try_reopen(log);
    }
}

int supervisor_wait_fd(struct supervisor *log)
{
    note_file_named(log);
    return log->watch_fd;
}

void supervisor_events(struct supervisor *log)
{
    watch_take(log);
}

int supervisor_timeout_ms(const struct supervisor *log)
{
    const struct timespec now = monotonic_now();
    if (log->log == NULL) {
        const long long left = kLookIntervalMs - elapsed_ms(&log->last_attempt, &now);
        return left > 0 ? (int)left : 0;
    }
    /* The look also comes while no input does: a removed lock file is made again. */
    long long left = -1;
    if (!log->unlocked && (log->watch_fd < 0 || log->move_seen)) {
        const struct timespec *since = log->move_seen ? &log->move_since : &log->last_look;
        left = kLookIntervalMs - elapsed_ms(since, &now);
        left = left > 0 ? left : 0;
    }
    const long long sync_left = sync_left_ms(log, &now);
    if (sync_left >= 0 && (left < 0 || sync_left < left)) {
        left = sync_left;
    }
    if (log->watch_waits && (left < 0 || left > kWatchPauseMs)) {
        left = kWatchPauseMs;
    }
    return (int)left;
}

void supervisor_pause(struct supervisor *log)
{
    if (log->watch_waits) {
        log->watch_waits = 0;
        watch_start(log);
        log->look_due = 1; /* what happened before the watch is looked for now */
    }
}

void supervisor_tick(struct supervisor *log)
{
    if (log->watch_waits) {
        log->look_due = 1; /* no watch yet: a look before each read */
    }
    look_and_retry(log, !log->unlocked);
    const struct timespec now = monotonic_now();
    if (sync_left_ms(log, &now) == 0) {
        sync_log(log);
    }
}

static const char *close_failure(int result)
{
    switch (result) {
    case kLogNotOpen: return "the log was not open at the end";
    case WRAPLOG_CLOSE_NO_STREAM: return "closing the log failed: a wrap had lost the file";
    case WRAPLOG_CLOSE_MUTEX_FAILED: return "closing the log failed: its mutex would not go";
    case WRAPLOG_CLOSE_STREAM_FAILED: return "closing the log failed: the last write-out failed";
    default: return "closing the log failed";
    }
}

int supervisor_close(struct supervisor *log, int input_failed)
{
    /* A removal not yet looked at, then a last try, so the log shows the
       gap if it can be written at all. */
    watch_take(log);
    note_file_named(log);
    if (log->log != NULL && look_if_due(log)) {
        finish_reopen(log);
    }
    if (log->log == NULL) {
        try_reopen(log);
    } else {
        close_gap(log);
    }
    watch_end(log);
    int close_result = kLogNotOpen;
    if (log->log != NULL) {
        /* what the close writes out reaches the disk too */
        const int written = log->opts->sync_every > 0 ? dup(wraplog_core_descriptor(log->log)) : -1;
        close_result = file_log_close(log->log);
        log->log = NULL;
        if (written >= 0) {
            fdatasync(written);
            close(written);
        }
    }
    const int fds[] = {log->lock_fd, log->folder_fd, log->start_fd, log->watch_fd};
    for (size_t i = 0; i < sizeof fds / sizeof fds[0]; ++i) {
        if (fds[i] >= 0) {
            close(fds[i]);
        }
    }
    if (log->failed == 0 && !input_failed && close_result == WRAPLOG_CLOSE_OK) {
        return kExitOk;
    }
    fprintf(stderr, "wraplog: %s:", log->opts->path);
    const char *separator = " ";
    if (log->failed > 0) {
        fprintf(stderr, "%s%llu of %llu line%s not written", separator, log->failed,
                log->lines, log->lines == 1 ? "" : "s");
        separator = "; ";
    }
    if (input_failed) {
        fprintf(stderr, "%sreading standard input failed", separator);
        separator = "; ";
    }
    if (close_result != WRAPLOG_CLOSE_OK) {
        fprintf(stderr, "%s%s", separator, close_failure(close_result));
    }
    fputc('\n', stderr);
    return kExitFailed;
}

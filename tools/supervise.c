/* SPDX-License-Identifier: MIT */
/*
 * The log's life: its lock, the writes and their failures, the loss of
 * its file and the recovery, the summary at the end, and the signals.
 *
 * One writer per PATH: an exclusive flock on PATH.lock, held while the
 * command runs; the kernel drops it when the process ends, however it
 * ends, so a restart never finds a stale lock.  Wraps never touch it;
 * a lock file removed is made and locked again at the next look.
 *
 * The log has lost its file when PATH is gone (removed, moved away, its
 * folder removed) or a wrap could not make it again.  Before a record,
 * at most once a second (a read of the monotonic clock decides), PATH is
 * looked at.  A lost log is opened again at once and then about once a
 * second; lines read meanwhile are counted, and once writing works again
 * the log gets one line saying how many were lost and since when.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wraplog_tool.h"

const char kLockSuffix[] = ".lock";

enum {
    kLookIntervalMs = 1000, /* PATH is looked at, and a lost log tried, this often */
    kMillisPerSecond = 1000,
    kNanosPerMilli = 1000000,
    kLockMode = 0644,
    kLossLineSize = kStampLength + 160,
    kLogNotOpen = -1 /* close result when the log was lost at the end */
};

static const char kNoFile[] = "the log had no file";
static const char kRival[] = "another wraplog holds the log";

/* ---- Times --------------------------------------------------------------- */

static struct timespec monotonic_now(void)
{
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

static long long elapsed_ms(const struct timespec *since, const struct timespec *now)
{
    return (long long)(now->tv_sec - since->tv_sec) * kMillisPerSecond +
           (now->tv_nsec - since->tv_nsec) / kNanosPerMilli;
}

/* What stopped the writes: errno's text, or one of the command's own. */
static const char *reason_text(int reason)
{
    switch (reason) {
    case 0: return kNoFile;
    case EWOULDBLOCK: return kRival;
    default: return strerror(reason);
    }
}

/* ---- The lock ------------------------------------------------------------ */

/* Opens and locks the lock file; -1 with errno set when either fails. */
static int take_lock(const char *name)
{
    const int fd = open(name, O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC, kLockMode);
    if (fd < 0) {
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
        close(fd);
        errno = reason;
        return -1;
    }
    return fd;
}

/*
 * A log on a device or FIFO never wraps, so writers cannot disturb each
 * other's numbered files and need no lock; a lock file beside such a
 * PATH would litter a folder like /dev.
 */
static int is_special(const char *path)
{
    struct stat info;
    return stat(path, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

static int same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/*
 * If the lock file is no longer the one held (it was removed, or its
 * folder was removed and made again), a fresh one is made and locked, so
 * a wraplog started later is still refused.  False, with errno set, when
 * that fails; EWOULDBLOCK when a rival wraplog holds the fresh one.
 */
static int keep_lock(struct supervisor *log)
{
    struct stat held;
    struct stat named;
    if (log->unlocked) {
        return 1;
    }
    if (fstat(log->lock_fd, &held) == 0 && stat(log->lock_name, &named) == 0 &&
        same_file(&held, &named)) {
        return 1;
    }
    const int fd = take_lock(log->lock_name);
    if (fd < 0) {
        const int reason = errno;
        if (reason == EWOULDBLOCK && !log->lock_taken_reported) {
            log->lock_taken_reported = 1;
            fprintf(stderr, "wraplog: %s: another wraplog has taken the log (it holds %s)\n",
                    log->opts->path, log->lock_name);
        }
        errno = reason;
        return 0;
    }
    close(log->lock_fd);
    log->lock_fd = fd;
    return 1;
}

/* ---- Gaps: lines that could not be written ------------------------------- */

static void open_gap(struct supervisor *log, int reason)
{
    if (!log->gap) {
        log->gap = 1;
        log->gap_lines = 0;
        log->gap_since = time_now();
        log->gap_reason = reason;
    }
}

/* "wraplog: 5 lines lost since 2026-12-23T07:36:28.123456Z: File too large\n" */
static int format_loss_line(const struct supervisor *log, char *line, size_t size)
{
    char stamp[kStampSize] = "";
    if (log->opts->timestamps) {
        const struct timespec now = time_now();
        format_time(&now, stamp);
        stamp[kTimeLength] = ' ';
        stamp[kStampLength] = '\0';
    }
    char since[kTimeSize];
    format_time(&log->gap_since, since);
    return snprintf(line, size, "%swraplog: %llu line%s lost since %s: %s\n", stamp,
                    log->gap_lines, log->gap_lines == 1 ? "" : "s", since,
                    reason_text(log->gap_reason));
}

static void lose_log(struct supervisor *log, int reason);

/* Writes one record; a failure opens a gap, or loses a log with no file. */
static int put(struct supervisor *log, const char *bytes, size_t length)
{
    errno = 0;
    const int written = rlog_file_write(log->log, "%.*s", (int)length, bytes);
    if (written == (int)length) {
        return 1;
    }
    const int reason = errno;
    if (!log->failure_reported) {
        log->failure_reported = 1;
        fprintf(stderr, "wraplog: %s: a line was not written: %s; logging goes on\n",
                log->opts->path, reason_text(reason));
    }
    open_gap(log, reason);
    if (reason == 0) {
        lose_log(log, reason); /* the library failed without a call: no stream */
    }
    return 0;
}

/* Writes the loss line of an open gap; true when there is no gap left. */
static int close_gap(struct supervisor *log)
{
    if (!log->gap) {
        return 1;
    }
    char line[kLossLineSize];
    const int length = format_loss_line(log, line, sizeof line);
    if (length <= 0 || length >= (int)sizeof line || !put(log, line, (size_t)length)) {
        return 0;
    }
    log->gap = 0;
    return 1;
}

/*
 * Counts the lines of a record.  One that failed loses each line it
 * touches; the unfinished line it continues was counted when its first
 * piece failed.
 */
static void count_lines(struct supervisor *log, int written, unsigned line_ends,
                        int ends_open)
{
    log->lines += line_ends;
    if (written) {
        if (line_ends > 0) {
            log->damaged = 0;
        }
        return;
    }
    const unsigned long long touched =
        (unsigned long long)line_ends + (ends_open ? 1u : 0u) - (log->damaged ? 1u : 0u);
    log->failed += touched;
    log->gap_lines += touched;
    log->damaged = ends_open;
}

/* ---- Losing the log and opening it again --------------------------------- */

static void drop_log(struct supervisor *log)
{
    if (log->log != NULL) {
        file_log_close(log->log); /* a lost stream's close result says nothing new */
        log->log = NULL;
    }
}

static void lose_log(struct supervisor *log, int reason)
{
    open_gap(log, reason);
    drop_log(log);
    fprintf(stderr, "wraplog: %s: the log lost its file: %s; lines are counted until "
                    "it opens again\n",
            log->opts->path, reason_text(reason));
}

/*
 * Opens the log; after a gap, its loss line goes first.  False, with
 * errno set, when the lock or the log would not open.
 */
static int try_reopen(struct supervisor *log)
{
    log->last_attempt = monotonic_now();
    const struct options *opts = log->opts;
    if (keep_lock(log)) {
        errno = 0;
        log->log = file_log_init(opts->path, opts->max_files, opts->max_size);
    }
    if (log->log == NULL) {
        return 0;
    }
    log->last_look = log->last_attempt;
    if (log->gap) {
        char since[kTimeSize];
        format_time(&log->gap_since, since);
        fprintf(stderr, "wraplog: %s: the log is open again; %llu line%s lost since %s\n",
                opts->path, log->gap_lines, log->gap_lines == 1 ? "" : "s", since);
        close_gap(log);
    }
    return 1;
}

static void reopen_if_due(struct supervisor *log)
{
    const struct timespec now = monotonic_now();
    if (elapsed_ms(&log->last_attempt, &now) >= kLookIntervalMs) {
        try_reopen(log);
    }
}

/* Are PATH and the lock still there?  If not, the log is lost. */
static void look(struct supervisor *log, const struct timespec *now)
{
    log->last_look = *now;
    struct stat info;
    if (stat(log->opts->path, &info) != 0) {
        lose_log(log, errno);
    } else if (!keep_lock(log) && errno == EWOULDBLOCK) {
        lose_log(log, EWOULDBLOCK); /* the rival writes it now */
    }
}

/* The look, at most once a second: a read of the clock decides. */
static void look_if_due(struct supervisor *log)
{
    const struct timespec now = monotonic_now();
    if (elapsed_ms(&log->last_look, &now) >= kLookIntervalMs) {
        look(log, &now);
    }
}

/* ---- The interface ------------------------------------------------------- */

int supervisor_open(struct supervisor *log, const struct options *opts)
{
    memset(log, 0, sizeof *log);
    log->opts = opts;
    snprintf(log->lock_name, sizeof log->lock_name, "%s%s", opts->path, kLockSuffix);
    errno = 0;
    log->log = file_log_init(opts->path, opts->max_files, opts->max_size);
    if (log->log == NULL) {
        const int reason = errno;
        fprintf(stderr, "wraplog: cannot open log '%s'%s%s\n", opts->path,
                reason != 0 ? ": " : "", reason != 0 ? strerror(reason) : "");
        return 0;
    }
    if (is_special(opts->path)) {
        log->unlocked = 1;
        log->lock_fd = -1;
    } else {
        log->lock_fd = take_lock(log->lock_name);
    }
    if (log->lock_fd < 0 && !log->unlocked) {
        if (errno == EWOULDBLOCK) {
            fprintf(stderr, "wraplog: %s: another wraplog is writing to this log "
                            "(it holds %s)\n",
                    opts->path, log->lock_name);
        } else {
            fprintf(stderr, "wraplog: cannot lock log '%s': %s: %s\n", opts->path,
                    log->lock_name, strerror(errno));
        }
        drop_log(log);
        return 0;
    }
    log->last_look = monotonic_now();
    log->last_attempt = log->last_look;
    return 1;
}

void supervisor_write(struct supervisor *log, const char *bytes, size_t length,
                      unsigned line_ends)
{
    if (log->log != NULL) {
        look_if_due(log);
    }
    if (log->log == NULL) {
        reopen_if_due(log);
    }
    const int written = log->log != NULL && close_gap(log) && put(log, bytes, length);
    count_lines(log, written, line_ends, bytes[length - 1] != '\n');
}

/*
 * SIGHUP: a look at once, and a lost log is opened again at once.  A log
 * whose file is in place is kept as it is: opened again, it would count
 * from 0 and its next wrap would replace PATH.1, not move it up.
 */
void supervisor_hangup(struct supervisor *log)
{
    if (log->log != NULL) {
        const struct timespec now = monotonic_now();
        look(log, &now);
    }
    if (log->log == NULL) {
        try_reopen(log);
    }
}

int supervisor_timeout_ms(const struct supervisor *log)
{
    if (log->log != NULL) {
        return -1;
    }
    const struct timespec now = monotonic_now();
    const long long left = kLookIntervalMs - elapsed_ms(&log->last_attempt, &now);
    return left > 0 ? (int)left : 0;
}

void supervisor_tick(struct supervisor *log)
{
    if (log->log == NULL) {
        reopen_if_due(log);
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

/* One line on what failed, if anything did; the exit status. */
static int summarise(const struct supervisor *log, int input_failed, int close_result)
{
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

int supervisor_close(struct supervisor *log, int input_failed)
{
    /* A last try, so the log shows the gap if it can be written at all. */
    if (log->log == NULL) {
        try_reopen(log);
    } else {
        close_gap(log);
    }
    int close_result = kLogNotOpen;
    if (log->log != NULL) {
        close_result = file_log_close(log->log);
        log->log = NULL;
    }
    if (log->lock_fd >= 0) {
        close(log->lock_fd);
    }
    return summarise(log, input_failed, close_result);
}

/* ---- Signals ------------------------------------------------------------- */

static volatile sig_atomic_t stop_requested = 0;
static volatile sig_atomic_t hangup_requested = 0;
static int wake_pipe[2] = {-1, -1};

/*
 * Wakes the wait for input through the pipe, so a signal that lands just
 * before the wait is not lost to a read that would block.
 */
static void wake(void)
{
    const int saved = errno;
    if (write(wake_pipe[1], "", 1) < 0) {
        /* full pipe: a wake-up is already there; no pipe: poll sees EINTR */
    }
    errno = saved;
}

static void on_stop(int signal_number)
{
    (void)signal_number;
    stop_requested = 1;
    wake();
}

static void on_hangup(int signal_number)
{
    (void)signal_number;
    hangup_requested = 1;
    wake();
}

static int make_wake_pipe(void)
{
    if (pipe(wake_pipe) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
        return 0;
    }
    for (int i = 0; i < 2; ++i) {
        fcntl(wake_pipe[i], F_SETFD, FD_CLOEXEC);
        fcntl(wake_pipe[i], F_SETFL, fcntl(wake_pipe[i], F_GETFL) | O_NONBLOCK);
    }
    return 1;
}

/* Sets a handler, unless the signal was ignored at start (nohup). */
static void catch_signal(int signal_number, void (*handler)(int), int flags)
{
    struct sigaction previous;
    if (sigaction(signal_number, NULL, &previous) != 0 || previous.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    action.sa_handler = handler;
    sigaction(signal_number, &action, NULL);
}

static void ignore_signal(int signal_number)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_IGN;
    sigaction(signal_number, &action, NULL);
}

/*
 * SIGTERM and SIGINT stop the command once the input in hand is written;
 * without SA_RESTART, a copy to a standard output that is not read gives
 * way.  SIGHUP looks at the log at once; with SA_RESTART, it cuts no
 * write short.
 * SIGPIPE is ignored: a --tee reader that goes away must not end the
 * logging.  SIGXFSZ is ignored: past a file size limit a write fails with
 * EFBIG, and that is counted like any other failure.
 */
void signals_install(void)
{
    ignore_signal(SIGPIPE);
    ignore_signal(SIGXFSZ);
    if (!make_wake_pipe()) {
        fprintf(stderr, "wraplog: cannot make a pipe: %s; signals may wait for input\n",
                strerror(errno));
    }
    catch_signal(SIGTERM, on_stop, 0);
    catch_signal(SIGINT, on_stop, 0);
    catch_signal(SIGHUP, on_hangup, SA_RESTART);
}

int signals_stop_requested(void)
{
    return stop_requested;
}

int signals_take_hangup(void)
{
    if (!hangup_requested) {
        return 0;
    }
    hangup_requested = 0;
    return 1;
}

int signals_wake_fd(void)
{
    return wake_pipe[0];
}

void signals_drain(void)
{
    char bytes[64];
    if (wake_pipe[0] >= 0) {
        while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
        }
    }
}

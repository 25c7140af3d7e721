/* SPDX-License-Identifier: MIT */
/*
 * The log's life: its handle, the writes and their failures, the loss of
 * its file and the recovery, "rotate now", and the summary at the end.
 *
 * The library keeps the log bounded and in order however often a handle
 * is opened on it: a new handle counts on from the size of PATH and the
 * numbered files already there.  The command is the only writer of its
 * log (it holds PATH.lock), and keeps its own read-only descriptor on the
 * file the handle writes: the file's size says where a record went (all
 * of it, part of it, or into a fresh PATH after a wrap), and a file that
 * shrank says a wrap failed and started it again empty, taking this
 * handle's lines with it.  The size is looked at only once a wrap is
 * possible: the command keeps a bound that the handle's count never
 * passes (the size at open, every record handed over, the longest notice
 * after a wrap), and below MAX_SIZE no wrap can have come.
 *
 * The log has lost its file when PATH is gone (removed, moved away, its
 * folder removed), replaced by another file, or a wrap could not make it
 * again.  Before a record, and while no input comes, at most once a
 * second (a read of the monotonic clock decides), PATH is looked at.  A
 * lost log is opened again at once and then about once a second; lines
 * read meanwhile are counted, and once writing works again the log gets
 * one line saying how many were lost and since when.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "wraplog_tool.h"

enum {
    kLookIntervalMs = 1000, /* PATH is looked at, and a lost log tried, this often */
    kRetryIntervalMs = 1000, /* --block: a failed write is tried again this often */
    kMillisPerSecond = 1000,
    kMicrosPerSecond = 1000000,
    kLossLineSize = kStampLength + 160,
    kNoticeSize = 80,
    kPermissionBits = 0777, /* a fresh PATH takes these from the file it follows */
    /* "Time taken in wrapping trace files N micro secs\n": N has 1 to 10 digits. */
    kNoticeLongest = 57,
    kLogNotOpen = -1 /* close result when the log was lost at the end */
};

static const char kNoFile[] = "the log had no file";
static const char kRival[] = "another wraplog holds the log";
static const char kNotice[] = "Time taken in wrapping trace files %lu micro secs\n";

/* ---- Times --------------------------------------------------------------- */

/* What stopped the writes: errno's text, or one of the command's own. */
static const char *reason_text(int reason)
{
    switch (reason) {
    case 0: return kNoFile;
    case EWOULDBLOCK: return kRival;
    default: return strerror(reason);
    }
}

/* ---- PATH and the file the handle writes -------------------------------- */

/*
 * A log on a device or FIFO never wraps, so writers cannot disturb each
 * other's numbered files and need no lock; a lock file beside such a
 * PATH would litter a folder like /dev.
 */
static int is_special(const struct supervisor *log)
{
    struct stat info;
    return fstatat(log->folder_fd, log->name, &info, 0) == 0 && !S_ISREG(info.st_mode) &&
           !S_ISDIR(info.st_mode);
}

static int same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/* PATH's link target into target[kPathMax + 1]; false when PATH is no link. */
static int read_link(const struct supervisor *log, char *target)
{
    const ssize_t length = readlinkat(log->folder_fd, log->name, target, kPathMax);
    if (length < 0) {
        return 0;
    }
    target[length] = '\0';
    return 1;
}

/*
 * May a handle be opened on PATH now?  A log that wraps is written only
 * through a regular file of its own name, or made where nothing is: a
 * link would take the records, and the wraps, elsewhere, and a FIFO put
 * there while the log was lost would hang the open.  A device or FIFO
 * log is opened again only as what it was at start, through the same
 * link if it had one.
 */
static int path_fit_to_open(struct supervisor *log)
{
    struct stat info;
    const int found = fstatat(log->folder_fd, log->name, &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (log->unlocked) {
        char target[kPathMax + 1];
        const int same_link = found && S_ISLNK(info.st_mode) && log->path_was_link &&
                              read_link(log, target) && strcmp(target, log->link_target) == 0;
        if (found && is_special(log) && (same_link || !S_ISLNK(info.st_mode))) {
            return 1;
        }
        errno = found ? EINVAL : ENOENT; /* never replaced by a regular file */
        return 0;
    }
    if (!found || S_ISREG(info.st_mode)) {
        return 1;
    }
    errno = S_ISLNK(info.st_mode) ? ELOOP : EINVAL;
    return 0;
}

/* Why a reopen refused what it found at PATH; NULL for other failures. */
static const char *unfit_text(int reason)
{
    switch (reason) {
    case ELOOP: return "PATH is now a symbolic link";
    case EINVAL: return "PATH is now something other than a regular file";
    case EMLINK: return "PATH is now a file with more than one name";
    case EPERM: return "PATH now belongs to a user who is neither the writer nor the owner "
                       "of the log's file";
    case ENXIO: return "PATH is now a FIFO that no one reads";
    case ESTALE: return "PATH changed while it was being opened";
    default: return NULL;
    }
}

/* Says once, until the log opens again, why PATH was not opened. */
static void report_unfit_path(struct supervisor *log, int reason)
{
    const char *why = unfit_text(reason);
    if (!log->link_reported && why != NULL && !log->unlocked) {
        log->link_reported = 1;
        fprintf(stderr, "wraplog: %s: %s; it is not opened, and is tried again later\n",
                log->opts->path, why);
    }
}

/* The file the handle writes, through our own descriptor when there is one. */
static int file_stat(const struct supervisor *log, struct stat *info)
{
    return log->file_fd >= 0 ? fstat(log->file_fd, info)
                             : fstatat(log->folder_fd, log->name, info, 0);
}

/*
 * Our own read-only descriptor on the file PATH names now: it tells its
 * size, keeps its identity across a rename, and serves --sync-every.
 * False, with errno set, when PATH is gone or not a regular file.
 */
static int watch_file(struct supervisor *log)
{
    if (log->file_fd >= 0) {
        close(log->file_fd);
    }
    log->file_fd = openat(log->folder_fd, log->name,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    if (file_stat(log, &info) != 0) {
        return 0;
    }
    errno = EINVAL;
    return S_ISREG(info.st_mode);
}

/* Is the file the handle writes still the one PATH names? */
static int file_still_named(const struct supervisor *log)
{
    struct stat held;
    struct stat named;
    if (log->file_fd < 0) {
        return fstatat(log->folder_fd, log->name, &named, 0) == 0;
    }
    return fstat(log->file_fd, &held) == 0 &&
           fstatat(log->folder_fd, log->name, &named, 0) == 0 && same_file(&held, &named);
}

/* Whether the file ends inside a line. */
static int ends_inside_line(const struct supervisor *log, off_t size)
{
    char last = '\n';
    return size > 0 && log->file_fd >= 0 && pread(log->file_fd, &last, 1, size - 1) == 1 &&
           last != '\n';
}

/* ---- The lock ------------------------------------------------------------ */

static void report_lock_failure(const struct supervisor *log, const char *why)
{
    if (errno == EWOULDBLOCK) {
        fprintf(stderr, "wraplog: %s: another wraplog is writing to this log (it holds %s)\n",
                log->opts->path, log->lock_name);
    } else {
        fprintf(stderr, "wraplog: cannot lock log '%s': %s: %s\n", log->opts->path,
                log->lock_name, why != NULL ? why : strerror(errno));
    }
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
    if (fstat(log->lock_fd, &held) == 0 &&
        fstatat(log->folder_fd, log->lock_entry, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(&held, &named)) {
        return 1;
    }
    const char *why = NULL;
    const int fd = lock_take(log->folder_fd, log->lock_entry, &why);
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

/* Counts lines as lost in the open gap. */
static void lose_lines(struct supervisor *log, unsigned long long count)
{
    log->failed += count;
    log->gap_lines += count;
}

/* A failed write: the gap opens, and its first failure goes to stderr. */
static void note_failure(struct supervisor *log, int reason)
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
    return snprintf(line, size, "%s%swraplog: %llu line%s lost since %s: %s\n",
                    log->torn ? "\n" : "", stamp, log->gap_lines,
                    log->gap_lines == 1 ? "" : "s", since, reason_text(log->gap_reason));
}

/* ---- The handle ---------------------------------------------------------- */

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
    fprintf(stderr, "wraplog: %s: the log lost its file: %s; %s until it opens again\n",
            log->opts->path, reason_text(reason),
            log->opts->block ? "input waits" : "lines are counted");
}

/* A file newly looked at, of size bytes: none of its lines are this handle's yet. */
static void start_file(struct supervisor *log, long long size)
{
    log->file_size = size;
    log->file_lines = 0;
    log->file_lost = 0;
    log->torn = ends_inside_line(log, size);
}

/*
 * A failed wrap emptied the file, and with it the loss lines this handle
 * had put there: their lines go into the open gap again, so the loss
 * lines that stay still count every line that is missing.
 */
static void carry_wiped_losses(struct supervisor *log)
{
    if (log->file_lost == 0) {
        return;
    }
    log->gap_lines += log->file_lost;
    log->gap_since = log->file_lost_since;
    log->gap_reason = log->file_lost_reason;
}

/* The size of the file the handle writes now, or the last one known. */
static long long current_size(const struct supervisor *log)
{
    struct stat info;
    return file_stat(log, &info) == 0 ? (long long)info.st_size : log->file_size;
}

/*
 * Whether the handle just opened may be kept: the file it took (the
 * descriptor its open added, or what PATH names when none is found) is,
 * on a reopen, one that reopen_may_write accepts, and PATH still names
 * it.  False, with errno set, when not.
 */
static int keep_handle_file(struct supervisor *log, const struct fd_snapshot *before)
{
    struct stat took;
    if (!fd_snapshot_new_file(before, &took) &&
        fstatat(log->folder_fd, log->name, &took, 0) != 0) {
        return 0;
    }
    if (log->opened && !reopen_may_write(&took, log->file_owner)) {
        return 0;
    }
    struct stat watched;
    watch_file(log);
    if (file_stat(log, &watched) != 0 || !same_file(&took, &watched)) {
        errno = ESTALE; /* our look would follow another file than the one written */
        return 0;
    }
    log->file_owner = took.st_uid;
    log->opened = 1;
    return 1;
}

/* Opens a handle on PATH; false, with errno set, when it would not open. */
static int open_handle(struct supervisor *log)
{
    const struct options *opts = log->opts;
    if (!path_fit_to_open(log)) {
        return 0;
    }
    struct fd_snapshot before;
    fd_snapshot_take(&before);
    errno = 0;
    log->log = file_log_init(log->handle_name, opts->max_files, opts->max_size);
    if (log->log == NULL || log->unlocked) {
        return log->log != NULL;
    }
    if (!keep_handle_file(log, &before)) {
        const int reason = errno;
        drop_log(log);
        errno = reason;
        return 0;
    }
    start_file(log, current_size(log));
    log->held_text = log->file_size > 0;
    log->count_bound = log->file_size; /* the library's count starts there too */
    return 1;
}

/* ---- Writes -------------------------------------------------------------- */

/*
 * The handle wrapped: it writes a fresh PATH now, and the file we held is
 * a numbered file.  A fresh PATH that is not a regular file is not
 * written: the log is lost.
 */
static void follow_wrap(struct supervisor *log)
{
    if (!watch_file(log)) {
        lose_log(log, errno);
        return;
    }
    start_file(log, current_size(log));
    log->held_text = 0;
    log->count_bound = log->file_size + kNoticeLongest; /* the notice may be unflushed */
}

/*
 * A record that did not reach the file whole still counted, all of it,
 * toward the handle's next wrap.  On a disk full for a while those counts
 * alone would wrap a PATH that holds no line, again and again: numbered
 * files of nothing, each taking a place of the history.  So while PATH
 * holds no line, a handle opened again counts from the file's real size.
 * With every numbered file kept, the wrap is left to come: it replaces
 * the oldest and so frees space on a disk the log filled itself.
 */
static void recount_if_empty(struct supervisor *log)
{
    if (log->held_text || log->file_lines > 0 ||
        room_by_wrap(log->opts, log->folder_fd, log->name)) {
        return;
    }
    const unsigned long long lost = log->file_lost;
    drop_log(log);
    if (!open_handle(log)) {
        lose_log(log, errno);
        return;
    }
    log->held_text = 0; /* a notice, a torn piece: still no line */
    log->file_lost = lost;
}

/* How much the file we hold grew since the last look (less than 0: it shrank). */
static long long growth(struct supervisor *log)
{
    const long long size = current_size(log);
    const long long grown = size - log->file_size;
    log->file_size = size;
    return grown;
}

static unsigned count_line_ends(const char *text, size_t length)
{
    unsigned count = 0;
    for (size_t i = 0; i < length; ++i) {
        count += (unsigned)(text[i] == '\n');
    }
    return count;
}

/*
 * What a failed record did, from how much the file grew.  A wrap may have
 * renamed the file (the record is then in PATH.1), or failed and started
 * PATH again empty: the lines this handle had put there are lost with it.
 * A write that failed with its file in place keeps the handle; one whose
 * file is gone loses the log.  The bytes of the record that reached the file.
 */
static size_t failed_put(struct supervisor *log, const char *bytes, size_t length,
                         long long grown, int reason)
{
    const size_t reached = grown <= 0 ? 0 : grown < (long long)length ? (size_t)grown : length;
    if (reached > 0) {
        log->torn = bytes[reached - 1] != '\n';
    }
    note_failure(log, reason);
    struct stat named;
    if (fstatat(log->folder_fd, log->name, &named, 0) != 0) {
        lose_log(log, 0);
        return 0; /* what reached a file no name leads to is lost with it */
    }
    if (!file_still_named(log)) {
        follow_wrap(log);
        return reached;
    }
    if (grown < 0) {
        lose_lines(log, log->file_lines);
        carry_wiped_losses(log);
        start_file(log, log->file_size);
        log->count_bound = log->file_size; /* a restart starts the count again */
        return 0;
    }
    log->file_lines += count_line_ends(bytes, reached);
    if (reason == 0 && reached == 0) {
        lose_log(log, 0); /* the handle has no stream though the file is there */
    } else {
        recount_if_empty(log);
    }
    return reached;
}

/*
 * Hands one record to the library; the bytes of it that reached the file.
 * A record that left the file we hold as it was went to a fresh PATH: the
 * handle wrapped after the record before it.  The file is looked at after
 * each record once a wrap is possible, and after each failed one.
 */
static size_t put(struct supervisor *log, const char *bytes, size_t length, unsigned line_ends)
{
    if (log->unlocked) {
        errno = 0;
        if (rlog_file_write(log->log, "%.*s", (int)length, bytes) == (int)length) {
            return length;
        }
        const int reason = errno;
        note_failure(log, reason);
        if (reason == 0) {
            lose_log(log, reason);
        }
        return 0;
    }
    const int wrap_possible = log->count_bound + (long long)length >= log->opts->max_size;
    log->count_bound += (long long)length;
    errno = 0;
    const int written = rlog_file_write(log->log, "%.*s", (int)length, bytes);
    const int reason = errno;
    if (written != (int)length) {
        return failed_put(log, bytes, length, growth(log), reason);
    }
    log->unsynced = 1;
    if (!wrap_possible) {
        log->file_size += (long long)length; /* no wrap can have come: no need to look */
    } else if (growth(log) <= 0) {
        follow_wrap(log);
        if (log->log == NULL || log->file_size == 0) {
            return length; /* that PATH wrapped too: the record is in PATH.1 */
        }
    }
    log->file_lines += line_ends;
    log->torn = bytes[length - 1] != '\n';
    return length;
}

/* Writes the loss line of an open gap; true when there is no gap left. */
static int close_gap(struct supervisor *log)
{
    if (!log->gap) {
        return 1;
    }
    char line[kLossLineSize];
    const int length = format_loss_line(log, line, sizeof line);
    if (length <= 0 || length >= (int)sizeof line ||
        put(log, line, (size_t)length, 0) != (size_t)length) {
        return 0;
    }
    if (log->file_lost == 0) {
        log->file_lost_since = log->gap_since;
        log->file_lost_reason = log->gap_reason;
    }
    log->file_lost += log->gap_lines;
    log->gap = 0;
    log->failure_reported = 0; /* the next failure is a new episode */
    return 1;
}

/*
 * Counts the lines of a record of which reached bytes are in the file.
 * Each line the rest touches is lost, once: the unfinished line it
 * continues was counted when its first piece failed.
 */
static void count_lines(struct supervisor *log, const char *bytes, size_t length,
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

/* ---- Losing the log and opening it again --------------------------------- */

static void rotate_if_full(struct supervisor *log);

/*
 * A folder that was removed (and perhaps made again) is looked for by
 * its name; one that was renamed keeps the log, wherever it went.  A
 * link put where the folder was is not followed.
 */
static void find_folder_again(struct supervisor *log)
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
}

/*
 * Opens the log; after a gap, its loss line goes first.  False, with
 * errno set, when the lock or the log would not open.
 */
static int try_reopen(struct supervisor *log)
{
    log->last_attempt = monotonic_now();
    find_folder_again(log);
    if (!keep_lock(log)) {
        return 0;
    }
    if (!open_handle(log)) {
        const int reason = errno;
        report_unfit_path(log, reason);
        errno = reason;
        return 0;
    }
    log->last_look = log->last_attempt;
    log->link_reported = 0;
    rotate_if_full(log);
    if (log->gap) {
        char since[kTimeSize];
        format_time(&log->gap_since, since);
        fprintf(stderr, "wraplog: %s: the log is open again; %llu line%s lost since %s\n",
                log->opts->path, log->gap_lines, log->gap_lines == 1 ? "" : "s", since);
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

/*
 * Are PATH and the lock still there?  If PATH is gone, the log is lost;
 * if PATH names another file (moved aside and made again, as logrotate's
 * "create" does), the handle is opened again on it.
 */
static void look(struct supervisor *log, const struct timespec *now)
{
    log->last_look = *now;
    struct stat info;
    if (fstatat(log->folder_fd, log->name, &info, 0) != 0) {
        lose_log(log, errno);
    } else if (!keep_lock(log) && errno == EWOULDBLOCK) {
        lose_log(log, EWOULDBLOCK); /* the rival writes it now */
    } else if (!log->unlocked && !file_still_named(log)) {
        drop_log(log);
        if (!try_reopen(log)) {
            lose_log(log, errno);
        }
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

/* ---- The command's own wrap ---------------------------------------------- */

/* A fresh, empty PATH with the mode and owner of the file it follows. */
static void make_fresh_path(const struct supervisor *log, const struct stat *old)
{
    const int fd = openat(log->folder_fd, log->name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                        old->st_mode & kPermissionBits);
    if (fd < 0) {
        return; /* opening the handle says what is wrong */
    }
    fchmod(fd, old->st_mode & kPermissionBits); /* the umask may have cut the mode */
    if (fchown(fd, old->st_uid, old->st_gid) != 0) {
        /* only the owner's own files when not root: the mode still holds */
    }
    close(fd);
}

static unsigned long micros_since(const struct timeval *start)
{
    struct timeval end;
    gettimeofday(&end, NULL);
    return (unsigned long)((long long)(end.tv_sec - start->tv_sec) * kMicrosPerSecond +
                           (end.tv_usec - start->tv_usec));
}

/*
 * PATH becomes PATH.1 and the kept files move up, as a wrap does, and a
 * new handle starts a fresh PATH with the timing notice.  Nothing happens
 * to a PATH that holds no line yet.
 */
static void wrap_now(struct supervisor *log)
{
    struct stat info;
    if (log->log == NULL || log->unlocked || (!log->held_text && log->file_lines == 0) ||
        file_stat(log, &info) != 0) {
        return; /* no line in PATH yet: nothing to move */
    }
    struct timeval start;
    gettimeofday(&start, NULL);
    drop_log(log);
    const int moved = rotate_files(log->folder_fd, log->name, log->opts->max_files);
    if (!moved) {
        fprintf(stderr, "wraplog: %s: cannot start a fresh log: %s; writing goes on\n",
                log->opts->path, strerror(errno));
    } else {
        make_fresh_path(log, &info);
    }
    if (!open_handle(log)) {
        lose_log(log, errno);
        return;
    }
    if (!moved) {
        return;
    }
    char notice[kNoticeSize];
    const int length = snprintf(notice, sizeof notice, kNotice, micros_since(&start));
    if (log->file_size == 0 && length > 0 && length < (int)sizeof notice) {
        put(log, notice, (size_t)length, 0);
    }
}

/*
 * A PATH found full when the handle opens it (an earlier run was stopped
 * between its last record and the wrap that record set off) becomes
 * PATH.1 before anything more is added, so it stays within the bound.
 */
static void rotate_if_full(struct supervisor *log)
{
    if (log->log != NULL && !log->unlocked && log->file_size >= log->opts->max_size) {
        wrap_now(log);
    }
}

/* ---- Data sync and waiting ----------------------------------------------- */

static long long sync_interval_ms(const struct supervisor *log)
{
    return (long long)log->opts->sync_every * kMillisPerSecond;
}

static void sync_if_due(struct supervisor *log)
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

/*
 * --block: about a second's pause, cut short by a stop signal; then a
 * lost log is opened again.  The bytes of the record already written:
 * 0 when the file they went to is no longer the one written, as the
 * record then goes whole into the new one, after its loss line.
 */
static size_t pause_before_retry(struct supervisor *log, size_t reached)
{
    struct stat before;
    const int known = log->file_fd >= 0 && fstat(log->file_fd, &before) == 0;
    struct pollfd wake = {signals_wake_fd(), POLLIN, 0};
    poll(&wake, wake.fd >= 0 ? 1 : 0, kRetryIntervalMs);
    if (log->log == NULL) {
        try_reopen(log);
    } else {
        const struct timespec now = monotonic_now();
        look(log, &now);
    }
    struct stat after;
    const int same = known && log->log != NULL && log->file_fd >= 0 &&
                     fstat(log->file_fd, &after) == 0 && same_file(&before, &after);
    return same ? reached : 0;
}

/* ---- The interface ------------------------------------------------------- */

/*
 * PATH's folder, "." for a bare name and "/" for "/name", opened and made
 * the working directory, so that the library, given PATH's last part,
 * opens the log in this very folder.  A relative folder name is kept
 * with the start's working directory, for find_folder_again.
 */
static int open_folder(struct supervisor *log)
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

int supervisor_open(struct supervisor *log, const struct options *opts)
{
    memset(log, 0, sizeof *log);
    log->opts = opts;
    log->file_fd = -1;
    log->lock_fd = -1;
    log->start_fd = -1;
    if (!open_folder(log)) {
        return 0;
    }
    log->path_was_link = read_link(log, log->link_target);
    log->unlocked = is_special(log);
    /* A device is opened by its whole name: /dev/stdout is the process's own descriptor. */
    log->handle_name = log->unlocked && opts->path[0] == '/' ? opts->path : log->name;
    struct stat info;
    if (fstatat(log->folder_fd, log->name, &info, 0) == 0 && S_ISDIR(info.st_mode)) {
        fprintf(stderr, "wraplog: cannot open log '%s': %s\n", opts->path, strerror(EISDIR));
        return 0;
    }
    struct stat lock_info;
    const int lock_made =
        !log->unlocked &&
        fstatat(log->folder_fd, log->lock_entry, &lock_info, AT_SYMLINK_NOFOLLOW) != 0;
    if (!log->unlocked) {
        warn_if_folder_shared(opts->path, log->folder_fd);
        const char *why = NULL;
        log->lock_fd = lock_take(log->folder_fd, log->lock_entry, &why);
        if (log->lock_fd < 0) {
            report_lock_failure(log, why);
            return 0;
        }
    }
    if (!open_handle(log)) {
        const int reason = errno;
        if (reason == ELOOP) {
            fprintf(stderr, "wraplog: cannot open log '%s': it is a symbolic link; give the "
                            "name of the file itself\n",
                    opts->path);
        } else {
            fprintf(stderr, "wraplog: cannot open log '%s'%s%s\n", opts->path,
                    reason != 0 ? ": " : "", reason != 0 ? strerror(reason) : "");
        }
        if (log->lock_fd >= 0) {
            if (lock_made) {
                /* made for a log that never opened: leave nothing */
                unlinkat(log->folder_fd, log->lock_entry, 0);
            }
            close(log->lock_fd);
        }
        return 0;
    }
    log->last_look = monotonic_now();
    log->last_attempt = log->last_look;
    log->last_sync = log->last_look;
    rotate_if_full(log);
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
    size_t reached = 0;
    struct room room;
    room_start(&room, log->folder_fd, log->name);
    for (int tries = 0;; ++tries) {
        if (log->log != NULL) {
            /*
             * The loss line never goes between two parts of a record: a
             * retry writes the rest (or, in a file opened again, all of
             * it) first, and the loss line after it.
             */
            if (tries == 0) {
                close_gap(log); /* a failed loss line still lets the record go on */
            }
            if (log->log != NULL) {
                const unsigned ends =
                    reached == 0 ? line_ends : count_line_ends(bytes + reached, length - reached);
                reached += put(log, bytes + reached, length - reached, ends);
            }
        }
        if (reached == length || signals_stop_requested()) {
            break;
        }
        if (log->log != NULL && log->gap && room_make(&room, log->opts, log->gap_reason)) {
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

void supervisor_rotate(struct supervisor *log)
{
    wrap_now(log);
}

/*
 * SIGHUP: a look at once, and a lost log is opened again at once.  A log
 * whose file is in place is kept as it is.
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
    const struct timespec now = monotonic_now();
    if (log->log == NULL) {
        const long long left = kLookIntervalMs - elapsed_ms(&log->last_attempt, &now);
        return left > 0 ? (int)left : 0;
    }
    /* The look also comes while no input does: a removed lock file is made again. */
    long long left = -1;
    if (!log->unlocked) {
        left = kLookIntervalMs - elapsed_ms(&log->last_look, &now);
        left = left > 0 ? left : 0;
    }
    if (log->opts->sync_every > 0 && log->unsynced) {
        long long sync_left = sync_interval_ms(log) - elapsed_ms(&log->last_sync, &now);
        sync_left = sync_left > 0 ? sync_left : 0;
        left = left < 0 || sync_left < left ? sync_left : left;
    }
    return (int)left;
}

void supervisor_tick(struct supervisor *log)
{
    if (log->log != NULL && !log->unlocked) {
        look_if_due(log);
    }
    if (log->log == NULL) {
        reopen_if_due(log);
    }
    sync_if_due(log);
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
    if (log->opts->sync_every > 0 && log->file_fd >= 0) {
        fdatasync(log->file_fd);
    }
    if (log->file_fd >= 0) {
        close(log->file_fd);
    }
    if (log->lock_fd >= 0) {
        close(log->lock_fd);
    }
    if (log->folder_fd >= 0) {
        close(log->folder_fd);
    }
    if (log->start_fd >= 0) {
        close(log->start_fd);
    }
    return summarise(log, input_failed, close_result);
}

/* SPDX-License-Identifier: MIT */
/*
 * The handle on PATH and the file it writes, as the core tells it.  The
 * library decides what a handle may write (a reopen too); the command
 * opens a device or FIFO log again only as what it was at start, and
 * never takes what it reads itself.  Losing the log drops the handle and
 * opens a gap.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wraplog_core.h"
#include "wraplog_tool.h"

/* A device or FIFO log never wraps, so it needs no lock (which would litter /dev). */
int is_special(const struct supervisor *log)
{
    struct stat info;
    return fstatat(log->folder_fd, log->name, &info, 0) == 0 && !S_ISREG(info.st_mode) &&
           !S_ISDIR(info.st_mode);
}

int read_link(const struct supervisor *log, char *target)
{
    const ssize_t length = readlinkat(log->folder_fd, log->name, target, kPathMax);
    if (length < 0) {
        return 0;
    }
    target[length] = '\0';
    return 1;
}

/* A device or FIFO log opens again only as what it was, through the same link if any. */
static int path_fit_to_open(const struct supervisor *log)
{
    struct stat info;
    char target[kPathMax + 1];
    if (!log->unlocked) {
        return 1;
    }
    const int found = fstatat(log->folder_fd, log->name, &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && is_special(log) &&
        (!S_ISLNK(info.st_mode) || (log->path_was_link && read_link(log, target) &&
                                    strcmp(target, log->link_target) == 0))) {
        return 1;
    }
    errno = found ? EINVAL : ENOENT; /* never replaced by a regular file */
    return 0;
}

int handle_file(const struct supervisor *log, struct stat *info)
{
    errno = EBADF;
    return log->log != NULL ? wraplog_core_file(log->log, info) : -1;
}

int file_still_named(const struct supervisor *log)
{
    struct stat written;
    struct stat named;
    return fstatat(log->folder_fd, log->name, &named, 0) == 0 &&
           (log->log == NULL || (handle_file(log, &written) == 0 && same_file(&written, &named)));
}

/* Whether the file, of size bytes, ends inside a line: read through a descriptor of our own. */
static int ends_inside_line(const struct supervisor *log, off_t size)
{
    char last = '\n';
    struct stat info;
    const int fd = size > 0 ? openat(log->folder_fd, log->name,
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                            : -1;
    if (fd >= 0 && fstat(fd, &info) == 0 && same_file(&info, &log->had) &&
        pread(fd, &last, 1, size - 1) != 1) {
        last = '\n';
    }
    if (fd >= 0) {
        close(fd);
    }
    return last != '\n';
}

/* A file reached through a link (ELOOP), not regular (EINVAL) or swapped (ESTALE) is not taken. */
int take_handle_file(struct supervisor *log)
{
    struct stat written;
    struct stat named;
    if (handle_file(log, &written) != 0 ||
        fstatat(log->folder_fd, log->name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return 0;
    }
    errno = S_ISLNK(named.st_mode) ? ELOOP : !S_ISREG(written.st_mode) ? EINVAL : ESTALE;
    if (errno != ESTALE || !same_file(&written, &named)) {
        return 0;
    }
    log->had = written;
    log->file_size = written.st_size;
    log->held_text = written.st_size > 0;
    log->file_lines = 0;
    log->named_lines = 0;
    log->file_lost = 0;
    log->torn = ends_inside_line(log, written.st_size);
    watch_log_file(log);
    return 1;
}

/* The lines written into a file with no name left since it last had one are lost. */
static void count_removed_lines(struct supervisor *log)
{
    struct stat held;
    if (handle_file(log, &held) == 0 && held.st_nlink == 0 &&
        log->file_lines > log->named_lines) {
        open_gap(log, ENOENT);
        lose_lines(log, log->file_lines - log->named_lines);
        log->named_lines = log->file_lines;
    }
}

void note_file_named(struct supervisor *log)
{
    struct stat held;
    if (log->unlocked || handle_file(log, &held) != 0) {
        return;
    }
    if (held.st_nlink > 0) {
        log->named_lines = log->file_lines;
    } else {
        log->look_due = 1; /* removed: the event may not have come yet */
    }
}

void drop_log(struct supervisor *log)
{
    struct stat last;
    if (log->log == NULL) {
        return;
    }
    count_removed_lines(log);
    if (!log->unlocked && handle_file(log, &last) == 0 && same_file(&last, &log->had)) {
        log->had = last; /* its mode and owner now, for a PATH made in its place */
    }
    file_log_close(log->log); /* a lost stream's close result says nothing new */
    log->log = NULL;
}

void lose_log(struct supervisor *log, int reason)
{
    open_gap(log, reason);
    drop_log(log);
    fprintf(stderr, "wraplog: %s: the log lost its file: %s; %s until it opens again\n",
            log->opts->path, reason_text(reason),
            log->opts->block ? "input waits" : "lines are counted");
}

/* Whether fd is open on the very file file describes. */
static int open_on(int fd, const struct stat *file)
{
    struct stat info;
    return fd >= 0 && fstat(fd, &info) == 0 && same_file(&info, file);
}

/*
 * Whether the handle writes what the command reads: its standard input,
 * or the pipe its signals wake it through.  A pipe or FIFO would feed
 * every line back until the command waits on itself for good; a regular
 * file would grow as fast as it is read.  A terminal is never read back.
 */
static int reads_own_input(const struct supervisor *log)
{
    struct stat took;
    return handle_file(log, &took) == 0 && (S_ISFIFO(took.st_mode) || S_ISREG(took.st_mode)) &&
           (open_on(STDIN_FILENO, &took) || open_on(signals_wake_fd(), &took));
}

/* A log that had a file is opened again under the library's rules for a reopen. */
int open_handle(struct supervisor *log)
{
    const struct options *opts = log->opts;
    if (!path_fit_to_open(log)) {
        return 0;
    }
    errno = 0;
    log->log = log->had.st_mode != 0 && !log->unlocked
                   ? wraplog_core_reopen(log->handle_name, opts->max_files, opts->max_size,
                                         &log->had)
                   : file_log_init(log->handle_name, opts->max_files, opts->max_size);
    int reason = errno;
    if (log->log != NULL && reads_own_input(log)) {
        reason = kOwnInput;
    } else if (log->log == NULL || log->unlocked || take_handle_file(log)) {
        errno = reason;
        return log->log != NULL;
    } else {
        reason = errno;
    }
    drop_log(log); /* nothing was written through it */
    errno = reason;
    return 0;
}

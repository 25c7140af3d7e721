/* SPDX-License-Identifier: MIT */
/*
 * The log is never what the command reads: its standard input, or the
 * pipe its signals wake it through (PATH, or a link at PATH, naming
 * /proc/self/fd/0 or /dev/stdin).  A log on a pipe or FIFO the command
 * reads would feed every line back to it until the pipe is full and the
 * command waits on itself for good; one on the regular file it reads
 * would grow as fast as it is read, so the input would never end.  A
 * terminal it reads from may take the log: what is written there is not
 * read back.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wraplog_core.h"
#include "wraplog_tool.h"

/* Whether fd is open on the very file file describes. */
static int open_on(int fd, const struct stat *file)
{
    struct stat info;
    return fd >= 0 && fstat(fd, &info) == 0 && info.st_dev == file->st_dev &&
           info.st_ino == file->st_ino;
}

/* Whether writing the file would reach what the command reads. */
static int read_back(const struct stat *file)
{
    if (!S_ISFIFO(file->st_mode) && !S_ISREG(file->st_mode)) {
        return 0;
    }
    return open_on(STDIN_FILENO, file) || open_on(signals_wake_fd(), file);
}

int handle_reads_own_input(const struct supervisor *log)
{
    struct stat took;
    if (wraplog_core_file(log->log, &took) != 0 || !read_back(&took)) {
        return 0;
    }
    errno = kOwnInput;
    return 1;
}

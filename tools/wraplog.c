/* SPDX-License-Identifier: MIT */
/*
 * wraplog, the command: standard input into a bounded, wrapping log.
 *
 *     my-daemon 2>&1 | wraplog /var/log/my-daemon.log 5 1M
 *
 * This file reads standard input and copies it to standard output for
 * --tee; lines.c packs the text into records, which go to supervise.c,
 * keeper of the log.  Trouble with the log never stops the pipeline:
 * failed lines are counted and reading goes on.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "wraplog_tool.h"

enum { kReadBufferSize = 64 * 1024, kInputReady = 1, kInputWait = 0, kInputFailed = -1 };

/* The --tee copy: on until standard output fails. */
struct tee {
    int on;
    int broken;
};

/*
 * Waits until fd can be written (a non-blocking standard output) or a
 * signal comes.  A wake-up that is not a stop is left for the input loop
 * to take; the wait then goes on for fd alone, so that it does not spin.
 */
static void wait_writable(int fd)
{
    struct pollfd fds[2] = {{fd, POLLOUT, 0}, {signals_wake_fd(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    if (poll(fds, count, -1) > 0 && count == 2 && fds[1].revents != 0 &&
        !signals_stop_requested()) {
        poll(fds, 1, -1);
    }
}

/*
 * Copies the bytes to standard output until it fails; then it stays off.
 * A reader that does not read must not hold up a stop: a stop signal
 * cuts a blocked write short (or fails it with EINTR) and ends a wait,
 * so the stop is looked at after each of them, and once it has come no
 * write starts (the line that a stop finishes goes to the log alone).
 */
static void tee_out(struct tee *tee, const char *bytes, size_t length)
{
    while (length > 0 && !tee->broken && !signals_stop_requested()) {
        const ssize_t written = write(STDOUT_FILENO, bytes, length);
        if (written >= 0) {
            bytes += written;
            length -= (size_t)written;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_writable(STDOUT_FILENO);
        } else if (errno != EINTR) {
            fprintf(stderr, "wraplog: standard output: %s; copying stops, logging goes on\n",
                    strerror(errno));
            tee->broken = 1;
        }
    }
}

/*
 * Waits for input, a signal, a change to the log's files, or the
 * supervisor's timeout.  kInputReady when a read will not block.
 */
static int wait_for_input(struct supervisor *log)
{
    struct pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                            {signals_wake_fd(), POLLIN, 0},
                            {supervisor_wait_fd(log), POLLIN, 0}};
    const int ready = poll(fds, 3, supervisor_timeout_ms(log));
    if (fds[2].revents != 0) {
        supervisor_events(log); /* before the read's records: a removal is noticed first */
    }
    if (ready < 0 && errno != EINTR && errno != EAGAIN) {
        fprintf(stderr, "wraplog: standard input: %s\n", strerror(errno));
        return kInputFailed;
    }
    if (fds[1].revents != 0) {
        signals_drain();
    }
    if (ready == 0) {
        supervisor_pause(log);
    }
    return ready > 0 && fds[0].revents != 0 ? kInputReady : kInputWait;
}

/* Copies bytes read to standard output (--tee), then packs them, writing each record. */
static void take_input(struct packer *packer, struct supervisor *log, struct tee *tee,
                       char *bytes, size_t length)
{
    if (tee->on) {
        tee_out(tee, bytes, length);
    }
    length = drop_nuls(bytes, length);
    packer_new_read(packer);
    size_t taken = 0;
    do {
        taken += packer_add(packer, bytes + taken, length - taken);
        if (packer->ready) {
            supervisor_write(log, packer->record, packer->used, packer->line_ends);
        }
    } while (taken < length);
}

/*
 * After a stop signal in the middle of a line: reads on, a byte at a
 * time so that nothing past the line end is taken, until the line ends,
 * the input ends or about a second has passed.  The rest stays in the
 * pipe for the next instance.
 */
static void finish_line(struct packer *packer, struct supervisor *log, struct tee *tee)
{
    const struct timespec start = monotonic_now();
    while (packer->in_line) {
        const struct timespec now = monotonic_now();
        const long long spent = elapsed_ms(&start, &now);
        struct pollfd in = {STDIN_FILENO, POLLIN, 0};
        if (spent >= kMillisPerSecond || poll(&in, 1, (int)(kMillisPerSecond - spent)) == 0) {
            return;
        }
        char byte;
        const ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            return;
        }
        if (got == 1) {
            take_input(packer, log, tee, &byte, 1);
        }
    }
}

/* Reads standard input to its end or a stop signal; false if reading failed. */
static int pump(struct packer *packer, struct supervisor *log, struct tee *tee)
{
    static char buffer[kReadBufferSize];
    for (;;) {
        const int ready = wait_for_input(log);
        if (signals_stop_requested()) {
            finish_line(packer, log, tee);
            return 1;
        }
        if (signals_take_hangup()) {
            supervisor_hangup(log);
        }
        if (!packer->in_line && signals_take_rotate()) {
            supervisor_rotate(log); /* a line in progress keeps the request until it ends */
        }
        supervisor_tick(log);
        if (ready == kInputFailed) {
            return 0;
        }
        const ssize_t got = ready == kInputReady ? read(STDIN_FILENO, buffer, sizeof buffer) : -1;
        if (got == 0) {
            return 1;
        }
        if (got < 0 && ready == kInputReady && errno != EINTR && errno != EAGAIN) {
            fprintf(stderr, "wraplog: standard input: %s\n", strerror(errno));
            return 0;
        }
        if (got > 0) {
            take_input(packer, log, tee, buffer, (size_t)got);
        }
        if (got > 0 && !packer->in_line && signals_take_rotate()) {
            supervisor_rotate(log);
        }
    }
}

static int is_closed(int fd)
{
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

static int run(const struct options *opts)
{
    static struct supervisor log;
    static struct packer packer;
    signals_install(); /* first: a supervisor may signal as soon as it has started us */
    if (!supervisor_open(&log, opts)) {
        return kExitFailed;
    }
    if (opts->ready_fd >= 0) { /* -d FD: a line end once the log is open and locked */
        if (write(opts->ready_fd, "\n", 1) != 1) {
            fprintf(stderr, "wraplog: readiness descriptor %d: %s\n", opts->ready_fd,
                    strerror(errno));
        }
        close(opts->ready_fd);
    }
    packer_start(&packer, opts->timestamps);
    struct tee tee = {opts->tee, 0};
    const int input_ok = pump(&packer, &log, &tee);
    packer_finish(&packer);
    if (packer.ready) {
        supervisor_write(&log, packer.record, packer.used, packer.line_ends);
    }
    return supervisor_close(&log, !input_ok);
}

int main(int argc, char **argv)
{
    struct options opts = {NULL, 0, 0, 0, 0, 0, -1, 0, -1};
    const int input_closed = is_closed(STDIN_FILENO);
    const int output_closed = is_closed(STDOUT_FILENO);
    /* Before anything is opened: -d is checked against what we were given. */
    const enum parse_result parsed = parse_arguments(argc, argv, &opts);
    /* A closed standard stream gets /dev/null, so the log never lands on it. */
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (is_closed(fd) && open("/dev/null", O_RDWR) != fd) {
            break;
        }
    }
    switch (parsed) {
    case kParseHelp:
        print_help();
        return kExitOk;
    case kParseVersion:
        printf("wraplog %s\n", wraplog_tool_version);
        return kExitOk;
    case kParseBad:
        return kExitUsage;
    case kParseRun:
        break;
    }
    /* Said once, rather than the null device read or written in silence. */
    if (input_closed) {
        fputs("wraplog: standard input is closed: there is nothing to log\n", stderr);
        return kExitFailed;
    }
    if (output_closed && opts.tee) {
        fputs("wraplog: standard output is closed: --tee copies nothing; logging goes on\n",
              stderr);
        opts.tee = 0;
    }
    return run(&opts);
}

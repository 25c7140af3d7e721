/* SPDX-License-Identifier: MIT */
/*
 * Signals: SIGTERM and SIGINT stop, SIGHUP looks at the log, SIGALRM
 * rotates it.  The handler sets a flag and wakes the wait for input
 * through a pipe, so a signal just before the wait is not lost to a read
 * that would block; the read loop acts on it at a line boundary.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "wraplog_tool.h"

static volatile sig_atomic_t stop_requested = 0;
static volatile sig_atomic_t hangup_requested = 0;
static volatile sig_atomic_t rotate_requested = 0;
static int wake_pipe[2] = {-1, -1};

static void on_signal(int signal_number)
{
    const int saved = errno;
    if (signal_number == SIGHUP) {
        hangup_requested = 1;
    } else if (signal_number == SIGALRM) {
        rotate_requested = 1;
    } else {
        stop_requested = 1;
    }
    if (write(wake_pipe[1], "", 1) < 0) {
        /* full pipe: a wake-up is already there; no pipe: poll sees EINTR */
    }
    errno = saved;
}

/* Sets the handler, or ignores the signal; a signal ignored at start (nohup) stays so. */
static void set_action(int signal_number, void (*handler)(int), int flags)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    if (handler != SIG_IGN &&
        (sigaction(signal_number, NULL, &action) != 0 || action.sa_handler == SIG_IGN)) {
        return;
    }
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    action.sa_handler = handler;
    sigaction(signal_number, &action, NULL);
}

/*
 * Without SA_RESTART a stop cuts short a copy to a standard output that
 * is not read; SIGHUP and SIGALRM cut no write short.  SIGPIPE is
 * ignored, so a --tee reader that goes away does not end the logging;
 * SIGXFSZ too: past a file size limit a write fails with EFBIG, counted
 * like any other failure.
 */
void signals_install(void)
{
    set_action(SIGPIPE, SIG_IGN, 0);
    set_action(SIGXFSZ, SIG_IGN, 0);
    if (pipe(wake_pipe) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
        fprintf(stderr, "wraplog: cannot make a pipe: %s; signals may wait for input\n",
                strerror(errno));
    }
    for (int i = 0; i < 2 && wake_pipe[i] >= 0; ++i) {
        fcntl(wake_pipe[i], F_SETFD, FD_CLOEXEC);
        fcntl(wake_pipe[i], F_SETFL, fcntl(wake_pipe[i], F_GETFL) | O_NONBLOCK);
    }
    set_action(SIGTERM, on_signal, 0);
    set_action(SIGINT, on_signal, 0);
    set_action(SIGHUP, on_signal, SA_RESTART);
    set_action(SIGALRM, on_signal, SA_RESTART);
}

int signals_stop_requested(void)
{
    return stop_requested;
}

/* True once per request (several before it is taken count as one). */
static int take(volatile sig_atomic_t *request)
{
    if (!*request) {
        return 0;
    }
    *request = 0;
    return 1;
}

int signals_take_hangup(void)
{
    return take(&hangup_requested);
}

int signals_take_rotate(void)
{
    return take(&rotate_requested);
}

int signals_wake_fd(void)
{
    return wake_pipe[0];
}

void signals_drain(void)
{
    char bytes[64];
    while (wake_pipe[0] >= 0 && read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

/* SPDX-License-Identifier: MIT */
/*
 * Signals: SIGTERM and SIGINT stop, SIGHUP looks at the log, SIGALRM
 * rotates it.  The handlers only set a flag and wake the wait for input;
 * the read loop acts on them at a line boundary.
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

static void on_alarm(int signal_number)
{
    (void)signal_number;
    rotate_requested = 1;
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
 * SIGTERM and SIGINT stop the command once the line in progress is
 * written; without SA_RESTART, a copy to a standard output that is not
 * read gives way.  SIGHUP looks at the log at once and SIGALRM starts a
 * fresh PATH (every supervisor's "rotate now"); with SA_RESTART, they cut
 * no write short.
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
    catch_signal(SIGALRM, on_alarm, SA_RESTART);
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

int signals_take_rotate(void)
{
    if (!rotate_requested) {
        return 0;
    }
    rotate_requested = 0;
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

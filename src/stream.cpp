// SPDX-License-Identifier: MIT
// What a write to the log's descriptor needs beyond write(2) itself: the
// rest of a short write and of one a signal cut, and a write that a
// closed reader or a file size limit answers with a failure rather than
// with the death of the host.
#include <sys/resource.h>
#include <unistd.h>

#include <errno.h>

#include "wraplog_internal.h"

size_t wraplog::write_all(int fd, const char *bytes, size_t length)
{
    size_t written = 0;
    while (written < length) {
        const ssize_t step = write(fd, bytes + written, length - written);
        if (step > 0) {
            written += static_cast<size_t>(step);
        } else if (step == 0 || errno != EINTR) {
            if (step == 0) {
                errno = EIO;  // a write that takes nothing would never end
            }
            return written;
        }
    }
    return written;
}

// A FIFO, pipe or socket whose reader has gone answers with SIGPIPE; a
// regular file answers a write past a finite size limit with SIGXFSZ.  The
// limit is read once: a host that lowers it later must ignore SIGXFSZ.
void wraplog::note_stream_signal(file_log_handle *log)
{
    log->stream_signal = kNoSignal;
    struct stat info {};
    if (log->fd == kNoDescriptor || fstat(log->fd, &info) != 0) {
        return;
    }
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
        log->stream_signal = SIGPIPE;
        return;
    }
    rlimit limit{};
    if (S_ISREG(info.st_mode) && getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
        limit.rlim_cur != RLIM_INFINITY) {
        log->stream_signal = SIGXFSZ;
    }
}

namespace {

sigset_t only(int signal)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    return set;
}

}  // namespace

// A signal already pending (sent by someone, or raised while the host
// blocked it) is left for the host.  One the host did not block cannot be
// pending for this thread: it would have been delivered.
wraplog::SignalGuard::SignalGuard(int signal) : signal_(signal)
{
    if (signal_ == kNoSignal) {
        return;
    }
    const sigset_t blocked = only(signal_);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
    take_ = sigismember(&saved_, signal_) == 0;
    if (!take_) {
        sigset_t pending;
        sigemptyset(&pending);
        take_ = sigpending(&pending) == 0 && sigismember(&pending, signal_) == 0;
    }
}

wraplog::SignalGuard::~SignalGuard()
{
    if (signal_ == kNoSignal) {
        return;
    }
    if (take_ && failed_) {
        const sigset_t taken = only(signal_);
        const timespec no_wait{};
        sigtimedwait(&taken, nullptr, &no_wait);  // EAGAIN when none came
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

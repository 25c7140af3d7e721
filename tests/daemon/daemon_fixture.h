// SPDX-License-Identifier: MIT
// Hosts as child processes: a host runs a function in a child of the
// test and exits with its result, and the test sees how it ended: its
// exit code, the signal that killed it, or that it did not end in time.
#ifndef WRAPLOG_DAEMON_FIXTURE_H
#define WRAPLOG_DAEMON_FIXTURE_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace daemon_test {

// Far above any honest run, even under a sanitizer or an emulator.
constexpr auto kDeadline = std::chrono::seconds(60);
constexpr int kHung = -1;
constexpr int kHostFailed = 99;  // the host's own set-up failed

// Waits for the child up to kDeadline; kills it if it has not ended.
inline int wait_bounded(pid_t pid)
{
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return kHung;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status;
}

// How a host ended, as a user would say it.
inline std::string ending(int status)
{
    if (status == kHung) {
        return "did not end within the deadline";
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// The default dispositions and an empty mask, as a daemon starts with.
inline void default_signals()
{
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Whether the signal's disposition is still the default, and it is
// neither blocked nor pending: the library changed nothing of it.
inline bool signal_untouched(int signo)
{
    struct sigaction action {};
    sigset_t mask;
    sigset_t pending;
    sigemptyset(&mask);
    sigemptyset(&pending);
    sigaction(signo, nullptr, &action);
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    sigpending(&pending);
    return action.sa_handler == SIG_DFL && sigismember(&mask, signo) == 0 &&
           sigismember(&pending, signo) == 0;
}

// Starts host() in a child process, which exits with its result.
template <typename Host>
pid_t start_host(Host host)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(host());
    }
    return pid;
}

// Runs host() in a child process; returns how the child ended (a wait
// status, or kHung).
template <typename Host>
int run_host(Host host)
{
    const pid_t pid = start_host(host);
    return pid < 0 ? kHung : wait_bounded(pid);
}

inline bool exited_zero(int status)
{
    return status != kHung && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace daemon_test

#endif  // WRAPLOG_DAEMON_FIXTURE_H

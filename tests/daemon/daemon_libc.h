// SPDX-License-Identifier: MIT
// Test-only stand-ins for a few C library calls of the library: each
// forwards to the real call, and lets a test watch the library's calls
// (in the process that asked, never in a forked child).  Calls from
// anywhere else always go straight through.
#ifndef WRAPLOG_DAEMON_LIBC_H
#define WRAPLOG_DAEMON_LIBC_H

#include <cstddef>
#include <functional>

#include "reset_scope.h"

namespace daemon_libc {

enum class Call { write, fsync, fdatasync, openat, fchown, fchmod };

// One of the library's calls, seen before it runs and again after.
struct Event {
    Call call;
    bool after;  // false: about to run; true: has returned
    int fd;      // the descriptor it works on (the new one after openat)
    int result;  // after: what it returned (0 or -1; the fd for openat; the bytes for write)
};

// Runs `watch` on each library call made in this process from now on.
void watch(std::function<void(const Event &)> watcher);

// Stops watching.
void reset();

// Resets when made and again when it goes.
using Scope = test_support::ResetScope<reset>;

}  // namespace daemon_libc

#endif  // WRAPLOG_DAEMON_LIBC_H

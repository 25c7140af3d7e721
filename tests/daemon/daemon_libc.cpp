// SPDX-License-Identifier: MIT
// The stand-ins declared in daemon_libc.h.  Each forwards to the next
// definition (the sanitizer's interceptor, or the C library) found with
// dlsym(RTLD_NEXT).  The names are those the library imports with 64-bit
// file offsets on every target it is built for.
#include "daemon_libc.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace daemon_libc {
namespace {

// Looked for anywhere in the object's file name, so a folder before it or a version suffix after
// it does not matter.
constexpr char kLibraryName[] = "libwraplog";

struct State {
    std::mutex mutex;  // guards the watcher
    std::function<void(const Event &)> watcher;
    std::atomic<pid_t> owner{0};  // the process that asked
};

State &state()
{
    static State table;
    return table;
}

// Finds the loaded object that holds the return address; an address dladdr cannot place counts as
// not the library's.
bool from_library(void *caller)
{
    Dl_info info{};
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, kLibraryName) != nullptr;
}

// A forked child inherits the owner but has another pid, so its calls go unreported unless it
// calls watch itself. The costlier dladdr lookup comes last.
bool watched(void *caller)
{
    const State &s = state();
    return s.owner.load() != 0 && s.owner.load() == getpid() && from_library(caller);
}

void tell(void *caller, Call call, bool after, int fd, int result)
{
    if (!watched(caller)) {
        return;
    }
    // The watcher is copied under the mutex and run outside it, so it may call watch or reset
    // without deadlock, and a reset elsewhere cannot destroy it while it runs.
    std::function<void(const Event &)> watcher;
    {
        const std::lock_guard<std::mutex> guard(state().mutex);
        watcher = state().watcher;
    }
    // A reset may have come between the owner check and the copy, and calling an empty
    // std::function throws.
    if (watcher) {
        watcher(Event{call, after, fd, result});
    }
}

template <typename Function>
Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void watch(std::function<void(const Event &)> watcher)
{
    {
        const std::lock_guard<std::mutex> guard(state().mutex);
        state().watcher = std::move(watcher);
    }
    // Stored last, so a thread that sees this pid finds the new watcher already in place.
    state().owner.store(getpid());
}

void reset()
{
    // Cleared first, to stop new reports early; a call that has already copied the watcher may
    // still run it after this returns.
    state().owner.store(0);
    const std::lock_guard<std::mutex> guard(state().mutex);
    state().watcher = nullptr;
}

}  // namespace daemon_libc

using daemon_libc::Call;
using daemon_libc::tell;

extern "C" {

ssize_t write(int fd, const void *bytes, std::size_t length)
{
    static const auto next = daemon_libc::next_definition<decltype(&write)>("write");
    // Taken here and not in tell, where it would give an address in this file instead of the
    // library's.
    void *caller = __builtin_return_address(0);
    tell(caller, Call::write, false, fd, 0);
    const ssize_t result = next(fd, bytes, length);
    tell(caller, Call::write, true, fd, static_cast<int>(result));
    return result;
}

int fsync(int fd)
{
    static const auto next = daemon_libc::next_definition<decltype(&fsync)>("fsync");
    void *caller = __builtin_return_address(0);
    tell(caller, Call::fsync, false, fd, 0);
    const int result = next(fd);
    tell(caller, Call::fsync, true, fd, result);
    return result;
}

int fdatasync(int fd)
{
    static const auto next = daemon_libc::next_definition<decltype(&fdatasync)>("fdatasync");
    void *caller = __builtin_return_address(0);
    tell(caller, Call::fdatasync, false, fd, 0);
    const int result = next(fd);
    tell(caller, Call::fdatasync, true, fd, result);
    return result;
}

int openat64(int folder, const char *name, int flags, ...)
{
    static const auto next = daemon_libc::next_definition<decltype(&openat64)>("openat64");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        // The mode is passed only with O_CREAT; reading an argument that was not given is
        // undefined.
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned int));
        va_end(args);
    }
    void *caller = __builtin_return_address(0);
    tell(caller, Call::openat, false, folder, 0);
    const int fd = next(folder, name, flags, mode);
    // The report before carries the folder's descriptor, this one the new file's, or -1 on
    // failure.
    tell(caller, Call::openat, true, fd, fd);
    return fd;
}

// noexcept repeats the C library's own declaration, which a differing one would conflict with.
int fchown(int fd, uid_t owner, gid_t group) noexcept
{
    static const auto next = daemon_libc::next_definition<decltype(&fchown)>("fchown");
    void *caller = __builtin_return_address(0);
    tell(caller, Call::fchown, false, fd, 0);
    const int result = next(fd, owner, group);
    tell(caller, Call::fchown, true, fd, result);
    return result;
}

int fchmod(int fd, mode_t mode) noexcept
{
    static const auto next = daemon_libc::next_definition<decltype(&fchmod)>("fchmod");
    void *caller = __builtin_return_address(0);
    tell(caller, Call::fchmod, false, fd, 0);
    const int result = next(fd, mode);
    tell(caller, Call::fchmod, true, fd, result);
    return result;
}

}  // extern "C"

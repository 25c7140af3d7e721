// SPDX-License-Identifier: MIT
// The stand-ins declared in libc_faults.h.  Each one forwards to the
// next definition in the lookup order (the sanitizer's interceptor, or
// the C library) found with dlsym(RTLD_NEXT); it fails instead only when
// a failure is pending for that call and the caller is the library.
// The names are the ones the library imports on every target it is
// built for (x86_64, i386, armhf, with 64-bit file offsets): openat64,
// fstatat64, renameat, calloc, free, pthread_mutex_init,
// pthread_mutex_destroy, gettimeofday, and at the end fstat64,
// ftruncate64, fchmod, fchown, close, fstatfs64, fdatasync, fsync,
// write and sync_file_range.  calloc and free also count the library's
// blocks, and write its calls; a write can be cut short.
#include "libc_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace libc_faults {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The condition here has to match the one around calloc and free further down. If they drifted
// apart, heap_replaced() would tell the tests to expect block counts that nothing keeps, or to
// skip checks that would work.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr std::size_t kCalls = static_cast<std::size_t>(Call::sync_file_range) + 1;
constexpr long kFatType = 0x4d44;
constexpr char kLibraryName[] = "libwraplog";

// A countdown of 0 means nothing is pending, which is also where it ends up once the failure has
// fired, so one fail_nth gives one failure.
struct Pending {
    std::atomic<int> countdown{0};  // library calls left until the failure
    std::atomic<int> failures{0};
};

// A static inside a function is built on first use, so the table is ready even if a replaced call
// arrives while other files' globals are still being set up. The other shared state here is held
// the same way.
std::array<Pending, kCalls> &pending()
{
    static std::array<Pending, kCalls> table;
    return table;
}

Pending &slot(Call call) { return pending()[static_cast<std::size_t>(call)]; }

struct Counts {
    std::atomic<int> writes{0};
    std::atomic<int> cut_countdown{0};  // library writes left until the cut one
    std::atomic<std::size_t> cut_bytes{0};
    std::atomic<int> cut_reason{0};  // errno of the write after the cut, once
    std::atomic<int> allocated{0};
    std::atomic<int> released{0};
};

Counts &counts()
{
    static Counts table;
    return table;
}

std::mutex &clock_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<timeval> &clock_script()
{
    static std::vector<timeval> times;
    return times;
}

// dladdr finds the loaded object that contains the return address, and returns 0 when there is
// none. Calls from the test itself therefore go straight through and use up no countdown, script
// entry or block count.
bool from_library(void *caller)
{
    Dl_info info{};
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, kLibraryName) != nullptr;
}

// The call log and the actions run after a call (after_nth).
struct Watch {
    std::mutex mutex;
    bool recording = false;
    std::vector<Call> calls;
    std::vector<SyncCall> syncs;
    std::array<int, kCalls> countdown{};
    std::array<std::function<void()>, kCalls> actions;
    std::atomic<bool> fat{false};
};

Watch &watch()
{
    static Watch table;
    return table;
}

// Kept outside Watch so that the replaced calls can skip both the mutex and dladdr while no test
// records or waits for a call. Once on, it stays on until reset().
std::atomic<bool> &watching()
{
    static std::atomic<bool> on{false};
    return on;
}

void note_call(Call call, void *caller)
{
    if (!watching().load() || !from_library(caller)) {
        return;
    }
    Watch &w = watch();
    const std::lock_guard<std::mutex> guard(w.mutex);
    // watching() is also switched on by after_nth, so being here does not yet mean that a log was
    // asked for.
    if (w.recording) {
        w.calls.push_back(call);
    }
}

// Notes a sync or writeback call with its descriptor and range.
void note_sync(Call call, int fd, long long from, long long length, void *caller)
{
    if (!watching().load() || !from_library(caller)) {
        return;
    }
    struct stat info {};
    const bool seen = fstat(fd, &info) == 0;
    const bool folder = seen && S_ISDIR(info.st_mode);
    const unsigned long long inode = seen ? info.st_ino : 0;
    Watch &w = watch();
    const std::lock_guard<std::mutex> guard(w.mutex);
    if (w.recording) {
        w.syncs.push_back(SyncCall{call, fd, inode, folder, from, length});
    }
}

// True when this call, made from `caller`, is the one to fail; the call
// is not noted.
bool take_failure(Call call, void *caller)
{
    Pending &entry = slot(call);
    // The cheap test comes first, so dladdr runs only while a failure is pending.
    if (entry.countdown.load() == 0 || !from_library(caller)) {
        return false;
    }
    // fetch_sub returns the value before the subtraction. With fail_nth(call, 2) the first library
    // call sees 2 and goes through, the second sees 1 and fails, and the third finds 0 above and
    // goes through.
    if (entry.countdown.fetch_sub(1) != 1) {
        return false;
    }
    entry.failures.fetch_add(1);
    return true;
}

// The same, noting the call for record_calls.
bool should_fail(Call call, void *caller)
{
    // Noted before the decision, so a call that is made to fail still appears in the log.
    note_call(call, caller);
    return take_failure(call, caller);
}

// Each library call takes the front entry under the lock, so no entry is handed out twice. With
// two times scripted, the first two calls get them in order and the third falls back to the real
// clock.
bool next_scripted_time(void *caller, timeval *tv)
{
    const std::lock_guard<std::mutex> guard(clock_mutex());
    std::vector<timeval> &times = clock_script();
    if (times.empty() || !from_library(caller)) {
        return false;
    }
    *tv = times.front();
    times.erase(times.begin());
    return true;
}

// RTLD_NEXT searches the objects after the one holding this code, which keeps a replacement from
// finding itself. The cast is unchecked, so Function has to be the exact pointer type; the callers
// take it from their own declaration with decltype.
template <typename Function>
Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Counting starts at this call, and a second fail_nth for the same Call overwrites the first; 0
// cancels it. Different Calls count down independently, so fclose and mutex_destroy can both be
// pending for one close. The tally in failures() is left alone.
void fail_nth(Call call, int nth) { slot(call).countdown.store(nth); }

int failures(Call call) { return slot(call).failures.load(); }

void script_clock(const std::vector<timeval> &times)
{
    const std::lock_guard<std::mutex> guard(clock_mutex());
    clock_script() = times;
}

int library_writes() { return counts().writes.load(); }

void cut_nth_write(int nth, size_t bytes, int reason)
{
    counts().cut_bytes.store(bytes);
    counts().cut_countdown.store(nth);
    counts().cut_reason.store(reason);
}

// The two numbers balance only while the blocks the library frees come from calloc: a block it got
// in another way would add to released alone. Without the replaced calloc and free both stay 0.
HeapCount library_heap() { return {counts().allocated.load(), counts().released.load()}; }

void reset()
{
    for (Pending &entry : pending()) {
        entry.countdown.store(0);
        entry.failures.store(0);
    }
    counts().writes.store(0);
    counts().cut_countdown.store(0);
    counts().cut_reason.store(0);
    counts().allocated.store(0);
    counts().released.store(0);
    script_clock({});
    Watch &w = watch();
    const std::lock_guard<std::mutex> guard(w.mutex);
    w.recording = false;
    w.calls.clear();
    w.syncs.clear();
    w.countdown.fill(0);
    w.actions.fill(nullptr);
    w.fat.store(false);
    watching().store(false);
}

// To be asked before a calloc failure is set or block counts are compared: under a sanitizer the
// failure would stay pending and never fire.
bool heap_replaced() { return !kSanitized; }

}  // namespace libc_faults

// The C library's own allocator under its internal names: calling it
// needs no lookup, and dlsym may itself allocate.
extern "C" void *__libc_calloc(std::size_t count, std::size_t size);
extern "C" void __libc_free(void *block);

namespace libc_faults {

// The caller is handed in because a return address taken here would point into this file, not into
// the library. A refused or failed allocation is not counted, so InitCase "allocation" expects 0
// blocks.
void *calloc_or_fail(std::size_t count, std::size_t size, void *caller)
{
    if (should_fail(Call::calloc, caller)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = __libc_calloc(count, size);
    if (block != nullptr && from_library(caller)) {
        counts().allocated.fetch_add(1);
    }
    return block;
}

void free_counted(void *block, void *caller)
{
    // Freeing null is legal but gives nothing back; counting it would put released ahead of
    // allocated, which skips null as well.
    if (block != nullptr && from_library(caller)) {
        counts().released.fetch_add(1);
    }
    __libc_free(block);
}

// What the library's write does instead of writing it all: -1 with
// errno set when it fails, else the bytes to pass on (all of them
// unless this is the cut write).
ssize_t write_plan(std::size_t length, void *caller)
{
    if (!from_library(caller)) {
        return static_cast<ssize_t>(length);
    }
    Counts &c = counts();
    c.writes.fetch_add(1);
    if (take_failure(Call::write, caller)) {
        errno = ENOSPC;
        return -1;
    }
    if (c.cut_countdown.load() > 0 && c.cut_countdown.fetch_sub(1) == 1) {
        const std::size_t bytes = c.cut_bytes.load();
        return static_cast<ssize_t>(bytes < length ? bytes : length);
    }
    if (c.cut_countdown.load() == 0 && c.cut_reason.load() != 0) {
        errno = c.cut_reason.exchange(0);
        return -1;
    }
    return static_cast<ssize_t>(length);
}

// Runs the action after_nth set for this call, when it is due.
void run_after(Call call, void *caller);

// Whether the library's fstatfs should report FAT.
bool pretending_fat(void *caller);

}  // namespace libc_faults

using libc_faults::Call;
using libc_faults::should_fail;

extern "C" {

int openat64(int folder, const char *name, int flags, ...)
{
    static const auto next = libc_faults::next_definition<decltype(&openat64)>("openat64");
    mode_t mode = 0;
    // The mode is read only when O_CREAT announces it; fetching a variadic argument that was not
    // passed is undefined behaviour.
    if ((flags & O_CREAT) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned));
        va_end(args);
    }
    // Opens are counted under Call::fopen, the folder's included. That is why InitCase "folder"
    // fails the first and "open" the second. Nothing has been opened when the failure is returned.
    if (should_fail(Call::fopen, __builtin_return_address(0))) {
        errno = EMFILE;
        return -1;
    }
    return next(folder, name, flags, mode);
}

ssize_t write(int fd, const void *bytes, std::size_t length)
{
    static const auto next = libc_faults::next_definition<decltype(&write)>("write");
    const ssize_t plan = libc_faults::write_plan(length, __builtin_return_address(0));
    if (plan < 0) {
        return -1;
    }
    return next(fd, bytes, static_cast<std::size_t>(plan));
}

int fstatat64(int folder, const char *name, struct stat64 *info, int flags) noexcept
{
    static const auto next = libc_faults::next_definition<decltype(&fstatat64)>("fstatat64");
    if (should_fail(Call::stat, __builtin_return_address(0))) {
        errno = EIO;
        return -1;
    }
    return next(folder, name, info, flags);
}

int renameat(int from_folder, const char *from, int to_folder, const char *to) noexcept
{
    static const auto next = libc_faults::next_definition<decltype(&renameat)>("renameat");
    void *caller = __builtin_return_address(0);
    // A failed rename leaves both names as they were and returns before run_after, so it does not
    // count towards after_nth.
    if (should_fail(Call::rename, caller)) {
        errno = EXDEV;
        return -1;
    }
    const int result = next(from_folder, from, to_folder, to);
    // Runs whether or not the real rename succeeded, and before the library sees the result, so
    // the action can change the folder between the rename and the library's next step.
    libc_faults::run_after(Call::rename, caller);
    return result;
}

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) noexcept
{
    static const auto next =
        libc_faults::next_definition<decltype(&pthread_mutex_init)>("pthread_mutex_init");
    // The pthread calls return their error number directly and do not report through errno.
    if (should_fail(Call::mutex_init, __builtin_return_address(0))) {
        return EAGAIN;
    }
    return next(mutex, attr);
}

int pthread_mutex_destroy(pthread_mutex_t *mutex) noexcept
{
    static const auto next =
        libc_faults::next_definition<decltype(&pthread_mutex_destroy)>("pthread_mutex_destroy");
    const bool fail = should_fail(Call::mutex_destroy, __builtin_return_address(0));
    // Destroyed for real before EBUSY is reported, so an injected failure leaves no live mutex
    // behind in memory the library is about to release.
    const int result = next(mutex);
    return fail ? EBUSY : result;
}

int gettimeofday(timeval *tv, void *tz) noexcept
{
    static const auto next = libc_faults::next_definition<decltype(&gettimeofday)>("gettimeofday");
    if (libc_faults::next_scripted_time(__builtin_return_address(0), tv)) {
        return 0;
    }
    return next(tv, tz);
}

// calloc and free are replaced only without a sanitizer: their runtimes
// own the heap, and a block from elsewhere would not be theirs to free.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if !defined(__has_feature)
void *calloc(std::size_t count, std::size_t size) noexcept
{
    return libc_faults::calloc_or_fail(count, size, __builtin_return_address(0));
}
void free(void *block) noexcept { libc_faults::free_counted(block, __builtin_return_address(0)); }
#elif !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer)
// The same pair as above, for preprocessors that know __has_feature; others could not parse the
// condition, hence the separate branch. A change to one pair belongs in the other too.
void *calloc(std::size_t count, std::size_t size) noexcept
{
    return libc_faults::calloc_or_fail(count, size, __builtin_return_address(0));
}
void free(void *block) noexcept { libc_faults::free_counted(block, __builtin_return_address(0)); }
#endif
#endif

}  // extern "C"

namespace libc_faults {

// The count starts here and replaces any action already waiting for the same Call. renameat is the
// one replacement that calls run_after, so another needs that step before its actions can run. The
// action must not be empty: calling it would throw, and renameat is noexcept, so the program would
// end.
void after_nth(Call call, int nth, std::function<void()> action)
{
    Watch &w = watch();
    const std::lock_guard<std::mutex> guard(w.mutex);
    w.countdown[static_cast<std::size_t>(call)] = nth;
    w.actions[static_cast<std::size_t>(call)] = std::move(action);
    watching().store(true);
}

void run_after(Call call, void *caller)
{
    if (!watching().load() || !from_library(caller)) {
        return;
    }
    std::function<void()> action;
    {
        Watch &w = watch();
        const std::lock_guard<std::mutex> guard(w.mutex);
        int &left = w.countdown[static_cast<std::size_t>(call)];
        // Zero means nothing is waiting. With nth 2 the first call leaves 1 and returns; the
        // second reaches 0 and goes on to take the action.
        if (left == 0 || --left != 0) {
            return;
        }
        action = std::move(w.actions[static_cast<std::size_t>(call)]);
    }
    // Run after the lock is dropped: the mutex is not recursive, so an action that called
    // after_nth, or led the library into another replaced call, would otherwise lock it twice.
    // Having been moved out, the action runs once.
    action();
}

// Adds to whatever the log already holds; only reset() empties it.
void record_calls()
{
    Watch &w = watch();
    const std::lock_guard<std::mutex> guard(w.mutex);
    w.recording = true;
    watching().store(true);
}

// Returns a copy made under the lock, so the caller can walk it while other threads still make
// calls.
std::vector<Call> recorded_calls()
{
    Watch &w = watch();
    const std::lock_guard<std::mutex> guard(w.mutex);
    return w.calls;
}

std::vector<SyncCall> recorded_syncs()
{
    Watch &w = watch();
    const std::lock_guard<std::mutex> guard(w.mutex);
    return w.syncs;
}

void pretend_fat() { watch().fat.store(true); }

bool pretending_fat(void *caller) { return watch().fat.load() && from_library(caller); }

}  // namespace libc_faults

// The calls the library makes on descriptors, added with the
// folder-relative names.
extern "C" {

int fstat64(int fd, struct stat64 *info) noexcept
{
    static const auto next = libc_faults::next_definition<decltype(&fstat64)>("fstat64");
    // Every fstat of the library counts, so nth picks the file. In a wrap the first looks at the
    // full file (HeritageCase "look_at_the_full_file") and the second at the fresh one (ReopenCase
    // "look").
    if (should_fail(Call::fstat, __builtin_return_address(0))) {
        errno = EIO;
        return -1;
    }
    return next(fd, info);
}

int ftruncate64(int fd, off64_t length) noexcept
{
    static const auto next = libc_faults::next_definition<decltype(&ftruncate64)>("ftruncate64");
    // The file keeps its length and text, which is what lets the restart test find the old bytes
    // still in P.
    if (should_fail(Call::ftruncate, __builtin_return_address(0))) {
        errno = EIO;
        return -1;
    }
    return next(fd, length);
}

int fchmod(int fd, mode_t mode) noexcept
{
    static const auto next = libc_faults::next_definition<decltype(&fchmod)>("fchmod");
    if (should_fail(Call::fchmod, __builtin_return_address(0))) {
        errno = EPERM;
        return -1;
    }
    return next(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) noexcept
{
    static const auto next = libc_faults::next_definition<decltype(&fchown)>("fchown");
    if (should_fail(Call::fchown, __builtin_return_address(0))) {
        errno = EPERM;
        return -1;
    }
    return next(fd, owner, group);
}

int close(int fd)
{
    static const auto next = libc_faults::next_definition<decltype(&close)>("close");
    const bool fail = should_fail(Call::close, __builtin_return_address(0));
    // Closed for real first, so an injected failure does not itself leak the descriptor.
    const int result = next(fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return result;
}

int fstatfs64(int fd, struct statfs64 *info) noexcept
{
    static const auto next = libc_faults::next_definition<decltype(&fstatfs64)>("fstatfs64");
    void *caller = __builtin_return_address(0);
    if (should_fail(Call::fstatfs, caller)) {
        errno = EIO;
        return -1;
    }
    const int result = next(fd, info);
    // Only a successful call has filled in info. Just the type is replaced; the other fields, the
    // name length limit among them, remain those of the real file system.
    if (result == 0 && libc_faults::pretending_fat(caller)) {
        info->f_type = libc_faults::kFatType;
    }
    return result;
}

int fdatasync(int fd)
{
    static const auto next = libc_faults::next_definition<decltype(&fdatasync)>("fdatasync");
    libc_faults::note_sync(Call::fdatasync, fd, 0, 0, __builtin_return_address(0));
    if (should_fail(Call::fdatasync, __builtin_return_address(0))) {
        errno = EIO;
        return -1;
    }
    return next(fd);
}

int fsync(int fd)
{
    static const auto next = libc_faults::next_definition<decltype(&fsync)>("fsync");
    libc_faults::note_sync(Call::fsync, fd, 0, 0, __builtin_return_address(0));
    if (should_fail(Call::fsync, __builtin_return_address(0))) {
        errno = EIO;
        return -1;
    }
    return next(fd);
}

int sync_file_range(int fd, off64_t from, off64_t length, unsigned int flags)
{
    static const auto next =
        libc_faults::next_definition<decltype(&sync_file_range)>("sync_file_range");
    void *caller = __builtin_return_address(0);
    libc_faults::note_sync(Call::sync_file_range, fd, from, length, caller);
    if (should_fail(Call::sync_file_range, caller)) {
        errno = EIO;
        return -1;
    }
    const int result = next(fd, from, length, flags);
    libc_faults::run_after(Call::sync_file_range, caller);
    return result;
}

}  // extern "C"

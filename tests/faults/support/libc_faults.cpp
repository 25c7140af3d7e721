// SPDX-License-Identifier: MIT
// The stand-ins declared in libc_faults.h.  Each one forwards to the
// next definition in the lookup order (the sanitizer's interceptor, or
// the C library) found with dlsym(RTLD_NEXT); it fails instead only when
// a failure is pending for that call and the caller is the library.
// The names are the ones the library imports on every target it is
// built for (x86_64, i386, armhf, with 64-bit file offsets): fopen64,
// stat64, fclose, fputs, fflush, rename, calloc, free,
// pthread_mutex_init, pthread_mutex_destroy and gettimeofday.  calloc
// and free also count the library's blocks, and fflush can be made to
// keep failing on a stream whose error flag is set.
#include "libc_faults.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace libc_faults {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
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

constexpr std::size_t kCalls = static_cast<std::size_t>(Call::mutex_destroy) + 1;
constexpr char kLibraryName[] = "libwraplog";

struct Pending {
    std::atomic<int> countdown{0};  // library calls left until the failure
    std::atomic<int> failures{0};
};

std::array<Pending, kCalls> &pending()
{
    static std::array<Pending, kCalls> table;
    return table;
}

Pending &slot(Call call) { return pending()[static_cast<std::size_t>(call)]; }

struct Counts {
    std::atomic<bool> sticky_flush{false};
    std::atomic<int> flushes{0};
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

bool from_library(void *caller)
{
    Dl_info info{};
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, kLibraryName) != nullptr;
}

// True when this call, made from `caller`, is the one to fail.
bool should_fail(Call call, void *caller)
{
    Pending &entry = slot(call);
    if (entry.countdown.load() == 0 || !from_library(caller)) {
        return false;
    }
    if (entry.countdown.fetch_sub(1) != 1) {
        return false;
    }
    entry.failures.fetch_add(1);
    return true;
}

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

template <typename Function>
Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void fail_nth(Call call, int nth) { slot(call).countdown.store(nth); }

int failures(Call call) { return slot(call).failures.load(); }

void script_clock(const std::vector<timeval> &times)
{
    const std::lock_guard<std::mutex> guard(clock_mutex());
    clock_script() = times;
}

void make_flush_errors_sticky() { counts().sticky_flush.store(true); }

int library_flushes() { return counts().flushes.load(); }

HeapCount library_heap() { return {counts().allocated.load(), counts().released.load()}; }

void reset()
{
    for (Pending &entry : pending()) {
        entry.countdown.store(0);
        entry.failures.store(0);
    }
    counts().sticky_flush.store(false);
    counts().flushes.store(0);
    counts().allocated.store(0);
    counts().released.store(0);
    script_clock({});
}

bool heap_replaced() { return !kSanitized; }

}  // namespace libc_faults

// The C library's own allocator under its internal names: calling it
// needs no lookup, and dlsym may itself allocate.
extern "C" void *__libc_calloc(std::size_t count, std::size_t size);
extern "C" void __libc_free(void *block);

namespace libc_faults {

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
    if (block != nullptr && from_library(caller)) {
        counts().released.fetch_add(1);
    }
    __libc_free(block);
}

// A sticky C library fails every flush while the error flag is set.
bool flush_refused(std::FILE *stream, void *caller)
{
    if (!from_library(caller)) {
        return false;
    }
    counts().flushes.fetch_add(1);
    return counts().sticky_flush.load() && stream != nullptr && ferror(stream) != 0;
}

}  // namespace libc_faults

using libc_faults::Call;
using libc_faults::should_fail;

extern "C" {

std::FILE *fopen64(const char *path, const char *mode)
{
    static const auto next = libc_faults::next_definition<decltype(&fopen64)>("fopen64");
    if (should_fail(Call::fopen, __builtin_return_address(0))) {
        errno = EMFILE;
        return nullptr;
    }
    return next(path, mode);
}

int fclose(std::FILE *stream)
{
    static const auto next = libc_faults::next_definition<decltype(&fclose)>("fclose");
    const bool fail = should_fail(Call::fclose, __builtin_return_address(0));
    const int result = next(stream);
    if (fail) {
        errno = EIO;
        return EOF;
    }
    return result;
}

int fputs(const char *text, std::FILE *stream)
{
    static const auto next = libc_faults::next_definition<decltype(&fputs)>("fputs");
    if (should_fail(Call::fputs, __builtin_return_address(0))) {
        errno = ENOSPC;
        return EOF;
    }
    return next(text, stream);
}

int fflush(std::FILE *stream)
{
    static const auto next = libc_faults::next_definition<decltype(&fflush)>("fflush");
    if (libc_faults::flush_refused(stream, __builtin_return_address(0))) {
        errno = EIO;
        return EOF;
    }
    return next(stream);
}

int stat64(const char *path, struct stat64 *info) noexcept
{
    static const auto next = libc_faults::next_definition<decltype(&stat64)>("stat64");
    if (should_fail(Call::stat, __builtin_return_address(0))) {
        errno = EIO;
        return -1;
    }
    return next(path, info);
}

int rename(const char *from, const char *to) noexcept
{
    static const auto next = libc_faults::next_definition<decltype(&rename)>("rename");
    if (should_fail(Call::rename, __builtin_return_address(0))) {
        errno = EXDEV;
        return -1;
    }
    return next(from, to);
}

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) noexcept
{
    static const auto next =
        libc_faults::next_definition<decltype(&pthread_mutex_init)>("pthread_mutex_init");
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
void *calloc(std::size_t count, std::size_t size) noexcept
{
    return libc_faults::calloc_or_fail(count, size, __builtin_return_address(0));
}
void free(void *block) noexcept { libc_faults::free_counted(block, __builtin_return_address(0)); }
#endif
#endif

}  // extern "C"

// SPDX-License-Identifier: MIT
// The handle and the helpers shared by the three parts of the library:
// the handle's life (handle.cpp), the record write (record_write.cpp)
// and the size check with the wrap (wrap.cpp).
#ifndef WRAPLOG_INTERNAL_H
#define WRAPLOG_INTERNAL_H

#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include "wraplog.h"

namespace wraplog {

constexpr size_t kPathMax = WRAPLOG_PATH_MAX;
constexpr size_t kPathField = kPathMax + 1;  // room for the NUL
constexpr size_t kRecordMax = WRAPLOG_RECORD_MAX;
constexpr size_t kRecordBuffer = kRecordMax + 1;
// Path, '.', up to 10 digits of a positive int, NUL.
constexpr size_t kNameBuffer = kPathMax + 1 + 10 + 1;
// The notice is at most 57 characters; this never cuts it.
constexpr size_t kNoticeBuffer = 129;
constexpr int32_t kCountMax = INT32_MAX;

static_assert(sizeof(int) == sizeof(int32_t),
              "counts and limits are 32-bit ints");

// Taking a handle's mutex when other threads write too.  A waiter that
// blocks in the mutex makes every unlock a wake-up system call and hands
// the lock, record by record, to a thread that was asleep on another CPU:
// a shared log then keeps well under its one-thread rate.  So waiters
// sleep outside the mutex, and the thread that has the log writes
// records in a row on its own CPU: a turn.  (First, for kEntryNanos, a
// thread that finds the mutex taken just tries it again: one record
// frees it sooner than any sleep could end.)  A waiter ends the turn once
// kTurnRecords records for each waiting thread have been written since it
// began to wait (or kTurnNanos for each, when records are slow): it counts
// itself as starving and blocks in the mutex, and while any waiter
// starves nobody else takes the mutex, so the holder's next unlock hands
// it over.  A call thus waits about one turn for each other writer, and
// only one call in a turn waits at all.  Between turns a waiter takes a
// free mutex only when nobody has taken it for kQuietNanos: a log written
// flat out is taken again within a record, while one written now and
// then is left free between records and needs no turns.  The counts
// beside the mutex only steer: every path ends in pthread_mutex_trylock
// or pthread_mutex_lock, and the waiting and starving counts are back
// where they were when the call returns.  The benchmark in bench/
// measures this beside spinning, yielding and plain backoff.
constexpr unsigned kTurnRecords = 150;
constexpr int64_t kTurnNanos = 1000000;
constexpr int64_t kQuietNanos = 3000;
constexpr int64_t kEntryNanos = 3000;
constexpr long kLockFirstPauseNanos = 1000;
constexpr long kLockMaxPauseNanos = 128000;
constexpr int64_t kNanosPerSecond = 1000000000;
// One word counts the waiting threads (high half) and, of them, the
// starving ones (low half).
constexpr unsigned kStarvingOne = 1;
constexpr unsigned kWaitingOne = 1U << 16;
constexpr unsigned kStarvingMask = kWaitingOne - 1;

// A count shared by the writers of one handle, read and changed
// atomically without ordering: it only steers who tries the mutex.  The
// compiler's builtins stand in for <atomic>, which a build against a bare
// C library's headers (musl) does not have.  It lives in the calloc'd
// handle, so no constructor would ever run: zero-filled means zero.
// cppcheck-suppress noConstructor
class RelaxedCount {
public:
    [[nodiscard]] unsigned load() const { return __atomic_load_n(&value_, __ATOMIC_RELAXED); }
    void store(unsigned n) { __atomic_store_n(&value_, n, __ATOMIC_RELAXED); }
    void add(unsigned n) { __atomic_fetch_add(&value_, n, __ATOMIC_RELAXED); }
    void sub(unsigned n) { __atomic_fetch_sub(&value_, n, __ATOMIC_RELAXED); }

private:
    unsigned value_;
};

// The lock's counts, kept in the handle beside its mutex; zero-filled
// with the handle.
struct LockTurns {
    RelaxedCount queue;  // waiting and starving threads
    RelaxedCount taken;  // times the mutex was taken, mod 2^32
};

inline int64_t monotonic_nanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

// Takes the mutex if it is free and no waiter starves.
inline bool try_in_turn(pthread_mutex_t &mutex, const LockTurns &turns)
{
    return (turns.queue.load() & kStarvingMask) == 0 &&
           pthread_mutex_trylock(&mutex) == 0;
}

// Watches the count of takes for kQuietNanos: true when it stayed at seen.
inline bool quiet_since(const LockTurns &turns, unsigned seen)
{
    const int64_t until = monotonic_nanos() + kQuietNanos;
    while (monotonic_nanos() < until) {
        if (turns.taken.load() != seen) {
            return false;
        }
    }
    return true;
}

inline bool try_for_entry(pthread_mutex_t &mutex, const LockTurns &turns)
{
    const int64_t until = monotonic_nanos() + kEntryNanos;
    do {
        if (try_in_turn(mutex, turns)) {
            return true;
        }
    } while (monotonic_nanos() < until);
    return false;
}

inline void lock_starving(pthread_mutex_t &mutex, LockTurns &turns)
{
    turns.queue.add(kStarvingOne);
    pthread_mutex_lock(&mutex);
    turns.queue.sub(kStarvingOne);
}

inline void lock_contended(pthread_mutex_t &mutex, LockTurns &turns)
{
    if (try_for_entry(mutex, turns)) {
        return;
    }
    turns.queue.add(kWaitingOne);
    const unsigned start = turns.taken.load();
    const int64_t since = monotonic_nanos();
    long pause_nanos = kLockFirstPauseNanos;
    for (;;) {
        const timespec pause{0, pause_nanos};
        nanosleep(&pause, nullptr);
        if (pause_nanos < kLockMaxPauseNanos) {
            pause_nanos *= 2;
        }
        const unsigned now = turns.taken.load();
        const unsigned waiting = turns.queue.load() / kWaitingOne;
        if (now - start >= kTurnRecords * waiting ||
            monotonic_nanos() - since >= kTurnNanos * waiting) {
            lock_starving(mutex, turns);
            break;
        }
        if (quiet_since(turns, now) && try_in_turn(mutex, turns)) {
            break;
        }
    }
    turns.queue.sub(kWaitingOne);
}

// Holds a handle's mutex for one scope.  The results of lock and unlock
// are not examined: a default mutex that was initialised cannot fail
// either for a caller that follows the calling rules.
class LockGuard {
public:
    LockGuard(pthread_mutex_t &mutex, LockTurns &turns) : mutex_(mutex)
    {
        if (!try_in_turn(mutex_, turns)) {
            lock_contended(mutex_, turns);
        }
        // Only the holder writes it.
        turns.taken.store(turns.taken.load() + 1);
    }
    ~LockGuard() { pthread_mutex_unlock(&mutex_); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    pthread_mutex_t &mutex_;
};

// Adds n (never negative) to a byte count, stopping at kCountMax so the
// count never wraps negative and still reaches any limit.
inline int32_t saturating_add(int32_t count, int32_t n)
{
    return n > kCountMax - count ? kCountMax : count + n;
}

// Run after each counted record with the handle's mutex held: wraps the
// trace files once the count has reached max_size.  Returns false when a
// wrap was due and failed, so the write must report 0.
bool size_check_locked(file_log_handle *log);

// The last component of a path: what follows its last '/', or the whole
// path.  The log's names are taken relative to its folder with it.
inline const char *last_component(const char *path)
{
    const char *name = path;
    for (const char *c = path; *c != '\0'; ++c) {
        if (*c == '/') {
            name = c + 1;
        }
    }
    return name;
}

// The file system type of FAT (vfat, msdos), from fstatfs: a renamed
// file's entry there keeps its old size until the file is synced.
constexpr long kFatMagic = 0x4d44;

// No descriptor: the value open calls return on failure.
constexpr int kNoDescriptor = -1;

// How the log's files are opened for writing: at the end (so a file
// someone emptied is not refilled with NULs up to the old offset), never
// as a controlling terminal, and closed in any program the host execs.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC;
// The mode a new P gets at open, before the umask, as fopen gives it.
constexpr mode_t kNewFileMode = 0666;
// The permission bits a fresh P takes over from the file it replaces.
constexpr mode_t kPermissionBits = 0777;

// Devices, FIFOs and sockets: files that others use too, and that the
// wrap never moves, replaces or writes anew.
inline bool is_special(mode_t mode)
{
    const mode_t type = mode & S_IFMT;
    return type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK;
}

}  // namespace wraplog

// The whole state of one open log; one heap block, zero-filled.
struct file_log_handle {
    FILE *stream;           // current file; null once a reopen failed
    int32_t current_size;   // bytes counted since open or last wrap
    int32_t wrapped_files;  // numbered files this handle accounts for
    int32_t max_files;      // numbered files to keep
    int32_t max_size;       // count at which the files wrap
    char path[wraplog::kPathField];
    pthread_mutex_t lock;   // serialises writes and wraps
    // Added beside the mutex: the counts that give writers turns.
    wraplog::LockTurns lock_turns;
    // Added last: the folder P was opened in, kept open, so that every
    // name of a wrap is taken in it however the path changes later.
    int folder;
    // Whether the folder's file system keeps a renamed file's old size
    // until the file itself is synced (FAT), so a wrap syncs each file it
    // renames.
    bool sync_renamed;
};

#endif  // WRAPLOG_INTERNAL_H

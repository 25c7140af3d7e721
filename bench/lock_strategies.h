// SPDX-License-Identifier: MIT
// Ways of taking a default POSIX mutex, measured side by side by the
// benchmark.  Each strategy takes the mutex with pthread_mutex_trylock or
// pthread_mutex_lock, so the mutex and its semantics stay those of a
// default mutex; they differ only in what a thread does while it waits.
#ifndef WRAPLOG_BENCH_LOCK_STRATEGIES_H
#define WRAPLOG_BENCH_LOCK_STRATEGIES_H

#include <pthread.h>
#include <sched.h>

#include <time.h>

#include <atomic>
#include <cstdint>

namespace bench {

// The mutex and the state that some strategies keep beside it.  The
// state-free strategies ignore the counters.
struct LockSite {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<int> spin_estimate{0};  // adaptive: spins that paid off
    std::atomic<int> contenders{0};     // few-waiters: threads not yet in
    std::atomic<unsigned> queue{0};     // bounds, turns: waiting, starving
    std::atomic<unsigned> taken{0};     // turns: times the mutex was taken
};

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

constexpr int kBoundedSpins = 100;
constexpr int kLongSpins = 1000;
constexpr int kYields = 16;
constexpr int kAdaptiveMax = 1000;
constexpr int kAdaptiveFloor = 10;
constexpr int kFewWaiters = 2;

// Blocks at once.
struct Plain {
    static constexpr const char *name = "plain";
    static void lock(LockSite &site) { pthread_mutex_lock(&site.mutex); }
};

// Tries the lock up to Spins times, then blocks.
template <int Spins>
struct BoundedSpin {
    static constexpr const char *name =
        Spins == kBoundedSpins ? "spin100" : "spin1000";
    static void lock(LockSite &site)
    {
        for (int i = 0; i < Spins; ++i) {
            if (pthread_mutex_trylock(&site.mutex) == 0) {
                return;
            }
            cpu_relax();
        }
        pthread_mutex_lock(&site.mutex);
    }
};

// Spins up to twice what recent acquisitions needed, then blocks; the
// estimate moves an eighth of the way to each new count.
struct AdaptiveSpin {
    static constexpr const char *name = "adaptive";
    static void lock(LockSite &site)
    {
        if (pthread_mutex_trylock(&site.mutex) == 0) {
            return;
        }
        const int estimate = site.spin_estimate.load(std::memory_order_relaxed);
        int limit = 2 * estimate + kAdaptiveFloor;
        if (limit > kAdaptiveMax) {
            limit = kAdaptiveMax;
        }
        int spins = 0;
        while (pthread_mutex_trylock(&site.mutex) != 0) {
            if (++spins >= limit) {
                pthread_mutex_lock(&site.mutex);
                break;
            }
            cpu_relax();
        }
        site.spin_estimate.store(estimate + (spins - estimate) / 8,
                                 std::memory_order_relaxed);
    }
};

// Spins only while fewer than kFewWaiters other threads are already
// waiting: with more, the lock will not come round soon anyway.
struct FewWaitersSpin {
    static constexpr const char *name = "few-waiters";
    static void lock(LockSite &site)
    {
        if (pthread_mutex_trylock(&site.mutex) == 0) {
            return;
        }
        const int ahead = site.contenders.fetch_add(1, std::memory_order_relaxed);
        if (ahead < kFewWaiters) {
            for (int i = 0; i < kLongSpins; ++i) {
                cpu_relax();
                if (pthread_mutex_trylock(&site.mutex) == 0) {
                    site.contenders.fetch_sub(1, std::memory_order_relaxed);
                    return;
                }
            }
        }
        pthread_mutex_lock(&site.mutex);
        site.contenders.fetch_sub(1, std::memory_order_relaxed);
    }
};

// Gives the CPU away between tries, then blocks.
struct YieldSpin {
    static constexpr const char *name = "yield";
    static void lock(LockSite &site)
    {
        for (int i = 0; i < kYields; ++i) {
            if (pthread_mutex_trylock(&site.mutex) == 0) {
                return;
            }
            sched_yield();
        }
        pthread_mutex_lock(&site.mutex);
    }
};

// Spins a short while, then yields a few times, then blocks: spinning
// covers a holder that is running, yielding one that was preempted.
struct SpinThenYield {
    static constexpr const char *name = "spin+yield";
    static void lock(LockSite &site)
    {
        for (int i = 0; i < kBoundedSpins; ++i) {
            if (pthread_mutex_trylock(&site.mutex) == 0) {
                return;
            }
            cpu_relax();
        }
        YieldSpin::lock(site);
    }
};

constexpr int kBackoffSpins = 50;
constexpr long kBackoffFirstNanos = 1000;

// Tries briefly (when Spin), then sleeps between tries, the pause doubling
// from 1 us up to MaxNanos (state local to the call), and blocks after
// Sleeps tries.  A waiter that sleeps outside the mutex leaves it free of
// sleepers, so the holder's unlock needs no wake-up and the holder runs
// several records in a row on its own CPU.
template <bool Spin, long MaxNanos, int Sleeps>
struct BackoffImpl {
    static void lock(LockSite &site)
    {
        for (int i = 0; Spin && i < kBackoffSpins; ++i) {
            if (pthread_mutex_trylock(&site.mutex) == 0) {
                return;
            }
            cpu_relax();
        }
        long nanos = kBackoffFirstNanos;
        for (int i = 0; i < Sleeps; ++i) {
            if (pthread_mutex_trylock(&site.mutex) == 0) {
                return;
            }
            const timespec pause{0, nanos};
            nanosleep(&pause, nullptr);
            if (nanos < MaxNanos) {
                nanos *= 2;
            }
        }
        pthread_mutex_lock(&site.mutex);
    }
};

struct Sleep : BackoffImpl<false, 1000, 64> {
    static constexpr const char *name = "sleep";
};
struct Backoff : BackoffImpl<false, 64000, 64> {
    static constexpr const char *name = "backoff";
};
struct SpinBackoff : BackoffImpl<true, 64000, 64> {
    static constexpr const char *name = "spin+backoff";
};
struct LongBackoff : BackoffImpl<false, 1024000, 64> {
    static constexpr const char *name = "backoff1ms";
};
struct ShortBackoff : BackoffImpl<false, 64000, 8> {
    static constexpr const char *name = "backoff8";
};

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kNanosPerMicro = 1000;

inline std::int64_t monotonic_nanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

inline void pause_nanos(long nanos)
{
    const timespec pause{0, nanos};
    nanosleep(&pause, nullptr);
}

// The waiting and starving threads, in one word as in the library.
constexpr unsigned kStarvingOne = 1;
constexpr unsigned kWaitingOne = 1U << 16;
constexpr unsigned kStarvingMask = kWaitingOne - 1;

// Takes the mutex if it is free and no waiter starves.
inline bool try_unless_starving(LockSite &site)
{
    return (site.queue.load(std::memory_order_relaxed) & kStarvingMask) == 0 &&
           pthread_mutex_trylock(&site.mutex) == 0;
}

// A starving waiter: nobody else takes the mutex until it has it.
inline void take_starving(LockSite &site)
{
    site.queue.fetch_add(kStarvingOne, std::memory_order_relaxed);
    pthread_mutex_lock(&site.mutex);
    site.queue.fetch_sub(kStarvingOne, std::memory_order_relaxed);
}

// A handoff bound in time: the holder and the waiters (sleeping between
// tries, as backoff does) may take the lock again and again only while
// no waiter has waited longer than BoundMicros, or, with PerWaiter,
// BoundMicros for each thread waiting.  A waiter past its bound starves.
template <long BoundMicros, bool PerWaiter>
struct TimeBoundImpl {
    static constexpr long kMaxPauseNanos = 64000;
    static void lock(LockSite &site)
    {
        if (try_unless_starving(site)) {
            return;
        }
        site.queue.fetch_add(kWaitingOne, std::memory_order_relaxed);
        const std::int64_t start = monotonic_nanos();
        long nanos = kBackoffFirstNanos;
        for (;;) {
            pause_nanos(nanos);
            if (nanos < kMaxPauseNanos) {
                nanos *= 2;
            }
            if (try_unless_starving(site)) {
                break;
            }
            const unsigned waiting =
                PerWaiter ? site.queue.load(std::memory_order_relaxed) / kWaitingOne : 1;
            if (monotonic_nanos() - start >= BoundMicros * kNanosPerMicro * waiting) {
                take_starving(site);
                break;
            }
        }
        site.queue.fetch_sub(kWaitingOne, std::memory_order_relaxed);
    }
};

struct Bound500 : TimeBoundImpl<500, false> {
    static constexpr const char *name = "bound500";
};
struct Bound200PerWaiter : TimeBoundImpl<200, true> {
    static constexpr const char *name = "bound200w";
};

// Turns counted in records: once TurnRecords records for each waiting
// thread have been taken since a waiter began to wait (or kTurnNanos for
// each have passed), it starves.  With the log written flat out each
// thread gets turns of about TurnRecords records, whatever the number of
// threads.  Between turns a waiter takes a free mutex only while the log
// looks quiet: with QuietNanos, when nobody took it for that long; else
// when fewer than kIdleRecords were taken since its last try, which keeps
// a log written often but not flat out in turns too.  Its pauses double
// up to DoubleTo, or, with none, are half the time the rest of its wait
// should take at the rate seen so far.  With EntryNanos a thread that
// finds the mutex taken tries it that long before it waits.
constexpr unsigned kIdleRecords = 4;
constexpr std::int64_t kTurnNanos = 1000000;
constexpr long kTurnMaxPauseNanos = 256000;

// True when nobody took the mutex for QuietNanos after `seen` was read:
// a log written flat out is taken again within a record.
template <long QuietNanos>
bool quiet_for(const LockSite &site, unsigned seen)
{
    const std::int64_t until = monotonic_nanos() + QuietNanos;
    while (monotonic_nanos() < until) {
        if (site.taken.load(std::memory_order_relaxed) != seen) {
            return false;
        }
    }
    return true;
}

// Tries the mutex for EntryNanos, a clock read between tries.
template <long EntryNanos>
bool try_for(LockSite &site)
{
    const std::int64_t until = monotonic_nanos() + EntryNanos;
    do {
        if (try_unless_starving(site)) {
            return true;
        }
    } while (monotonic_nanos() < until);
    return false;
}

template <unsigned TurnRecords, long QuietNanos = 0, long DoubleTo = 0, long EntryNanos = 0>
struct TurnsImpl {
    static long next_pause(long last, std::int64_t elapsed, unsigned seen, unsigned due)
    {
        if (DoubleTo > 0) {
            return last < DoubleTo ? 2 * last : DoubleTo;
        }
        if (seen == 0) {
            return last < kTurnMaxPauseNanos ? 2 * last : kTurnMaxPauseNanos;
        }
        const std::int64_t aim = elapsed * (due - seen) / seen / 2;
        return aim < kBackoffFirstNanos   ? kBackoffFirstNanos
               : aim > kTurnMaxPauseNanos ? kTurnMaxPauseNanos
                                          : static_cast<long>(aim);
    }
    static void wait(LockSite &site)
    {
        site.queue.fetch_add(kWaitingOne, std::memory_order_relaxed);
        const unsigned start = site.taken.load(std::memory_order_relaxed);
        const std::int64_t since = monotonic_nanos();
        unsigned last = start;
        long nanos = kBackoffFirstNanos;
        for (;;) {
            pause_nanos(nanos);
            const unsigned now = site.taken.load(std::memory_order_relaxed);
            const std::int64_t elapsed = monotonic_nanos() - since;
            const unsigned waiting =
                site.queue.load(std::memory_order_relaxed) / kWaitingOne;
            const unsigned due = TurnRecords * waiting;
            if (now - start >= due || elapsed >= kTurnNanos * waiting) {
                take_starving(site);
                break;
            }
            const bool quiet =
                QuietNanos > 0 ? quiet_for<QuietNanos>(site, now) : now - last < kIdleRecords;
            if (quiet && try_unless_starving(site)) {
                break;
            }
            last = now;
            nanos = next_pause(nanos, elapsed, now - start, due);
        }
        site.queue.fetch_sub(kWaitingOne, std::memory_order_relaxed);
    }
    static void lock(LockSite &site)
    {
        if (!try_unless_starving(site) && (EntryNanos == 0 || !try_for<EntryNanos>(site))) {
            wait(site);
        }
        // Only the holder writes it.
        site.taken.store(site.taken.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    }
};

// The turns of the library: a thread that finds the mutex taken tries it
// for 3 us before it waits; a waiter takes a free mutex only after nobody
// took it for 3 us; pauses double up to 128 us.
constexpr long kQuietNanos = 3000;
constexpr long kTurnPauseNanos = 128000;
constexpr long kEntryNanos = 3000;

struct TurnsIdle : TurnsImpl<150> {
    static constexpr const char *name = "turns-idle";
};
struct TurnsQuiet : TurnsImpl<150, kQuietNanos, kTurnPauseNanos> {
    static constexpr const char *name = "turns-quiet";
};
struct Turns100 : TurnsImpl<100, kQuietNanos, kTurnPauseNanos, kEntryNanos> {
    static constexpr const char *name = "turns100";
};
struct Turns : TurnsImpl<150, kQuietNanos, kTurnPauseNanos, kEntryNanos> {
    static constexpr const char *name = "turns";
};
struct Turns200 : TurnsImpl<200, kQuietNanos, kTurnPauseNanos, kEntryNanos> {
    static constexpr const char *name = "turns200";
};

template <typename Strategy>
class Guard {
public:
    explicit Guard(LockSite &site) : site_(site) { Strategy::lock(site_); }
    ~Guard() { pthread_mutex_unlock(&site_.mutex); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    LockSite &site_;
};

}  // namespace bench

#endif  // WRAPLOG_BENCH_LOCK_STRATEGIES_H

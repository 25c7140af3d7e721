// Ways of taking a default POSIX mutex, measured side by side by the
// benchmark.  Each strategy ends in pthread_mutex_lock, so the mutex and
// its semantics stay those of a default mutex; they differ only in what a
// thread does before it blocks.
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
    std::atomic<int> starving{0};       // bounded: waiters past their bound
    std::atomic<int> waiting{0};        // bounded: threads in the slow path
    std::atomic<unsigned> taken{0};     // turns: times the mutex was taken
    std::atomic<unsigned> queue{0};     // turns: waiting and starving threads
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

// A handoff bound: the holder and the other waiters may take the lock
// again and again (sleeping between tries, as backoff does) only while no
// waiter has waited longer than a bound.  A waiter past its bound counts
// itself as starving and blocks in the mutex; while any waiter starves
// nobody else tries the lock, so the holder's unlock wakes the starving
// one and it gets the mutex next.  With PerWaiter the bound is BoundMicros
// for each thread waiting, so that each gets a turn of about BoundMicros
// whatever their number.
template <long BoundMicros, bool PerWaiter, long MaxPauseNanos>
struct HandoffBoundImpl {
    static bool try_fair(LockSite &site)
    {
        return site.starving.load(std::memory_order_relaxed) == 0 &&
               pthread_mutex_trylock(&site.mutex) == 0;
    }
    static void lock(LockSite &site)
    {
        if (try_fair(site)) {
            return;
        }
        site.waiting.fetch_add(1, std::memory_order_relaxed);
        const std::int64_t start = monotonic_nanos();
        long nanos = kBackoffFirstNanos;
        for (;;) {
            pause_nanos(nanos);
            if (nanos < MaxPauseNanos) {
                nanos *= 2;
            }
            if (try_fair(site)) {
                break;
            }
            const int waiting =
                PerWaiter ? site.waiting.load(std::memory_order_relaxed) : 1;
            if (monotonic_nanos() - start >= BoundMicros * kNanosPerMicro * waiting) {
                site.starving.fetch_add(1, std::memory_order_relaxed);
                pthread_mutex_lock(&site.mutex);
                site.starving.fetch_sub(1, std::memory_order_relaxed);
                break;
            }
        }
        site.waiting.fetch_sub(1, std::memory_order_relaxed);
    }
};

struct Bound200 : HandoffBoundImpl<200, false, 64000> {
    static constexpr const char *name = "bound200";
};
struct Bound500 : HandoffBoundImpl<500, false, 64000> {
    static constexpr const char *name = "bound500";
};
struct Bound1ms : HandoffBoundImpl<1000, false, 128000> {
    static constexpr const char *name = "bound1ms";
};
struct Turn200 : HandoffBoundImpl<200, true, 64000> {
    static constexpr const char *name = "turn200";
};
struct Turn400 : HandoffBoundImpl<400, true, 128000> {
    static constexpr const char *name = "turn400";
};

// Turns counted in records.  A waiter takes a free mutex only while the
// log looks idle (fewer than kIdleRecords written since its last try);
// once TurnRecords records per waiting thread have been written since it
// began to wait, it counts itself as starving and blocks in the mutex,
// and nobody else tries the lock until it has it.  With the log written
// flat out each thread then gets turns of about TurnRecords in a row,
// whatever the number of threads.
constexpr unsigned kIdleRecords = 4;

// With Aim, a waiter that has seen records go by sleeps half the time that
// the rest of its wait should take at the rate seen so far, rather than
// twice its last pause: it wakes less often and ends the turn nearer to
// TurnRecords.
// The starving waiter's last stretch: the holder will not start another
// record, so the mutex comes free within one record unless the holder is
// in a wrap or was preempted; spin that long before blocking.
constexpr std::int64_t kHandoffSpinNanos = 20000;
constexpr int kRelaxPerTry = 8;

inline void take_handoff(LockSite &site, bool spin)
{
    site.starving.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t until = spin ? monotonic_nanos() + kHandoffSpinNanos : 0;
    for (;;) {
        if (pthread_mutex_trylock(&site.mutex) == 0) {
            break;
        }
        if (!spin || monotonic_nanos() >= until) {
            pthread_mutex_lock(&site.mutex);
            break;
        }
        for (int i = 0; i < kRelaxPerTry; ++i) {
            cpu_relax();
        }
    }
    site.starving.fetch_sub(1, std::memory_order_relaxed);
}

template <unsigned TurnRecords, long MaxPauseNanos, bool Aim, bool Spin = false>
struct TurnsImpl {
    static bool try_fair(LockSite &site)
    {
        return site.starving.load(std::memory_order_relaxed) == 0 &&
               pthread_mutex_trylock(&site.mutex) == 0;
    }
    static long next_pause(long last, std::int64_t elapsed, unsigned seen,
                           unsigned due)
    {
        long nanos = last < MaxPauseNanos ? 2 * last : MaxPauseNanos;
        if (Aim && seen > 0) {
            const std::int64_t aim = elapsed * (due - seen) / seen / 2;
            nanos = aim < kBackoffFirstNanos ? kBackoffFirstNanos
                    : aim > MaxPauseNanos    ? MaxPauseNanos
                                             : static_cast<long>(aim);
        }
        return nanos;
    }
    static void wait(LockSite &site)
    {
        site.waiting.fetch_add(1, std::memory_order_relaxed);
        const unsigned start = site.taken.load(std::memory_order_relaxed);
        const std::int64_t since = Aim ? monotonic_nanos() : 0;
        unsigned last = start;
        long nanos = kBackoffFirstNanos;
        for (;;) {
            pause_nanos(nanos);
            const unsigned now = site.taken.load(std::memory_order_relaxed);
            const unsigned due =
                TurnRecords *
                static_cast<unsigned>(site.waiting.load(std::memory_order_relaxed));
            if (now - start >= due) {
                take_handoff(site, Spin);
                break;
            }
            if (now - last < kIdleRecords && try_fair(site)) {
                break;
            }
            last = now;
            nanos = next_pause(nanos, Aim ? monotonic_nanos() - since : 0,
                               now - start, due);
        }
        site.waiting.fetch_sub(1, std::memory_order_relaxed);
    }
    static void lock(LockSite &site)
    {
        if (!try_fair(site)) {
            wait(site);
        }
        // Only the holder writes it.
        site.taken.store(site.taken.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    }
};

struct Turns100 : TurnsImpl<100, 64000, false> {
    static constexpr const char *name = "turns100";
};
struct Turns150 : TurnsImpl<150, 64000, false> {
    static constexpr const char *name = "turns150";
};
struct Turns200 : TurnsImpl<200, 128000, false> {
    static constexpr const char *name = "turns200";
};
struct Aim100 : TurnsImpl<100, 256000, true> {
    static constexpr const char *name = "aim100";
};
struct Aim150 : TurnsImpl<150, 256000, true> {
    static constexpr const char *name = "aim150";
};
struct Aim200 : TurnsImpl<200, 256000, true> {
    static constexpr const char *name = "aim200";
};
struct SpinAim150 : TurnsImpl<150, 256000, true, true> {
    static constexpr const char *name = "spinaim150";
};
struct SpinTurns150 : TurnsImpl<150, 64000, false, true> {
    static constexpr const char *name = "spinturn150";
};

// What the library does: turns of kTurnRecords records, or of kTurnNanos
// when records are slow, for each waiting thread; pauses aimed as Aim does;
// the two counters of waiting and starving threads in one word, as in the
// handle.  Kept apart from TurnsImpl so that it can follow the library.
constexpr unsigned kTurnRecords = 150;
constexpr std::int64_t kTurnNanos = 1000000;
constexpr long kTurnMaxPauseNanos = 256000;
constexpr unsigned kStarvingOne = 1;
constexpr unsigned kWaitingOne = 1U << 16;
constexpr unsigned kStarvingMask = kWaitingOne - 1;

struct LibraryTurns {
    static constexpr const char *name = "turns";
    static bool try_fair(LockSite &site)
    {
        return (site.queue.load(std::memory_order_relaxed) & kStarvingMask) == 0 &&
               pthread_mutex_trylock(&site.mutex) == 0;
    }
    static long next_pause(std::int64_t elapsed, unsigned seen, unsigned due,
                           long last)
    {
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
            const unsigned due = kTurnRecords * waiting;
            if (now - start >= due || elapsed >= kTurnNanos * waiting) {
                site.queue.fetch_add(kStarvingOne, std::memory_order_relaxed);
                pthread_mutex_lock(&site.mutex);
                site.queue.fetch_sub(kStarvingOne, std::memory_order_relaxed);
                break;
            }
            if (now - last < kIdleRecords && try_fair(site)) {
                break;
            }
            last = now;
            nanos = next_pause(elapsed, now - start, due, nanos);
        }
        site.queue.fetch_sub(kWaitingOne, std::memory_order_relaxed);
    }
    static void lock(LockSite &site)
    {
        if (!try_fair(site)) {
            wait(site);
        }
        site.taken.store(site.taken.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    }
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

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
// state-free strategies ignore the two counters.
struct LockSite {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<int> spin_estimate{0};  // adaptive: spins that paid off
    std::atomic<int> contenders{0};     // few-waiters: threads not yet in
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

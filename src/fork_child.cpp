// SPDX-License-Identifier: MIT
// A handle in the child of a fork.
//
// fork copies the handle with whatever the parent's other threads were
// doing to it: a leader holding the mutex, callers waiting in the queue
// for a turn that no thread of the child will ever give, calls counted
// in flight that no thread of the child will end.  A child that writes
// must not wait for them.  No record is ever kept in the handle between
// calls, so none can be written twice.  The files are the parent's: a
// child's write appends to the file it finds and never wraps it.
//
// The library's one piece of process-wide state serves this: a count of
// forks, raised by a pthread_atfork child handler (which runs while the
// child has one thread) and otherwise only read.  It holds nothing of any
// log, so handles still share nothing; and it is the only way to notice a
// fork without a system call on every record (getpid is one since glibc
// 2.25).  Each handle keeps the count it was last used with; a call that
// finds it changed makes the handle the child's before it joins the queue.
#include <sched.h>

#include "wraplog_internal.h"

namespace {

// Generations are even; a handle holds its generation plus this while
// one thread of the process adopts it, so a child forked in the middle
// of an adoption sees a generation not its own and adopts the handle too.
constexpr uint32_t kAdopting = 1;
constexpr uint32_t kForkStep = 2;

// The one count described above; written only by the child handler.
uint32_t forks_so_far = 0;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void count_fork_in_child()
{
    // Modulo 2^32: processes 2^31 forks apart count as one.
    const uint32_t next = __atomic_load_n(&forks_so_far, __ATOMIC_RELAXED) + kForkStep;
    __atomic_store_n(&forks_so_far, next, __ATOMIC_RELAXED);
}

// Registered when the library is loaded (and dropped with it where the
// C library allows), so that no handle can miss a fork.
[[gnu::constructor]] void register_fork_handler()
{
    pthread_atfork(nullptr, nullptr, count_fork_in_child);
}

// The parent's threads are gone: nobody holds the mutex or leads, and
// nobody waits or is in a call.  The child's callers count themselves
// only once the handle is theirs.
void make_handle_fresh(file_log_handle *log)
{
    __atomic_store_n(&log->write_queue.newest, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&log->write_queue.calls, 0U, __ATOMIC_RELAXED);
    pthread_mutex_init(&log->lock, nullptr);
}

// Makes the handle this process's own, in one of the callers.
void adopt(file_log_handle *log, uint32_t generation)
{
    const uint32_t adopting = generation + kAdopting;
    uint32_t seen = __atomic_load_n(&log->fork_generation, __ATOMIC_ACQUIRE);
    if (seen != generation && seen != adopting &&
        __atomic_compare_exchange_n(&log->fork_generation, &seen, adopting, false,
                                    __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
        make_handle_fresh(log);
        __atomic_store_n(&log->fork_generation, generation, __ATOMIC_RELEASE);
        return;
    }
    // Another thread of the child adopts it: its callers wait for that.
    while (__atomic_load_n(&log->fork_generation, __ATOMIC_ACQUIRE) != generation) {
        sched_yield();
    }
}

}  // namespace

uint32_t wraplog::fork_generation()
{
    return __atomic_load_n(&forks_so_far, __ATOMIC_RELAXED);
}

void wraplog::adopt_if_forked(file_log_handle *log)
{
    const uint32_t generation = fork_generation();
    if (__atomic_load_n(&log->fork_generation, __ATOMIC_ACQUIRE) != generation) {
        adopt(log, generation);
    }
}

bool wraplog::opened_by_parent(const file_log_handle *log)
{
    return log->open_generation != fork_generation();
}

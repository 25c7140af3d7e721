// SPDX-License-Identifier: MIT
// The record write: format outside the lock, then append, count, flush
// and check the size under it.
//
// Calls on one handle share their writes.  Each call pushes a node from
// its own stack onto the handle's queue; the call whose push found the
// queue empty leads.  Only the leader takes the mutex: it writes a group
// of the oldest records in the order they were pushed, each with exactly
// the steps of a lone record (append, count, size check), flushes the
// group once, then passes the lead to the oldest call still waiting and
// tells the others of the group that their records are done.  A call
// alone on the handle is a group of one: one append and one flush.
//
// A waiting call first gives the CPU away between looks at its node for
// a short while (the leader it waits for may need that CPU), then sleeps
// on a futex that the leader wakes only if it sleeps.  Cancellation is
// held off for the whole call, so no thread leaves the queue with its
// node still in it, nor a group half written.
//
// In the child of a fork the parent's leader and waiting calls are gone:
// a call that finds the handle from an earlier fork generation first
// makes it the child's (fork_child.cpp), then joins the queue as usual.
// A leader blocks SIGPIPE or SIGXFSZ around its group when the stream
// may raise one, so a reader that went away or a size limit makes the
// group's results 0 and leaves the host alive.
//
// tests/model/queue_model.cpp models this queue for a checker of the C++
// memory model (CI runs it): it follows push, link_newer, group_end,
// tell, pass_on, write_group, yield_for_turn, park_for_turn and
// await_turn step for step, with the same memory orders.  A change to
// any of them is made in the model too.
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "wraplog_internal.h"

// One call's record while it waits in the queue: in the caller's frame,
// which stays valid because the caller waits until the record is done.
struct wraplog::WriteNode {
    const char *text;   // the formatted record
    int32_t n;          // its full formatted length
    int32_t result;     // set by the leader before it marks the node done
    WriteNode *older;   // pushed just before this one
    WriteNode *newer;   // pushed just after, linked in by a leader
    uint32_t state;     // NodeState; the futex word
};

namespace {

using wraplog::WriteNode;
using wraplog::WriteQueue;

// What a node's caller is waiting for.  Only the caller moves its node
// from waiting to parked; only a leader moves it to done or lead.
enum NodeState : uint32_t {
    kWaiting = 0,  // its caller looks at the node now and then
    kParked = 1,   // its caller sleeps on the futex and must be woken
    kDone = 2,     // the record is written and its result set
    kLead = 3,     // the record is not written: its caller leads now
};

// A group stops at 64 records, or before the record that would take it
// past 960 bytes (a first record alone may hold up to 1024), so that with
// the timing notice of a wrap it fits the stream's buffer: its flush is
// then its one write, and no append writes part of the group on its own.
constexpr int kGroupRecords = 64;
constexpr int32_t kGroupBytes = 960;
static_assert(static_cast<size_t>(kGroupBytes) <= wraplog::kRecordMax,
              "no group is larger than one full record, which the stream's buffer "
              "holds with a notice");
// How long a waiting call yields before it sleeps: a few groups.
constexpr int64_t kYieldNanos = 200000;
constexpr int64_t kNanosPerSecond = 1000000000;
// FUTEX_WAIT and FUTEX_WAKE with FUTEX_PRIVATE_FLAG: the words are never
// shared with another process.
constexpr int kFutexWaitPrivate = 128;
constexpr int kFutexWakePrivate = 129;

int64_t monotonic_nanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

// Sleeps while *word holds value (or until a spurious wake-up).
void futex_wait(uint32_t *word, uint32_t value)
{
    syscall(SYS_futex, word, kFutexWaitPrivate, value, nullptr, nullptr, 0);
}

void futex_wake(uint32_t *word)
{
    syscall(SYS_futex, word, kFutexWakePrivate, 1, nullptr, nullptr, 0);
}

// Holds off cancellation for one scope.
class NoCancel {
public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &saved_); }
    ~NoCancel() { pthread_setcancelstate(saved_, nullptr); }
    NoCancel(const NoCancel &) = delete;
    NoCancel &operator=(const NoCancel &) = delete;

private:
    int saved_ = PTHREAD_CANCEL_ENABLE;
};

// Pushes the node; true when the queue was empty, so its caller leads.
bool push(WriteQueue &queue, WriteNode &node)
{
    WriteNode *newest = __atomic_load_n(&queue.newest, __ATOMIC_RELAXED);
    do {
        node.older = newest;
    } while (!__atomic_compare_exchange_n(&queue.newest, &newest, &node, true,
                                          __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return newest == nullptr;
}

// Links each node from newest down to oldest to the one pushed after it.
void link_newer(WriteNode *newest, const WriteNode *oldest)
{
    for (WriteNode *node = newest; node != oldest; node = node->older) {
        node->older->newer = node;
    }
}

// The bytes of a record that reach the stream, at most.
int32_t kept_bytes(const WriteNode &node)
{
    return node.n < static_cast<int32_t>(wraplog::kRecordMax)
               ? node.n
               : static_cast<int32_t>(wraplog::kRecordMax);
}

// The last node of the group that starts at first, within the bounds.
WriteNode *group_end(WriteNode *first, const WriteNode *newest)
{
    WriteNode *last = first;
    int32_t bytes = kept_bytes(*first);
    for (int count = 1; last != newest && count < kGroupRecords; ++count) {
        const int32_t more = kept_bytes(*last->newer);
        if (more > kGroupBytes - bytes) {
            break;
        }
        bytes += more;
        last = last->newer;
    }
    return last;
}

// Flushes the records from first to last, which the stream holds since
// the last flush; a failed flush makes each of their results 0.  It also
// clears the stream's error flag: some C libraries keep it set, and every
// later flush would then look failed even after the disk has room again.
void flush_records(FILE *stream, WriteNode *first, const WriteNode *last)
{
    if (stream != nullptr && fflush(stream) == 0) {
        return;
    }
    if (stream != nullptr) {
        clearerr(stream);
    }
    for (WriteNode *node = first;; node = node->newer) {
        node->result = 0;
        if (node == last) {
            return;
        }
    }
}

// The size check, but for a log on one of the process's own descriptors,
// which is never wrapped: its count starts again, as a device's does.
bool size_check(file_log_handle *log)
{
    if (!log->own_descriptor) {
        return wraplog::size_check_locked(log);
    }
    if (log->current_size >= log->max_size) {
        log->current_size = 0;
    }
    return true;
}

// The steps of one record under the lock, but for its flush: append,
// count, and the size check, with the records not yet flushed (from
// *unflushed on) flushed first when the count has reached the limit, so
// that each of them has the result of the flush that carried it.
void append_locked(file_log_handle *log, WriteNode *node, WriteNode **unflushed)
{
    node->result = 0;
    if (log->stream == nullptr || fputs(node->text, log->stream) < 0) {
        return;
    }
    node->result = node->n;
    if (*unflushed == nullptr) {
        *unflushed = node;
    }
    // Counted even when the flush fails, so the files stay bounded.
    log->current_size = wraplog::saturating_add(log->current_size, node->n);
    if (log->current_size >= log->max_size) {
        flush_records(log->stream, *unflushed, node);
        *unflushed = nullptr;
    }
    if (!size_check(log)) {
        node->result = 0;
    }
}

// Writes the records from first to last, in order, with one flush for
// all those that no wrap flushed first.
void write_group_locked(file_log_handle *log, WriteNode *first, const WriteNode *last)
{
    WriteNode *unflushed = nullptr;
    WriteNode *node = first;
    for (;;) {
        append_locked(log, node, &unflushed);
        if (node == last) {
            break;
        }
        node = node->newer;
    }
    if (unflushed != nullptr) {
        flush_records(log->stream, unflushed, last);
    }
    if (log->stream != nullptr) {
        wraplog::write_back(log, fileno(log->stream));
    }
}

// Tells a waiting call its new state, waking it if it sleeps.  The node
// may be gone as soon as the state is set: only its address is used after.
void tell(WriteNode *node, uint32_t state)
{
    if (__atomic_exchange_n(&node->state, state, __ATOMIC_RELEASE) == kParked) {
        futex_wake(&node->state);
    }
}

// After a group: the lead goes to the call pushed after last, if any,
// then every node of the group after the leader's own is done.
void pass_on(WriteQueue &queue, WriteNode *leader, WriteNode *last)
{
    WriteNode *newest = last;
    if (!__atomic_compare_exchange_n(&queue.newest, &newest, nullptr, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        link_newer(newest, last);
        tell(last->newer, kLead);
    }
    // A node's link is read before the node is marked done.
    WriteNode *done = leader == last ? nullptr : leader->newer;
    while (done != nullptr) {
        WriteNode *next = done == last ? nullptr : done->newer;
        tell(done, kDone);
        done = next;
    }
}

// Whether a record of the group from first to last got 0: a write that
// raised a signal failed, so no signal came when every record got in.
bool any_failed(const WriteNode *first, const WriteNode *last)
{
    for (const WriteNode *node = first;; node = node->newer) {
        if (node->result == 0) {
            return true;
        }
        if (node == last) {
            return false;
        }
    }
}

// Takes the mutex, then a group that starts with the caller's own
// record and holds every call that came in meanwhile, within the bounds,
// and writes it; returns its last node, and in `replaced` the file a wrap
// of the group replaced, for the caller to release.
WriteNode *write_group(file_log_handle *log, WriteNode *own, int &replaced)
{
    const wraplog::LockGuard guard(log->lock);
    wraplog::SignalGuard signal_guard(log->stream_signal);
    WriteNode *newest = __atomic_load_n(&log->write_queue.newest, __ATOMIC_ACQUIRE);
    link_newer(newest, own);
    WriteNode *last = group_end(own, newest);
    write_group_locked(log, own, last);
    if (signal_guard.active() && any_failed(own, last)) {
        signal_guard.write_failed();
    }
    replaced = wraplog::take_replaced(log);
    return last;
}

// Leads one group, then passes the lead on; a file the group's wrap
// replaced is freed only once the others are let go.
void lead(file_log_handle *log, WriteNode *own)
{
    int replaced = wraplog::kNoDescriptor;
    pass_on(log->write_queue, own, write_group(log, own, replaced));
    wraplog::release_replaced(replaced);
}

// Yields between looks at the node for kYieldNanos at most; the state
// it last saw.
uint32_t yield_for_turn(const WriteNode &node)
{
    const int64_t until = monotonic_nanos() + kYieldNanos;
    for (;;) {
        const uint32_t state = __atomic_load_n(&node.state, __ATOMIC_ACQUIRE);
        if (state != kWaiting || monotonic_nanos() >= until) {
            return state;
        }
        sched_yield();
    }
}

// Sleeps until a leader marks the node done or hands it the lead.
uint32_t park_for_turn(WriteNode &node)
{
    uint32_t state = kWaiting;
    if (!__atomic_compare_exchange_n(&node.state, &state, kParked, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        return state;
    }
    do {
        futex_wait(&node.state, kParked);
        state = __atomic_load_n(&node.state, __ATOMIC_ACQUIRE);
    } while (state == kParked);
    return state;
}

// Done or lead, once a leader has said which.
uint32_t await_turn(WriteNode &node)
{
    const uint32_t state = yield_for_turn(node);
    return state != kWaiting ? state : park_for_turn(node);
}

}  // namespace

extern "C" int rlog_file_write(file_log_handle *log, const char *format, ...)
{
    if (log == nullptr || format == nullptr) {
        return 0;
    }
    char record[wraplog::kRecordBuffer];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(record, sizeof record, format, args);
    va_end(args);
    if (n < 0) {
        return 0;  // encoding error: the buffer's contents are undefined
    }
    const NoCancel no_cancel;
    wraplog::adopt_if_forked(log);
    WriteNode node{record, n, 0, nullptr, nullptr, kWaiting};
    if (push(log->write_queue, node) || await_turn(node) == kLead) {
        lead(log, &node);
    }
    return node.result;
}

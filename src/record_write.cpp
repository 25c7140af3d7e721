// SPDX-License-Identifier: MIT
// The record write: format outside the lock, then write, count and
// check the size under it.
//
// Calls on one handle share their writes.  Each call pushes a node from
// its own stack onto the handle's queue; the call whose push found the
// queue empty leads.  Only the leader takes the mutex: it copies a group
// of the oldest records, in the order they were pushed, into the
// handle's buffer and writes it with write(2) on the handle's descriptor
// (the rest of a short write, or of one a signal cut, follows), counts
// each record that is whole in the file and runs the size check, then
// passes the lead to the oldest call still waiting and tells the others
// of the group that their records are done.  Where the count reaches
// max_size inside a group, the records up to that one are written and
// the size check runs before the rest, as for lone records.  A call
// alone on the handle is a group of one: one write(2).
//
// Nothing of a record stays in the process between calls: a call returns
// its length only once the record is whole in the file, and 0 when it is
// not.  A write that stops part-way leaves no fragment where it can be
// taken back, and otherwise owes the file a line end.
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
// A leader blocks SIGPIPE or SIGXFSZ around its group when the file
// may raise one, so a reader that went away or a size limit makes the
// group's results 0 and leaves the host alive.
//
// tests/model/queue_model.cpp models this queue for a checker of the C++
// memory model (CI runs it): it follows push, link_newer, group_end,
// tell, pass_on, write_group, yield_for_turn, park_for_turn, await_turn
// and the count of CountedCall step for step, with the same memory
// orders.  A change to any of them is made in the model too.
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "wraplog_internal.h"

// One call's record while it waits in the queue: in the caller's frame,
// which stays valid because the caller waits until the record is done.
struct wraplog::WriteNode {
    const char *text;   // the formatted record, as it goes to the file
    int32_t n;          // its full formatted length
    int32_t kept;       // the bytes of text that go to the file
    int32_t result;     // set by the leader before it marks the node done
    WriteNode *older;   // pushed just before this one
    WriteNode *newer;   // pushed just after, linked in by a leader
    uint32_t state;     // NodeState; the futex word
};

namespace {

// FUTEX_WAIT and FUTEX_WAKE with FUTEX_PRIVATE_FLAG: the words are never
// shared with another process.
constexpr int kFutexWaitPrivate = 128;
constexpr int kFutexWakePrivate = 129;

}  // namespace

// Sleeps while *word holds value (or until a spurious wake-up).
void wraplog::futex_wait(uint32_t *word, uint32_t value)
{
    syscall(SYS_futex, word, kFutexWaitPrivate, value, nullptr, nullptr, 0);
}

void wraplog::futex_wake(uint32_t *word)
{
    syscall(SYS_futex, word, kFutexWakePrivate, 1, nullptr, nullptr, 0);
}

namespace {

using wraplog::futex_wait;
using wraplog::futex_wake;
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
// past 960 bytes (a first record alone may hold up to 1024), so that it
// fits the handle's buffer with a line end owed: one write carries it.
constexpr int kGroupRecords = 64;
constexpr int32_t kGroupBytes = 960;
static_assert(static_cast<size_t>(kGroupBytes) <= wraplog::kRecordMax,
              "no group is larger than one full record, which the handle's buffer "
              "holds with a line end");
// How long a waiting call yields before it sleeps: a few groups.
constexpr int64_t kYieldNanos = 200000;
constexpr int64_t kNanosPerSecond = 1000000000;

int64_t monotonic_nanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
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

// The bytes of a record that reach the file.
int32_t kept_bytes(const WriteNode &node)
{
    return node.kept;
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

void set_results(WriteNode *first, const WriteNode *last, int32_t result)
{
    for (WriteNode *node = first;; node = node->newer) {
        node->result = result;
        if (node == last) {
            return;
        }
    }
}

// Whether the log wraps at max_size in this process: a regular file the
// process opened itself.  In a forked child the files are the parent's.
bool may_wrap(const file_log_handle *log)
{
    return !log->never_wraps && !wraplog::opened_by_parent(log);
}

// Cuts the file back by the `fragment` bytes that end it, the start of a
// record whose write failed, when nothing was appended after them: the
// descriptor's offset, where that write left it, is still the file's end.
bool cut_back(int fd, size_t fragment)
{
    const off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat info {};
    if (end < static_cast<off_t>(fragment) || fstat(fd, &info) != 0 ||
        !S_ISREG(info.st_mode) || info.st_size != end) {
        return false;
    }
    return ftruncate(fd, end - static_cast<off_t>(fragment)) == 0;
}

// A record's first `fragment` bytes reached the file before its write
// failed.  A file the process wraps is cut back to where the record
// began; anywhere else (a device, a FIFO, a descriptor shared with
// others, the parent's file in a child) the fragment stays and the next
// bytes written start a new line.  The bytes left count.
size_t take_back(file_log_handle *log, const char *text, size_t fragment, bool wraps)
{
    if (wraps && cut_back(log->fd, fragment)) {
        return 0;
    }
    log->line_open = text[fragment - 1] != '\n';
    return fragment;
}

// Whether a wrap now replaces the oldest numbered file: every one the
// log keeps is there, so the wrap frees the room of one.
bool run_is_full(const file_log_handle *log)
{
    return log->wrapped_files >= log->max_files;
}

// Whether P may wrap: it holds a record since it started, or, once in a
// row, a wrap makes room on a disk the log filled itself (the oldest file
// goes, the empty P takes its place).  A P with no record never wraps
// again and again: a full disk pushes no history out.
bool may_wrap_now(const file_log_handle *log)
{
    return log->holds_record || (run_is_full(log) && !log->wrapped_empty);
}

// Counts a record that is not whole in the file.  Where P may wrap, the
// record counts in full, so that the log still reaches its next wrap,
// which moves P's records on and replaces the oldest file.  Otherwise
// only the bytes it left in the file count.
void count_failed(file_log_handle *log, const WriteNode &node, size_t left)
{
    const int32_t counted = may_wrap_now(log) ? node.n : static_cast<int32_t>(left);
    log->current_size = wraplog::saturating_add(log->current_size, counted);
}

// The size check after a run of records, with the handle's mutex held,
// for a P that may wrap now.  A log that never wraps starts its count
// again, as a device's does.  False when a wrap was due and failed.
bool size_check(file_log_handle *log, bool wraps)
{
    if (!wraps) {
        if (log->current_size >= log->max_size) {
            log->current_size = 0;
        }
        return true;
    }
    if (!may_wrap_now(log) || log->current_size < log->max_size) {
        return true;
    }
    const bool empty = !log->holds_record;
    const bool wrapped = wraplog::size_check_locked(log);
    log->wrapped_empty = wrapped && empty;
    return wrapped;
}

// Writes the records from first to last with one write from the
// handle's buffer, after the line end a cut record is owed.  Each record
// that is whole in the file gets its length as result and is counted;
// one cut by a failed write is taken back and gets 0, as do those after
// it.  Then the size check; a wrap that fails restarted P without the
// run's records, which then get 0 too.
void write_run(file_log_handle *log, WriteNode *first, WriteNode *last, bool wraps)
{
    if (log->fd == wraplog::kNoDescriptor) {
        set_results(first, last, 0);
        return;
    }
    char *buffer = log->group_buffer;
    size_t length = 0;
    if (log->line_open) {
        buffer[length++] = '\n';
    }
    const size_t owed = length;
    for (WriteNode *node = first;; node = node->newer) {
        memcpy(buffer + length, node->text, static_cast<size_t>(node->kept));
        length += static_cast<size_t>(node->kept);
        if (node == last) {
            break;
        }
    }
    const size_t written = wraplog::write_all(log->fd, buffer, length);
    if (written > 0) {
        log->line_open = log->line_open && owed == 0;
    }
    size_t offset = owed;
    for (WriteNode *node = first;; node = node->newer) {
        const size_t end = offset + static_cast<size_t>(node->kept);
        node->result = 0;
        if (end <= written) {
            node->result = node->n;
            log->current_size = wraplog::saturating_add(log->current_size, node->n);
            log->holds_record = true;
            log->wrapped_empty = false;
        } else {
            const size_t left = offset < written ? take_back(log, node->text, written - offset, wraps) : 0;
            count_failed(log, *node, left);
        }
        offset = end;
        if (node == last) {
            break;
        }
    }
    if (!size_check(log, wraps)) {
        set_results(first, last, 0);
    }
    // After the size check: a wrap has synced the old P, and only the
    // fresh one is sent on.
    if (log->fd != wraplog::kNoDescriptor) {
        wraplog::write_back(log, log->fd);
    }
}

// Writes the records from first to last, in order: in runs that each end
// with the group or with the record that brings the count to max_size,
// so the wrap comes right after that record, as for a lone record.  A
// log that never wraps writes the group as one run.
void write_group_locked(file_log_handle *log, WriteNode *first, WriteNode *last)
{
    const bool wraps = may_wrap(log);
    WriteNode *start = first;
    int32_t projected = log->current_size;
    for (WriteNode *node = first;; node = node->newer) {
        projected = wraplog::saturating_add(projected, node->n);
        const bool at_limit = wraps && projected >= log->max_size;
        if (at_limit || node == last) {
            write_run(log, start, node, wraps);
            if (node == last) {
                return;
            }
            start = node->newer;
            projected = log->current_size;
        }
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

// What a leader does once it has let the other writers go: send the
// range of P its group chose for writeback, and release the file its
// group's wrap replaced.
struct AfterGroup {
    int replaced = wraplog::kNoDescriptor;
    wraplog::WritebackSend writeback{};
};

// Takes the mutex, then a group that starts with the caller's own
// record and holds every call that came in meanwhile, within the bounds,
// and writes it; returns its last node, and in `after` what is left for
// the caller once the writers are let go.
WriteNode *write_group(file_log_handle *log, WriteNode *own, AfterGroup &after)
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
    after.replaced = wraplog::take_replaced(log);
    after.writeback = wraplog::take_writeback(log);
    return last;
}

// Leads one group, then passes the lead on; the group's writeback and a
// file its wrap replaced cost only the leader's own call, once the others
// are let go.
void lead(file_log_handle *log, WriteNode *own)
{
    AfterGroup after;
    pass_on(log->write_queue, own, write_group(log, own, after));
    wraplog::send_writeback(after.writeback);
    wraplog::release_replaced(after.replaced);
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

// Counts a call from its entry to its return in the handle's queue, so
// that a close can see it (handle.cpp).  The count is the call's last
// touch of the handle.
class CountedCall {
public:
    explicit CountedCall(WriteQueue &queue) : queue_(queue)
    {
        __atomic_add_fetch(&queue_.calls, 1U, __ATOMIC_RELAXED);
    }
    ~CountedCall() { __atomic_sub_fetch(&queue_.calls, 1U, __ATOMIC_RELEASE); }
    CountedCall(const CountedCall &) = delete;
    CountedCall &operator=(const CountedCall &) = delete;

private:
    WriteQueue &queue_;
};

// No byte seen yet by the sink below.
constexpr int kNoByte = -1;

// A stream that keeps only the last byte written to it.
ssize_t keep_last_byte(void *cookie, const char *bytes, size_t length)
{
    if (length > 0) {
        *static_cast<int *>(cookie) = static_cast<unsigned char>(bytes[length - 1]);
    }
    return static_cast<ssize_t>(length);
}

// The last byte of the record formatted in full, or kNoByte when it
// cannot be had (no memory for the stream).  Only for a record longer
// than the buffer whose format ends in a conversion: a rare case, which
// pays for one more formatting and a stream of its own.
[[gnu::format(printf, 1, 0)]] int last_formatted_byte(const char *format, va_list args)
{
    int last = kNoByte;
    cookie_io_functions_t sink{};
    sink.write = keep_last_byte;
    FILE *stream = fopencookie(&last, "w", sink);
    if (stream == nullptr) {
        return kNoByte;
    }
    vfprintf(stream, format, args);
    fclose(stream);
    return last;
}

// Whether the record's full text ends a line.  Its last byte is in the
// buffer unless the record is longer than the buffer; then it is the
// format's own last byte when that is plain text, and otherwise the one
// a second formatting gives.
[[gnu::format(printf, 3, 0)]] bool ends_line(const char *record, int32_t n, const char *format,
                                           va_list again)
{
    if (static_cast<size_t>(n) <= wraplog::kRecordMax) {
        return record[n - 1] == '\n';
    }
    const size_t length = strlen(format);
    if (length > 0 && format[length - 1] == '\n') {
        return true;
    }
    return last_formatted_byte(format, again) == '\n';
}

// The bytes of the formatted record that go to the file: those before
// its first NUL, at most kRecordMax.  A record cut short that way whose
// full text ends a line keeps its line end: one is put after the text
// before a NUL, or the last byte kept at the limit becomes one.
[[gnu::format(printf, 3, 0)]] int32_t kept_text(char *record, int32_t n, const char *format,
                                               va_list again)
{
    const size_t limit = static_cast<size_t>(n) < wraplog::kRecordMax
                             ? static_cast<size_t>(n)
                             : wraplog::kRecordMax;
    const auto kept = static_cast<int32_t>(strnlen(record, limit));
    if (kept == n || kept == 0 || record[kept - 1] == '\n' ||
        !ends_line(record, n, format, again)) {
        return kept;
    }
    if (static_cast<size_t>(kept) < wraplog::kRecordMax) {
        record[kept] = '\n';  // in place of the NUL
        return kept + 1;
    }
    record[kept - 1] = '\n';
    return kept;
}

// A record formatted into the call's buffer: its full length n (negative
// on a formatting error) and the bytes of it that go to the file.
struct Formatted {
    int n;
    int32_t kept;
};

// Formats the record and works out what of it is kept; args is used up.
[[gnu::format(printf, 2, 0)]] Formatted format_record(char (&record)[wraplog::kRecordBuffer],
                                                      const char *format, va_list args)
{
    va_list again;  // for the rare second formatting of kept_text
    va_copy(again, args);
    Formatted formatted{vsnprintf(record, sizeof record, format, args), 0};
    if (formatted.n >= 0) {
        formatted.kept = kept_text(record, formatted.n, format, again);
    }
    va_end(again);
    return formatted;
}

constexpr char kVaListFormat[] = WRAPLOG_VA_LIST_FORMAT;

// Whether the call comes from rlog_file_vwrite (wraplog.h): a first byte
// that differs ends the look at once, as for almost every format.
bool is_va_list_format(const char *format)
{
    return format[0] == kVaListFormat[0] && strcmp(format, kVaListFormat) == 0;
}

// Formats a record from the host's format and va_list that
// rlog_file_vwrite handed on; a NULL format is a formatting error.  The
// format is no literal here: the compiler checked it where the host
// called rlog_file_vwrite, whose declaration carries the format attribute.
Formatted format_handed_on(char (&record)[wraplog::kRecordBuffer], va_list args)
{
    const char *format = va_arg(args, const char *);
    va_list *host_args = va_arg(args, va_list *);
    if (format == nullptr) {
        return Formatted{-1, 0};
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return format_record(record, format, *host_args);
#pragma GCC diagnostic pop
}

}  // namespace

extern "C" int rlog_file_write(file_log_handle *log, const char *format, ...)
{
    if (log == nullptr || format == nullptr) {
        return 0;
    }
    wraplog::adopt_if_forked(log);
    const CountedCall counted(log->write_queue);
    char record[wraplog::kRecordBuffer];
    va_list args;
    va_start(args, format);
    const Formatted formatted = is_va_list_format(format) ? format_handed_on(record, args)
                                                          : format_record(record, format, args);
    va_end(args);
    if (formatted.n < 0) {
        return 0;  // encoding error: the buffer's contents are undefined
    }
    const NoCancel no_cancel;
    WriteNode node{record, formatted.n, formatted.kept, 0, nullptr, nullptr, kWaiting};
    if (push(log->write_queue, node) || await_turn(node) == kLead) {
        lead(log, &node);
    }
    return node.result;
}

// SPDX-License-Identifier: MIT
// The handle and the helpers shared by the three parts of the library:
// the handle's life (handle.cpp), the record write (record_write.cpp)
// and the size check with the wrap (wrap.cpp).
#ifndef WRAPLOG_INTERNAL_H
#define WRAPLOG_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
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

// Holds a handle's mutex for one scope.  The results of lock and unlock
// are not examined: a default mutex that was initialised cannot fail
// either for a caller that follows the calling rules.
class LockGuard {
public:
    explicit LockGuard(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~LockGuard() { pthread_mutex_unlock(&mutex_); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    pthread_mutex_t &mutex_;
};

struct WriteNode;

// The calls waiting to be written, newest first: each one pushes a node
// from its own stack (record_write.cpp).  Null when no call is in the
// write, so the zero-filled handle holds an empty queue.
struct WriteQueue {
    WriteNode *newest;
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
    // Added after the mutex: the calls that share one write.
    wraplog::WriteQueue write_queue;
};

#endif  // WRAPLOG_INTERNAL_H

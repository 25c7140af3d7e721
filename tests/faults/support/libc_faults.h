// SPDX-License-Identifier: MIT
// Test-only stand-ins for the C library calls that the shared library
// makes.  The test program defines these functions itself, so the
// library's calls bind to them; each forwards to the real function
// unless a test has asked for one of the library's calls to fail.
// Calls from anywhere else (GoogleTest, the test's own file reads)
// always go straight through.
#ifndef WRAPLOG_LIBC_FAULTS_H
#define WRAPLOG_LIBC_FAULTS_H

#include <sys/time.h>

#include <functional>
#include <vector>

#include "reset_scope.h"

namespace libc_faults {

enum class Call {
    calloc,
    fopen,
    stat,
    rename,
    mutex_init,
    mutex_destroy,
    // Added with the folder-relative calls.  fopen above stands for the
    // library's openat (of the folder and of P), stat for its fstatat of
    // a name and rename for its renameat.
    fstat,
    ftruncate,
    fchmod,
    fchown,
    close,
    fstatfs,
    fdatasync,
    fsync,
    // Never noted by record_calls: the library's write(2), whose failure
    // writes nothing (ENOSPC).
    write,
    // Added last: the early writeback of P.
    sync_file_range,
};

// The nth call of `call` made by the library from now on (1: the next
// one) fails, once.  Failing fopen, stat, rename, mutex_init, write and
// the calls added after mutex_destroy does nothing; failing close and
// mutex_destroy does the real work and then reports an error, as a real
// failure there would.
void fail_nth(Call call, int nth);

// How many injected failures of `call` have happened since reset().
int failures(Call call);

// The library's next calls of gettimeofday return these times, in order;
// once they are used up the real clock answers again.
void script_clock(const std::vector<timeval> &times);

// Forgets every pending failure, count and scripted time.
void reset();

// The library's write(2) calls the stand-in has seen since reset().
int library_writes();

// The library's nth write(2) from now on writes only its first `bytes`
// bytes, and the write after it fails with `reason`, once: a disk that
// fills in the middle of a write.
void cut_nth_write(int nth, size_t bytes, int reason);

// The library's blocks from calloc and its calls of free since reset().
struct HeapCount {
    int allocated = 0;
    int released = 0;
};
HeapCount library_heap();

// False where calloc and free cannot be replaced (under a sanitizer
// runtime, which owns the heap): no failing calloc and no heap count.
bool heap_replaced();

// Resets when made and again when it goes.
using Scope = test_support::ResetScope<reset>;

// Runs `action` right after the library's nth call of `call` from now
// on has returned (renameat and sync_file_range only): a stand-in for
// another process or thread that acts in the moment between two of the
// library's calls.
void after_nth(Call call, int nth, std::function<void()> action);

// From now on (until reset) the library's calls of the stand-ins are
// noted in order, failed ones included.
void record_calls();
std::vector<Call> recorded_calls();

// One of the library's calls that sync or write back, with its
// descriptor, the file's inode (a wrap keeps the descriptor's number for
// the fresh P) and whether that is a folder, and, for sync_file_range,
// its range.  Noted from record_calls on, as recorded_calls.
struct SyncCall {
    Call call;
    int fd;
    unsigned long long inode;
    bool folder;
    long long from;
    long long length;
};
std::vector<SyncCall> recorded_syncs();

// From now on (until reset) the library's fstatfs reports the file
// system type FAT (vfat), whatever the folder is on.
void pretend_fat();

}  // namespace libc_faults

#endif  // WRAPLOG_LIBC_FAULTS_H

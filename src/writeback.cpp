// SPDX-License-Identifier: MIT
// The log's way to the disk between wraps: P is sent to writeback as it
// fills, the file a wrap replaces is held until the writers are let go,
// and the folder's sync of a wrap's names waits for the next wrap or the
// close.
//
// A wrap syncs P's data before its first rename, so the wrapped records
// are on disk under the name P whatever becomes of the renames.  What
// the next wrap finds of the last wrap's names it syncs, after P's data
// and before its own first rename: so at most the last wrap's names are
// ever unsynced, and a power cut can only find that one wrap not done,
// or done in part, on disk (its records still under the name P, or one
// number of the run missing where its shift stopped), never a record
// lost.  The close syncs them too.
//
// Early writeback: every kWritebackBytes counted since the last send,
// the bytes counted since then are handed to the disk without waiting,
// so the wrap's data sync finds little left.  The range is chosen under
// the mutex and sent by the call that led the group once it has let the
// other writers go, so only that call pays for it.  Such a send is
// counted in flight until it ends, and a wrap waits for the count to
// reach 0 before its data sync: no send reaches a file once its wrap
// began, and P's descriptor stays the one the send was given.
//
// The file a wrap replaces is held open across the rename that replaces
// it and closed once the writers are let go: freeing its cached pages
// and blocks then costs the call that led the wrap, not everyone who
// waits for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wraplog_internal.h"

namespace {

// 128 KiB: less costs the leader more per group, more leaves too much
// for the wrap's data sync.
constexpr int32_t kWritebackBytes = 128 * 1024;
// The page size the kernel's page cache works in on the targets.
constexpr int32_t kPageBytes = 4096;

// Whether the handle's log is a regular file, found out once: devices,
// FIFOs and sockets are others' too and get no writeback, nor does one
// of the process's own descriptors.
bool regular_file(file_log_handle *log, int fd)
{
    wraplog::Writeback &state = log->writeback;
    if (state.kind == wraplog::WritebackKind::unknown) {
        struct stat info {};
        const bool regular = !log->own_descriptor && fstat(fd, &info) == 0 &&
                             S_ISREG(info.st_mode);
        state.kind = regular ? wraplog::WritebackKind::regular : wraplog::WritebackKind::other;
    }
    return state.kind == wraplog::WritebackKind::regular;
}

// The count of sends in flight of this process.  In the child of a fork
// the parent's leaders are gone, and a send they had counted never ends
// there, so the count starts again in each process.  With the mutex held.
uint32_t *in_flight_here(wraplog::Writeback &state)
{
    const uint32_t generation = wraplog::fork_generation();
    if (state.generation != generation) {
        state.generation = generation;
        __atomic_store_n(&state.in_flight, 0U, __ATOMIC_RELAXED);
    }
    return &state.in_flight;
}

// With the mutex held: until every send handed out has ended.
void wait_for_sends(wraplog::Writeback &state)
{
    uint32_t *count = in_flight_here(state);
    for (uint32_t left = __atomic_load_n(count, __ATOMIC_ACQUIRE); left != 0;
         left = __atomic_load_n(count, __ATOMIC_ACQUIRE)) {
        wraplog::futex_wait(count, left);
    }
}

}  // namespace

void wraplog::write_back(file_log_handle *log, int fd)
{
    Writeback &state = log->writeback;
    if (log->current_size < state.sent) {
        state.sent = 0;  // the count started again: a file emptied
    }
    // Only whole pages are sent: the page the next record goes on stays
    // out of writeback, so it is neither written twice nor waited for.
    const int32_t whole_pages = log->current_size & ~(kPageBytes - 1);
    if (whole_pages - state.sent < kWritebackBytes || !regular_file(log, fd)) {
        return;
    }
    if (state.pending_length == 0) {
        state.pending_from = state.sent;
    }
    state.pending_length = whole_pages - state.pending_from;
    state.sent = whole_pages;
}

wraplog::WritebackSend wraplog::take_writeback(file_log_handle *log)
{
    Writeback &state = log->writeback;
    WritebackSend send{log->fd, state.pending_from, state.pending_length, nullptr};
    state.pending_length = 0;
    if (send.length == 0 || send.fd == kNoDescriptor) {
        send.length = 0;  // none, or the handle lost its file
        return send;
    }
    send.in_flight = in_flight_here(state);
    __atomic_add_fetch(send.in_flight, 1U, __ATOMIC_RELAXED);
    return send;
}

void wraplog::send_writeback(const WritebackSend &send)
{
    if (send.length == 0) {
        return;
    }
    // The result is not examined: it only asks the kernel to start early.
    sync_file_range(send.fd, send.from, send.length, SYNC_FILE_RANGE_WRITE);
    // The handle outlives the call that sends (file_log_close waits for
    // it), so the count may be woken on after it drops.
    if (__atomic_sub_fetch(send.in_flight, 1U, __ATOMIC_RELEASE) == 0) {
        futex_wake(send.in_flight);
    }
}

void wraplog::sync_before_renames(file_log_handle *log, int fd)
{
    // A range no leader took yet is covered by the data sync; sends
    // already handed out end first.
    log->writeback.pending_length = 0;
    wait_for_sends(log->writeback);
    // P's records went to it with write(2) before the size check.
    fdatasync(fd);
    sync_folder(log);
    // From here the folder holds names no sync has covered, and the fresh
    // P, regular, is sent to writeback from its head.
    log->writeback.sent = 0;
    log->writeback.kind = WritebackKind::regular;
    log->writeback.folder_unsynced = true;
}

void wraplog::sync_folder(file_log_handle *log)
{
    if (log->writeback.folder_unsynced) {
        fsync(log->folder);  // a failure leaves only durability unknown
        log->writeback.folder_unsynced = false;
    }
}

void wraplog::hold_replaced(file_log_handle *log, const char *name)
{
    if (log->writeback.replaced == kNoDescriptor) {
        // O_PATH: a reference to the file, not an open of it, so a device
        // or FIFO put there is not opened either.
        log->writeback.replaced =
            openat(log->folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
}

int wraplog::take_replaced(file_log_handle *log)
{
    const int fd = log->writeback.replaced;
    log->writeback.replaced = kNoDescriptor;
    return fd;
}

void wraplog::release_replaced(int fd)
{
    if (fd != kNoDescriptor) {
        close(fd);
    }
}

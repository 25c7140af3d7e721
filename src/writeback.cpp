// SPDX-License-Identifier: MIT
// The log's way to the disk between wraps: P is sent to writeback as it
// fills, its pages dropped from the cache one step behind, and the
// folder's sync of a wrap's names waits for the next wrap or the close.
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
// so the wrap's data sync finds little left.  The range sent before that
// one is, by then, mostly written: its clean pages are dropped, so the
// rename that later replaces the oldest file has few pages to free
// while writers wait.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wraplog_internal.h"

namespace {

// 128 KiB: less costs the leader more per group, more leaves too much
// for the wrap's data sync.
constexpr int32_t kWritebackBytes = 128 * 1024;

// Whether the handle's log is a regular file, found out once: devices,
// FIFOs and sockets are others' too and get neither writeback nor
// dropped pages, nor does one of the process's own descriptors.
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

}  // namespace

void wraplog::write_back(file_log_handle *log, int fd)
{
    Writeback &state = log->writeback;
    if (log->current_size < state.sent) {
        state.sent = 0;  // the count started again: a file emptied
        state.dropped = 0;
    }
    if (log->current_size - state.sent < kWritebackBytes || !regular_file(log, fd)) {
        return;
    }
    // Results are not examined: both only ask the kernel to start early.
    sync_file_range(fd, state.sent, log->current_size - state.sent, SYNC_FILE_RANGE_WRITE);
    if (state.sent > state.dropped) {
        posix_fadvise(fd, state.dropped, state.sent - state.dropped, POSIX_FADV_DONTNEED);
    }
    state.dropped = state.sent;
    state.sent = log->current_size;
}

void wraplog::sync_before_renames(file_log_handle *log, int fd)
{
    // The write flushed P's records before the size check.
    fdatasync(fd);
    sync_folder(log);
    // From here the folder holds names no sync has covered, and the fresh
    // P, regular, is sent to writeback from its head.
    log->writeback = Writeback{0, 0, WritebackKind::regular, true};
}

void wraplog::sync_folder(file_log_handle *log)
{
    if (log->writeback.folder_unsynced) {
        fsync(log->folder);  // a failure leaves only durability unknown
        log->writeback.folder_unsynced = false;
    }
}

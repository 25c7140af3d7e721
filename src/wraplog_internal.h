// SPDX-License-Identifier: MIT
// The handle and the helpers shared by the three parts of the library:
// the handle's life (handle.cpp), the record write (record_write.cpp)
// and the size check with the wrap (wrap.cpp), the command's interface
// (core_interface.cpp), and by the smaller concerns below them: whole
// writes and signals (stream.cpp), the process's own descriptors
// (own_descriptor.cpp), the links and devices that may take the log
// (trusted_link.cpp) and the child of a fork
// (fork_child.cpp).
#ifndef WRAPLOG_INTERNAL_H
#define WRAPLOG_INTERNAL_H

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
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
// write, so the zero-filled handle holds an empty queue.  `calls` counts
// the calls between their entry and their return, so a close sees every
// one of them; it shares the cache line the queue's pushes touch anyway.
struct WriteQueue {
    WriteNode *newest;
    uint32_t calls;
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

// The unbroken run of numbered files P.1 .. P.files in the log's folder,
// up to max_files (none when max_files is 0 or below), names looked at
// without following links: at most max_files looks, the last one finding
// the name that ends the run (missing, or a directory).  `special` says a device, FIFO or socket is
// among them.  The handle's folder and path must be set.
struct NumberedRun {
    int32_t files;
    bool special;
};
NumberedRun count_numbered_run(const file_log_handle *log);

// The last component of a path: what follows its last '/', or the whole
// path.  The log's names are taken relative to its folder with it.
inline const char *last_component(const char *path)
{
    const char *name = path;
    for (const char *c = path; *c != '\0'; ++c) {
        if (*c == '/') {
            name = c + 1;
        }
    }
    return name;
}

// The file system type of FAT (vfat, msdos), from fstatfs: a renamed
// file's entry there keeps its old size until the file is synced.
constexpr long kFatMagic = 0x4d44;

// No descriptor: the value open calls return on failure.
constexpr int kNoDescriptor = -1;

// How the log's files are opened for writing: at the end (so a file
// someone emptied is not refilled with NULs up to the old offset), never
// as a controlling terminal, and closed in any program the host execs.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC;
// The mode a new P gets at open, before the umask, as fopen gives it.
constexpr mode_t kNewFileMode = 0666;
// The permission bits a fresh P takes over from the file it replaces.
constexpr mode_t kPermissionBits = 0777;

// Devices, FIFOs and sockets: files that others use too, and that the
// wrap never moves, replaces or writes anew.
inline bool is_special(mode_t mode)
{
    const mode_t type = mode & S_IFMT;
    return type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK;
}

// The group's buffer, in the handle: a line end owed to a record cut
// short earlier, then the group (at most one full record, the largest
// group).  It holds bytes only while a leader writes them.
constexpr size_t kLineEndByte = 1;
constexpr size_t kGroupBuffer = kLineEndByte + kRecordMax;

// No signal: a descriptor whose writes the kernel never answers with one.
constexpr int kNoSignal = 0;

// Notes which signal a write to the handle's descriptor may raise:
// SIGPIPE for a FIFO, pipe or socket; SIGXFSZ for a regular file under a
// finite file size limit; otherwise none (stream.cpp).
void note_stream_signal(file_log_handle *log);

// Writes the bytes with write(2), going on after a short write and after
// EINTR; the number written, all of them unless a write failed, errno
// then saying why (stream.cpp).
size_t write_all(int fd, const char *bytes, size_t length);

// The kernel's answer to a write that would raise SIGPIPE or SIGXFSZ is
// taken as a failed write: the signal is blocked in the calling thread
// for one scope, and when a write in it failed (such a write always
// fails), the one it raised is taken, so the host neither dies nor sees
// it.  Costs nothing when `signal` is kNoSignal, and two system calls
// when no write failed.
class SignalGuard {
public:
    explicit SignalGuard(int signal);
    ~SignalGuard();
    SignalGuard(const SignalGuard &) = delete;
    SignalGuard &operator=(const SignalGuard &) = delete;

    [[nodiscard]] bool active() const { return signal_ != kNoSignal; }
    void write_failed() { failed_ = true; }

private:
    int signal_;
    bool take_ = false;    // not pending before: one pending after is ours
    bool failed_ = false;  // a write in the scope failed
    sigset_t saved_{};
};

// The folder part of path, whose last component starts at name: "."
// when there is none (trusted_link.cpp).
void folder_of(const char *path, const char *name, char (&folder)[kPathField]);

// Whether a node at P is the writer's or the folder owner's: no one
// else's file, FIFO or link takes the log's records (trusted_link.cpp).
bool owned_here(const struct stat &info, int folder);

// Whether a device may take the log: it belongs to root or to the writer,
// so another user's terminal never does (trusted_link.cpp).
bool device_fit(const struct stat &info);

// The target of the symbolic link at name in folder, into target[size],
// only when the link belongs to the writer or to the folder's owner;
// false otherwise, with errno ELOOP for anyone else's link and ESTALE for
// a name that is no longer a link (trusted_link.cpp).
bool read_trusted_link(int folder, const char *name, char *target, size_t size);
// The same for the link at path, its folder opened for the look.
bool read_trusted_link(const char *path, char *target, size_t size);

// Not a path of one of the process's own descriptors (own_descriptor.cpp).
constexpr int kNotOwnDescriptor = -2;

// When path names one of the process's own descriptors (/dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N), a close-on-exec duplicate of
// it, or kNoDescriptor when that cannot be made; otherwise
// kNotOwnDescriptor (own_descriptor.cpp).
int duplicate_own_descriptor(const char *path);

// A new handle on path (file_log_init's work): P as init opens it, or,
// when `had` is given, as a reopen of a log that lost that file may
// (handle.cpp).
file_log_handle *open_handle(const char *path, int32_t max_files, int32_t max_size,
                             const struct stat *had);

// P in the folder for a log that lost the file `had`: that file, one
// made here (O_EXCL, with the mode and owner of `had`), or an empty
// regular file of one name of the writer's, the folder owner's or the
// owner of `had`.  A descriptor for appending, or kNoDescriptor with
// errno saying why (core_interface.cpp).
int open_after_loss(int folder, const char *name, const struct stat &had);

// The wrap of P on demand, whatever the count (wrap.cpp); the handle's
// mutex held.  False (errno set) when it failed, P then going on as it
// was, not started again.
bool wrap_now_locked(file_log_handle *log);

// The process's fork generation, which every fork's child counts up
// (fork_child.cpp); a plain load.
uint32_t fork_generation();

// What the log's way to the disk has reached (writeback.cpp): the count
// up to which P was sent to writeback, whether P is a file that gets it,
// whether the folder holds a wrap's names that no sync has covered yet,
// the file the last wrap replaced, held until the writers are let go
// (kNoDescriptor when none), the range of P chosen for writeback and not
// yet handed to a leader (length 0: none), and the sends leaders make
// after letting the writers go, counted in the process of `generation`.
enum class WritebackKind : uint8_t { unknown, regular, other };
struct Writeback {
    int32_t sent;
    WritebackKind kind;
    bool folder_unsynced;
    int replaced;
    int32_t pending_from;
    int32_t pending_length;
    uint32_t in_flight;
    uint32_t generation;
};

// A range of P handed to a leader for writeback once the writers are let
// go; length 0 when there is none.
struct WritebackSend {
    int fd;
    int32_t from;
    int32_t length;
    uint32_t *in_flight;
};

// After a run's write, with the mutex held: chooses what P gained since
// the last send for writeback once it is large enough.  fd is P's
// descriptor.
void write_back(file_log_handle *log, int fd);

// With the mutex held: the range chosen, counted in flight, now the
// caller's to send once the writers are let go (send_writeback).  A wrap
// waits for every such send before it syncs P, so fd stays P's until the
// send ends.
WritebackSend take_writeback(file_log_handle *log);
void send_writeback(const WritebackSend &send);

// Sleeps while *word holds value; wakes one sleeper on word
// (record_write.cpp).
void futex_wait(uint32_t *word, uint32_t value);
void futex_wake(uint32_t *word);

// A wrap's syncs before its first rename: P's data (fd), then the names
// of the last wrap, if no sync has covered them yet.  From then on the
// folder counts as unsynced and the fresh P is sent to writeback anew.
void sync_before_renames(file_log_handle *log, int fd);

// Syncs the folder if a wrap's names wait for it (at close).
void sync_folder(file_log_handle *log);

// Before the renames: holds the file named `name` in the folder, the one
// the wrap may replace, so that the rename does not free it.
void hold_replaced(file_log_handle *log, const char *name);

// With the mutex held: the held file, if any, now the caller's to
// release once the writers are let go (release_replaced).
int take_replaced(file_log_handle *log);
void release_replaced(int fd);

// In the child of a fork, the first call on a handle made in an earlier
// generation makes its queue and mutex this process's own, dropping what
// the parent's threads had queued, once, however many threads of the
// child call it.  Elsewhere one load and one comparison.
void adopt_if_forked(file_log_handle *log);

// Whether the handle was opened in an earlier fork generation than the
// process's: in a forked child the files are the parent's, and a write
// only appends (fork_child.cpp).
bool opened_by_parent(const file_log_handle *log);

}  // namespace wraplog

// The whole state of one open log; one heap block, zero-filled.
struct file_log_handle {
    int fd;                 // current file; kNoDescriptor once a reopen failed
    int32_t current_size;   // bytes counted since open or last wrap
    int32_t wrapped_files;  // numbered files this handle accounts for
    int32_t max_files;      // numbered files to keep
    int32_t max_size;       // count at which the files wrap
    char path[wraplog::kPathField];
    pthread_mutex_t lock;   // serialises writes and wraps
    // Added after the mutex: the calls that share one write.
    wraplog::WriteQueue write_queue;
    // Added last: the folder P was opened in, kept open, so that every
    // name of a wrap is taken in it however the path changes later.
    int folder;
    // Whether the folder's file system keeps a renamed file's old size
    // until the file itself is synced (FAT), so a wrap syncs each file it
    // renames.
    bool sync_renamed;
    // Added last: the group's buffer, the signal a write to the
    // descriptor may raise, whether the log is one of the process's own
    // descriptors (never wrapped), and the process generation the
    // handle's queue and mutex belong to (record_write.cpp).
    char group_buffer[wraplog::kGroupBuffer];
    int stream_signal;
    bool own_descriptor;
    uint32_t fork_generation;
    // The generation the handle was opened in: a later one is a child's.
    uint32_t open_generation;
    // The log is a device, FIFO, socket or one of the process's own
    // descriptors: it never wraps, and its groups are not cut at max_size.
    bool never_wraps;
    // A record's fragment that could not be taken back ends the file
    // without a line end: the next bytes written start with one.
    bool line_open;
    // P holds a whole record since it was opened, wrapped or restarted;
    // only then may it wrap, but for the one wrap below.
    bool holds_record;
    // The last wrap moved a P with no record in it: on a disk the log
    // filled itself it replaced the oldest file to make room.  No second
    // one follows until a record gets in.
    bool wrapped_empty;
    // Added last: P's writeback and the folder's pending sync.
    wraplog::Writeback writeback;
};

#endif  // WRAPLOG_INTERNAL_H

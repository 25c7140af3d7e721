// SPDX-License-Identifier: MIT
// The size check and the wrap of the trace files.
//
// With max_files 3, once every file exists, one wrap renames:
//     P.2 -> P.3   (replacing the oldest)
//     P.1 -> P.2
//     P   -> P.1
// and opens a fresh P that starts with the timing notice.  P.3 itself
// is never moved: there is no P.4.
//
// What moves is the unbroken run from P.1 up, counted on disk at every
// wrap (and when the handle opens): with P.2 missing, a wrap renames
//     P.1 -> P.2   (filling the hole; P.3 stays)
//     P   -> P.1
// so no kept file is replaced while a newer one is missing below it.
//
// Every name is taken in the folder the log was opened in, through the
// descriptor the handle keeps, so a folder renamed or replaced later, or
// a host that changes its working folder, cannot send a wrap elsewhere.
//
// Devices, FIFOs and sockets are never moved or replaced: renaming one
// takes it away from everyone else who uses it.  A log whose file is
// one of them never wraps, and one found among the numbered names stays
// where it is.  Numbered names are looked at without following links: a
// link there is only a name, moved or replaced like a file.
//
// The fresh P is made by the wrap itself (O_CREAT | O_EXCL): P has just
// been renamed away, so anything found there was put there by someone
// else, and it is left alone, the handle without a file.  The fresh P
// takes over the old file's permissions (and owner, where the writer may
// give it).  A restart after a failed rename empties P only while it is
// still the file the handle had open, and makes it anew when it is gone.
//
// So that a power cut cannot take wrapped records with it, a wrap first
// makes P's data durable, then the names the last wrap left (its folder
// sync waits until now or the close, out of the writers' way:
// writeback.cpp), and only then renames.  On FAT a renamed file's entry
// keeps its old size until the file is synced, so there each renamed
// file is synced too.  A failed sync does not fail the wrap: the records
// are in the files, only their durability is unknown.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>

#include "wraplog_internal.h"

namespace {

constexpr uint32_t kMicrosPerSecond = 1000000U;
constexpr char kNoticeFormat[] =
    "Time taken in wrapping trace files %lu micro secs\n";
// The fresh P's permissions when those of the file it replaces are not
// known: private rather than open to all.
constexpr mode_t kUnknownMode = 0600;
constexpr uid_t kNoOwner = static_cast<uid_t>(-1);
constexpr gid_t kNoGroup = static_cast<gid_t>(-1);

// Numbered trace file k of the log, as a name in its folder: "app.log",
// 2 gives "app.log.2".  The buffer holds the longest such name: k is
// never below 1, so its digits are those of an unsigned number.
void numbered_name(char (&name)[wraplog::kNameBuffer], const char *base,
                   int32_t k)
{
    snprintf(name, sizeof name, "%s.%u", base, static_cast<uint32_t>(k));
}

// What the wrap needs to know of a name: whether there is anything to
// move, and whether it may be moved or replaced at all.
enum class Kind { unknown, missing, special, directory, movable };

// One look at a name in the folder, not following a link.  A failed
// look counts as missing, whatever the reason.  A directory is no trace
// file: it ends the run and is never moved, and a rename onto it fails
// and restarts the log as before.
Kind kind_of(int folder, const char *name)
{
    struct stat info {};
    if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return Kind::missing;
    }
    if (S_ISDIR(info.st_mode)) {
        return Kind::directory;
    }
    return wraplog::is_special(info.st_mode) ? Kind::special : Kind::movable;
}

// What the file being replaced passes on to the fresh P, and which file
// it is, so a restart can tell it from anything else put at P.
struct Heritage {
    bool special = false;  // the file is a device, FIFO or socket
    bool known = false;    // the look below succeeded
    mode_t mode = kUnknownMode;
    uid_t owner = kNoOwner;
    gid_t group = kNoGroup;
    dev_t device = 0;
    ino_t inode = 0;
};

// Read from the file being written, not from its name, which others
// may have changed.  A failed look leaves the private defaults.
Heritage heritage_of(int fd)
{
    Heritage heritage;
    struct stat info {};
    if (fstat(fd, &info) == 0) {
        heritage.special = wraplog::is_special(info.st_mode);
        heritage.known = true;
        heritage.mode = info.st_mode & wraplog::kPermissionBits;
        heritage.owner = info.st_uid;
        heritage.group = info.st_gid;
        heritage.device = info.st_dev;
        heritage.inode = info.st_ino;
    }
    return heritage;
}

// Microseconds from start to end, modulo 2^32, as the notice reports them.
uint32_t elapsed_micros(const timeval &start, const timeval &end)
{
    const auto seconds = static_cast<uint32_t>(end.tv_sec) -
                         static_cast<uint32_t>(start.tv_sec);
    const auto micros = static_cast<uint32_t>(end.tv_usec) -
                        static_cast<uint32_t>(start.tv_usec);
    return seconds * kMicrosPerSecond + micros;
}

// Syncs the file now named `name` in the folder, where renamed files need
// it.  A link or a file that cannot be opened is passed over.
void sync_renamed(const file_log_handle *log, const char *name)
{
    if (!log->sync_renamed) {
        return;
    }
    const int fd = openat(log->folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd != wraplog::kNoDescriptor) {
        fsync(fd);
        close(fd);
    }
}

// The kind of P.i, a name of the run: every one is there, and only a run
// with a special file among its names needs a second look at each.
Kind kind_in_run(const file_log_handle *log, const wraplog::NumberedRun &run,
                 const char *name)
{
    return run.special ? kind_of(log->folder, name) : Kind::movable;
}

// The highest numbered file the shift moves: the top of the run, but
// never P.max_files, which is only replaced.
int32_t highest_to_move(const file_log_handle *log, const wraplog::NumberedRun &run)
{
    if (log->max_files <= 1) {
        return 0;  // P.1 at most: it is only replaced
    }
    const int32_t below_oldest = log->max_files - 1;
    return run.files < below_oldest ? run.files : below_oldest;
}

// What is known of P.(i+1) before the shift moves P.i, i being the
// highest it moves: a name of the run, the name that ended it (missing,
// or a directory, which the rename then fails on), or, past max_files,
// not looked at.
Kind kind_above(const file_log_handle *log, const wraplog::NumberedRun &run, const char *base,
                int32_t highest)
{
    if (highest + 1 > run.files) {
        return run.files < log->max_files ? Kind::missing : Kind::unknown;
    }
    char name[wraplog::kNameBuffer];
    numbered_name(name, base, highest + 1);
    return kind_in_run(log, run, name);
}

// Moves the unbroken run P.1 .. P.k up by one, P.k first: into the free
// name above it, or, when the run is max_files long, onto the oldest,
// P.max_files, which is replaced and never moved.  Files above a missing
// name are not the run's: a hole (a failed wrap, a file removed by hand)
// is filled before anything above it is replaced.  A special file is not
// moved, nor is one replaced: P.i below a special P.(i+1) stays, and the
// rename of P.(i-1) replaces it as if it were the oldest.  Leaves in
// `first` what is known of P.1 afterwards.  False when a rename failed.
bool shift_numbered(const file_log_handle *log, const char *base,
                    const wraplog::NumberedRun &run, Kind &first)
{
    char from[wraplog::kNameBuffer];
    char to[wraplog::kNameBuffer];
    const int32_t highest = highest_to_move(log, run);
    Kind above = kind_above(log, run, base, highest);  // P.(i+1), as the shift left it
    for (int32_t i = highest; i >= 1; --i) {
        numbered_name(from, base, i);
        Kind here = kind_in_run(log, run, from);
        if (here == Kind::movable && above != Kind::special) {
            numbered_name(to, base, i + 1);
            if (renameat(log->folder, from, log->folder, to) != 0) {
                return false;
            }
            sync_renamed(log, to);
            here = Kind::missing;
        }
        above = here;
    }
    first = above;
    return true;
}

// Whether the rename of P may replace P.1, of which the shift may
// already know the kind.
bool may_replace(int folder, const char *first, Kind known)
{
    return (known == Kind::unknown ? kind_of(folder, first) : known) != Kind::special;
}

// Whether the file could be given to owner and group.  A writer that may
// not give a file away keeps it, which is no wider than before.
bool give_away(int fd, uid_t owner, gid_t group)
{
    return fchown(fd, owner, group) == 0;
}

// Gives the fresh P the owner and permissions of the file it replaces.
// Results are not examined: a writer that may not give a file away keeps
// it, and the permissions it was made with are never wider.
void pass_on(int fd, const struct stat &info, const Heritage &heritage)
{
    if (heritage.owner != kNoOwner &&
        (info.st_uid != heritage.owner || info.st_gid != heritage.group)) {
        give_away(fd, heritage.owner, heritage.group);
    }
    if ((info.st_mode & wraplog::kPermissionBits) != heritage.mode) {
        fchmod(fd, heritage.mode);
    }
}

// Makes the fresh P, empty, as mode "w" would.  O_EXCL: the old P has
// just been renamed away, so whatever stands at P now (a link, a FIFO,
// someone's file moved there) was planted; it is not opened, and the
// result is kNoDescriptor.
int open_fresh(const file_log_handle *log, const Heritage &heritage)
{
    const int fd = openat(log->folder, wraplog::last_component(log->path),
                          wraplog::kAppendFlags | O_CREAT | O_EXCL, heritage.mode);
    if (fd == wraplog::kNoDescriptor) {
        return fd;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        close(fd);
        return wraplog::kNoDescriptor;
    }
    pass_on(fd, info, heritage);
    return fd;
}

// Whether the file opened at P is the one the handle was writing.
bool same_file(const struct stat &info, const Heritage &heritage)
{
    return heritage.known && info.st_dev == heritage.device && info.st_ino == heritage.inode;
}

// P again for a restart, emptied, but only while it is still the file the
// handle had open: anything else at P is someone else's and is left as it
// is (kNoDescriptor).  A P that is gone is made anew, as a wrap makes it.
// Opened without following a link and without waiting on a FIFO.
int open_again(const file_log_handle *log, const Heritage &heritage)
{
    const int fd = openat(log->folder, wraplog::last_component(log->path),
                          wraplog::kAppendFlags | O_NOFOLLOW | O_NONBLOCK);
    if (fd == wraplog::kNoDescriptor) {
        return errno == ENOENT ? open_fresh(log, heritage) : fd;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !same_file(info, heritage) ||
        (info.st_size != 0 && ftruncate(fd, 0) != 0)) {
        close(fd);
        return wraplog::kNoDescriptor;
    }
    return fd;
}

// Puts fd, a descriptor of the log's or kNoDescriptor, in the place of
// the handle's, keeping the handle's number where it can: fork copies
// the descriptors and the memory at different moments, so a child forked
// during a wrap finds at that number one of the log's files whichever
// copy it got, never another file or none.
void take_descriptor(file_log_handle *log, int fd)
{
    if (fd != wraplog::kNoDescriptor && dup3(fd, log->fd, O_CLOEXEC) == log->fd) {
        close(fd);
        return;
    }
    close(log->fd);
    log->fd = fd;
}

// After a failed rename, or when P.1 may not be replaced: start P again
// empty and forget the numbered files.  Files the shift already moved
// stay where they are.
void restart(file_log_handle *log, const Heritage &heritage)
{
    take_descriptor(log, open_again(log, heritage));
    log->wrapped_files = 0;
    log->current_size = 0;
    log->holds_record = false;
    log->line_open = false;
}

// Writes the timing notice at the head of the fresh file, counted.  A
// notice that stops part-way is taken back: the fresh file holds nothing
// else.  Should that fail too, the piece stays, counted, and the next
// record starts a new line.
void write_notice(file_log_handle *log, uint32_t micros)
{
    if (log->fd == wraplog::kNoDescriptor) {
        return;  // the reopen failed; there is nowhere to put it
    }
    char notice[wraplog::kNoticeBuffer];
    // A fixed format into a buffer twice its length cannot fail.
    const int length = snprintf(notice, sizeof notice, kNoticeFormat,
                                static_cast<unsigned long>(micros));
    const size_t written = wraplog::write_all(log->fd, notice, static_cast<size_t>(length));
    if (written == static_cast<size_t>(length)) {
        log->current_size = wraplog::saturating_add(log->current_size, length);
    } else if (written > 0 && ftruncate(log->fd, 0) != 0) {
        log->current_size = static_cast<int32_t>(written);
        log->line_open = true;
    }
}

// What a failed wrap does with P: a full P starts again empty, so it
// stays bounded; one wrapped on demand goes on as it is.
enum class OnFailure { restart, keep };

// After a failed rename: P restarted, or kept as it is.
void failed(file_log_handle *log, const Heritage &heritage, OnFailure on_failure)
{
    if (on_failure == OnFailure::restart) {
        restart(log, heritage);
    }
}

// Moves P to P.1 and puts the fresh P in its place.  The full file stays
// open until the fresh one is: the old descriptor is closed last.
bool replace_current(file_log_handle *log, const Heritage &heritage, Kind first_kind,
                     OnFailure on_failure)
{
    const char *base = wraplog::last_component(log->path);
    char first[wraplog::kNameBuffer];
    numbered_name(first, base, 1);
    if (!may_replace(log->folder, first, first_kind)) {
        failed(log, heritage, on_failure);
        errno = EEXIST;
        return false;
    }
    if (renameat(log->folder, base, log->folder, first) != 0) {
        const int reason = errno;
        failed(log, heritage, on_failure);  // so a full P stays bounded
        errno = reason;
        return false;
    }
    const int fresh = open_fresh(log, heritage);
    if (log->sync_renamed) {
        fsync(log->fd);  // still open under its new name, P.1
    }
    take_descriptor(log, fresh);
    return true;
}

// Whether P may become P.1: a wrap on demand looks before it moves
// anything, so one that cannot end leaves every name as it was.
bool first_replaceable(const file_log_handle *log)
{
    char first[wraplog::kNameBuffer];
    numbered_name(first, wraplog::last_component(log->path), 1);
    return may_replace(log->folder, first, Kind::unknown);
}

// How long the run is once a wrap has moved it up and put P at P.1: one
// longer, up to max_files.  A hole it filled may join it to files above,
// which the next wrap counts.
int32_t grown_run(const file_log_handle *log, const wraplog::NumberedRun &run)
{
    if (log->max_files <= 0) {
        return 0;
    }
    return run.files < log->max_files ? run.files + 1 : log->max_files;
}

// Holds the oldest kept file, P.max_files, when the run reaches it: the
// file the shift's first rename then replaces.
void hold_oldest(file_log_handle *log, const wraplog::NumberedRun &run)
{
    if (log->max_files < 1 || run.files < log->max_files) {
        return;
    }
    char oldest[wraplog::kNameBuffer];
    numbered_name(oldest, wraplog::last_component(log->path), log->max_files);
    wraplog::hold_replaced(log, oldest);
}

bool wrap_locked(file_log_handle *log, OnFailure on_failure)
{
    const Heritage heritage = heritage_of(log->fd);
    if (heritage.special) {
        // No wrap and no notice: records go on to the same device or FIFO,
        // and the count starts again so the next look comes max_size later.
        log->current_size = 0;
        return true;
    }
    timeval start{};
    gettimeofday(&start, nullptr);
    wraplog::sync_before_renames(log, log->fd);
    // Counted anew at every wrap: the files may have changed since the
    // last (a failed wrap, a file removed by hand), and the looks are the
    // ones the shift needs anyway.
    const wraplog::NumberedRun run = wraplog::count_numbered_run(log);
    hold_oldest(log, run);
    Kind first_kind = Kind::unknown;
    if (on_failure == OnFailure::keep && !first_replaceable(log)) {
        errno = EEXIST;  // P.1 stays: nothing moves
        return false;
    }
    if (!shift_numbered(log, wraplog::last_component(log->path), run, first_kind)) {
        const int reason = errno;
        failed(log, heritage, on_failure);
        errno = reason;
        return false;
    }
    if (!replace_current(log, heritage, first_kind, on_failure)) {
        return false;
    }
    log->current_size = 0;
    log->holds_record = false;
    log->line_open = false;
    log->wrapped_files = grown_run(log, run);
    timeval end{};
    gettimeofday(&end, nullptr);
    write_notice(log, elapsed_micros(start, end));
    return true;
}

}  // namespace

wraplog::NumberedRun wraplog::count_numbered_run(const file_log_handle *log)
{
    NumberedRun run{0, false};
    const char *base = last_component(log->path);
    char name[kNameBuffer];
    while (run.files < log->max_files) {
        numbered_name(name, base, run.files + 1);
        const Kind kind = kind_of(log->folder, name);
        if (kind == Kind::missing || kind == Kind::directory) {
            break;
        }
        run.special = run.special || kind == Kind::special;
        ++run.files;
    }
    return run;
}

bool wraplog::size_check_locked(file_log_handle *log)
{
    if (log->current_size < log->max_size) {
        return true;
    }
    return wrap_locked(log, OnFailure::restart);
}

bool wraplog::wrap_now_locked(file_log_handle *log)
{
    return wrap_locked(log, OnFailure::keep);
}

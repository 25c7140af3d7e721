// SPDX-License-Identifier: MIT
// Opening and closing a log handle.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wraplog_internal.h"

namespace {

constexpr int kDecimalBase = 10;

// Closes the log's descriptor, if the handle still has one, and says how
// it went.  Nothing is buffered: a failed close reports an error the file
// system kept back (a network file system's late write error, EIO), not
// a record of the handle's left unwritten.
int close_log_file(file_log_handle *log)
{
    if (log->fd == wraplog::kNoDescriptor) {
        return WRAPLOG_CLOSE_NO_STREAM;
    }
    const int closed = close(log->fd);
    log->fd = wraplog::kNoDescriptor;
    return closed == 0 ? WRAPLOG_CLOSE_OK : WRAPLOG_CLOSE_STREAM_FAILED;
}

// Closes the folder's descriptor, if any; nothing was written through it.
void close_folder(file_log_handle *log)
{
    if (log->folder != wraplog::kNoDescriptor) {
        close(log->folder);
        log->folder = wraplog::kNoDescriptor;
    }
}

// Opens the folder that holds the last component of path, which starts
// at name.  Its descriptor is read-only; a folder the writer may not read
// is still opened as a path, which serves every call of the wrap but the
// folder's sync.
int open_folder(const char *path, const char *name)
{
    char folder[wraplog::kPathField];
    wraplog::folder_of(path, name, folder);
    const int fd = openat(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd != wraplog::kNoDescriptor || errno != EACCES) {
        return fd;
    }
    return openat(AT_FDCWD, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int decimal_digits(int32_t n)
{
    int digits = 1;
    for (; n >= kDecimalBase; n /= kDecimalBase) {
        ++digits;
    }
    return digits;
}

// Whether the folder takes the name, a '.' and the highest number a wrap
// forms: a name that leaves no room for them could never wrap.  Notes on
// the way whether the folder is on FAT, whose renamed files need a sync.
bool room_for_numbers(file_log_handle *log, size_t name_length)
{
    struct statfs info {};
    long name_max = NAME_MAX;
    if (fstatfs(log->folder, &info) == 0) {
        if (info.f_namelen > 0) {
            name_max = static_cast<long>(info.f_namelen);
        }
        log->sync_renamed = static_cast<long>(info.f_type) == wraplog::kFatMagic;
    }
    const int32_t max_files = log->max_files;
    const int32_t highest = max_files > 1 ? max_files : 1;
    const size_t longest = name_length + 1 + static_cast<size_t>(decimal_digits(highest));
    return longest <= static_cast<size_t>(name_max);
}

// How init opens P: for appending and without waiting, so that a FIFO
// with no reader answers ENXIO at once instead of holding the open.
constexpr int kOpenFlags = wraplog::kAppendFlags | O_NONBLOCK;
// Room for "/proc/self/fd/" and any descriptor number.
constexpr size_t kProcNameBuffer = 32;
constexpr char kProcFdFormat[] = "/proc/self/fd/%d";

// Closes a descriptor that is not taken after all, keeping the reason
// the caller gives in errno.
int refuse(int fd, int reason)
{
    close(fd);
    errno = reason;
    return wraplog::kNoDescriptor;
}

// Opens for writing, and waiting for a reader, the very node `node` (an
// O_PATH descriptor) stands for: through /proc its name is not looked up
// again, so nothing swapped in since the look can be chosen.  Without
// /proc there is no such open, and the FIFO is refused as without reader.
int open_node(int node)
{
    char name[kProcNameBuffer];
    snprintf(name, sizeof name, kProcFdFormat, node);
    const int fd = openat(AT_FDCWD, name, wraplog::kAppendFlags);
    if (fd == wraplog::kNoDescriptor && errno == ENOENT) {
        errno = ENXIO;
    }
    return fd;
}

// P is a FIFO that no one reads yet (the open without waiting gave
// ENXIO).  The open waits for a reader only when the FIFO is the
// writer's own; anyone else's FIFO without a reader is refused (ENXIO),
// so no one can hold init in the open.  `follow` is 0 when P is a link
// to the FIFO, O_NOFOLLOW otherwise.
int wait_for_reader(int folder, const char *name, int follow)
{
    const int node = openat(folder, name, O_PATH | O_CLOEXEC | follow);
    if (node == wraplog::kNoDescriptor) {
        return node;
    }
    struct stat info {};
    if (fstat(node, &info) != 0 || !S_ISFIFO(info.st_mode) || info.st_uid != geteuid()) {
        return refuse(node, ENXIO);
    }
    const int fd = open_node(node);
    const int reason = errno;
    close(node);
    errno = reason;
    return fd;
}

// Opens P for appending without waiting; one that is a FIFO without a
// reader is handed to wait_for_reader.
int open_without_waiting(int folder, const char *name, int flags, int follow)
{
    const int fd = openat(folder, name, kOpenFlags | flags | follow, wraplog::kNewFileMode);
    if (fd == wraplog::kNoDescriptor && errno == ENXIO) {
        return wait_for_reader(folder, name, follow);
    }
    return fd;
}

// Room for a link's target: the longest name the system resolves.
constexpr size_t kLinkTargetBuffer = PATH_MAX;

// Whether a device, FIFO or socket reached at P (directly or through a
// link) may take the log: a FIFO must be the writer's or the folder
// owner's, as a file at P must; a device root's or the writer's.
bool special_fit(const struct stat &info, int folder)
{
    if (S_ISFIFO(info.st_mode)) {
        return wraplog::owned_here(info, folder);
    }
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
        return wraplog::device_fit(info);
    }
    return true;
}

// P is a symbolic link (an open that follows none met one): it is
// followed only when it is the writer's or the folder owner's, and is
// opened through its target only when that is a device, a FIFO or a
// socket, which the log writes in place and never wraps.  A link to a
// regular file is refused, as is one that leads nowhere, so the log
// never writes or creates a file elsewhere.  The target is the text of
// the very link whose owner was looked at, taken from the folder as the
// kernel would take it.
int open_special_through_link(int folder, const char *name)
{
    char target[kLinkTargetBuffer];
    if (!wraplog::read_trusted_link(folder, name, target, sizeof target)) {
        return wraplog::kNoDescriptor;
    }
    const int fd = open_without_waiting(folder, target, 0, 0);
    if (fd == wraplog::kNoDescriptor) {
        if (errno == ENOENT) {
            errno = ELOOP;  // a link that leads nowhere is refused as a link
        }
        return fd;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !wraplog::is_special(info.st_mode)) {
        return refuse(fd, ELOOP);
    }
    if (!special_fit(info, folder)) {
        return refuse(fd, EPERM);
    }
    return fd;
}

// Whether the file init opened at P itself may take the log: a device of
// root's or the writer's; a FIFO of the writer's or the folder owner's; a
// regular file of theirs with no other name (a second name would keep
// the file, and the records that reach it, wherever someone else chose).
// Anything else is refused, with errno saying why.
bool may_log_to(int fd, int folder)
{
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return false;
    }
    errno = EPERM;
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
        return wraplog::device_fit(info);
    }
    if (S_ISREG(info.st_mode) && info.st_nlink > 1) {
        errno = EMLINK;
        return false;
    }
    return (S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode)) && wraplog::owned_here(info, folder);
}

// Opens P for appending, creating it if needed.  The open does not
// wait; once P is taken, its writes block again.
int open_log(int folder, const char *name)
{
    int fd = open_without_waiting(folder, name, O_CREAT, O_NOFOLLOW);
    if (fd == wraplog::kNoDescriptor && errno == ELOOP) {
        fd = open_special_through_link(folder, name);
    } else if (fd != wraplog::kNoDescriptor && !may_log_to(fd, folder)) {
        fd = refuse(fd, errno);
    }
    if (fd != wraplog::kNoDescriptor && fcntl(fd, F_SETFL, O_APPEND) != 0) {  // clears O_NONBLOCK
        return refuse(fd, errno);
    }
    return fd;
}

// Opens the folder and P for a handle that has neither yet: P as init
// takes it, or, for a log that lost the file `had`, as a reopen may.
bool open_files(file_log_handle *log, const char *path, const char *name,
                const struct stat *had)
{
    log->folder = open_folder(path, name);
    if (log->folder == wraplog::kNoDescriptor) {
        return false;
    }
    if (!room_for_numbers(log, strlen(name))) {
        errno = ENAMETOOLONG;
        return false;
    }
    log->fd = had == nullptr ? open_log(log->folder, name)
                             : wraplog::open_after_loss(log->folder, name, *had);
    return log->fd != wraplog::kNoDescriptor;
}

// Whether a write on the handle is between its entry and its last touch
// of the handle (record_write.cpp): one load, so a host that keeps the
// calling rules pays nothing for the check.
bool writers_queued(const file_log_handle *log)
{
    return __atomic_load_n(&log->write_queue.calls, __ATOMIC_ACQUIRE) != 0;
}

// Opens the log's descriptor: on a duplicate of one of the process's own
// descriptors when the path names one (written as it is, never wrapped),
// otherwise on P in its folder.
bool open_log_file(file_log_handle *log, const char *path, const char *name,
                   const struct stat *had)
{
    const int own = had == nullptr ? wraplog::duplicate_own_descriptor(path)
                                   : wraplog::kNotOwnDescriptor;
    if (own == wraplog::kNotOwnDescriptor) {
        return open_files(log, path, name, had);
    }
    if (own == wraplog::kNoDescriptor) {
        return false;
    }
    log->own_descriptor = true;
    log->fd = own;  // written as it is: neither emptied nor changed
    return true;
}

// What the handle learns of the process it is opened in: the signal its
// writes may raise, and the fork generation its queue belongs to and the
// files are owned by.
void note_process(file_log_handle *log)
{
    wraplog::note_stream_signal(log);
    log->fork_generation = wraplog::fork_generation();
    log->open_generation = log->fork_generation;
}

// A new handle continues the log it finds: its count starts at the size
// of the file it opened (so a full P wraps after the next record), and
// it accounts for the numbered files already there, so its first wrap
// moves them up instead of replacing P.1.  A device, FIFO or socket never
// wraps and is not counted, nor is the host's own descriptor.  What P
// already holds counts as records: it may wrap after the next one.
void continue_log(file_log_handle *log)
{
    struct stat info {};
    log->never_wraps = true;
    if (log->own_descriptor || fstat(log->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return;  // the host's own descriptor is written as it is
    }
    log->never_wraps = false;
    log->current_size = info.st_size < wraplog::kCountMax
                            ? static_cast<int32_t>(info.st_size)
                            : wraplog::kCountMax;
    log->holds_record = info.st_size > 0;
    log->wrapped_files = wraplog::count_numbered_run(log).files;
}

}  // namespace

file_log_handle *wraplog::open_handle(const char *path, int32_t max_files, int32_t max_size,
                                      const struct stat *had)
{
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t length = strnlen(path, wraplog::kPathField);
    if (length > wraplog::kPathMax) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    const char *name = wraplog::last_component(path);
    if (*name == '\0') {
        // Empty, or a folder's name: there is no file, as open() would say.
        errno = length == 0 ? ENOENT : EISDIR;
        return nullptr;
    }
    auto *log = static_cast<file_log_handle *>(calloc(1, sizeof(file_log_handle)));
    if (log == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    log->folder = wraplog::kNoDescriptor;
    log->fd = wraplog::kNoDescriptor;
    log->writeback.replaced = wraplog::kNoDescriptor;
    log->max_files = max_files;
    log->max_size = max_size;
    if (!open_log_file(log, path, name, had)) {
        const int reason = errno;
        close_folder(log);
        free(log);
        errno = reason;
        return nullptr;
    }
    memcpy(log->path, path, length);  // the zero fill terminates it
    continue_log(log);
    const int mutex_error = pthread_mutex_init(&log->lock, nullptr);
    if (mutex_error != 0) {
        close(log->fd);  // nothing was written; its result adds nothing
        close_folder(log);
        free(log);
        errno = mutex_error;
        return nullptr;
    }
    note_process(log);
    return log;
}

extern "C" file_log_handle *file_log_init(const char *path, int max_files,
                                          int max_size)
{
    return wraplog::open_handle(path, max_files, max_size, nullptr);
}

extern "C" int file_log_close(file_log_handle *log)
{
    if (log == nullptr) {
        return WRAPLOG_CLOSE_NULL;
    }
    // A child that closes its parent's handle writes none of its records.
    wraplog::adopt_if_forked(log);
    if (writers_queued(log)) {
        return WRAPLOG_CLOSE_BUSY;
    }
    int result = close_log_file(log);
    wraplog::sync_folder(log);  // the last wrap's names
    wraplog::release_replaced(wraplog::take_replaced(log));
    if (pthread_mutex_destroy(&log->lock) != 0) {
        result = WRAPLOG_CLOSE_MUTEX_FAILED;
    }
    close_folder(log);
    free(log);
    return result;
}

// SPDX-License-Identifier: MIT
// The core's interface for the wraplog command (wraplog_core.h): the
// handle's file and count, its wrap on demand, the oldest numbered file
// removed for room, the lock file beside P, and the reopen of a log that lost its file, under
// the library's own rules.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include "wraplog_core.h"
#include "wraplog_internal.h"

namespace {

constexpr uid_t kNoOwner = static_cast<uid_t>(-1);
constexpr mode_t kLockMode = 0600;
constexpr int kLockFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Closes a descriptor that is not taken after all, keeping the reason
// in errno.
int refuse(int fd, int reason)
{
    if (fd != wraplog::kNoDescriptor) {
        close(fd);
    }
    errno = reason;
    return wraplog::kNoDescriptor;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The owner of the log's folder, or none when the look fails.
uid_t folder_owner(int folder)
{
    struct stat info {};
    return fstat(folder, &info) == 0 ? info.st_uid : kNoOwner;
}

// A P made in place of the lost file: its permissions and owner, as the
// wrap's fresh P gets them.  A writer that may not give a file away
// keeps it; the mode it was made with is never wider.
int made_in_place(int fd, const struct stat &had)
{
    const mode_t mode = had.st_mode & wraplog::kPermissionBits;
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return refuse(fd, errno);
    }
    if (info.st_uid != had.st_uid || info.st_gid != had.st_gid) {
        if (fchown(fd, had.st_uid, had.st_gid) != 0) {
            // only root may give a file away; the mode still holds
        }
    }
    if ((info.st_mode & wraplog::kPermissionBits) != mode) {
        fchmod(fd, mode);
    }
    return fd;
}

// Why a file found at P may not take the log, or 0 when it may: the
// file it had, or an empty regular file of one name of the writer's,
// the folder owner's or the owner of the file it had.
int unfit(const struct stat &found, const struct stat &had, int folder)
{
    if (!S_ISREG(found.st_mode)) {
        return S_ISLNK(found.st_mode) ? ELOOP : EINVAL;
    }
    if (same_file(found, had)) {
        return 0;
    }
    if (found.st_nlink != 1) {
        return EMLINK;
    }
    if (found.st_uid != geteuid() && found.st_uid != had.st_uid &&
        found.st_uid != folder_owner(folder)) {
        return EPERM;
    }
    return found.st_size == 0 ? 0 : ENOTEMPTY;
}

// P exists: looked at without following a link before it is opened, so
// no device or FIFO put there is opened, then checked again on the
// descriptor, which is what will be written.
int open_existing(int folder, const char *name, const struct stat &had)
{
    struct stat found {};
    if (fstatat(folder, name, &found, AT_SYMLINK_NOFOLLOW) != 0) {
        return wraplog::kNoDescriptor;
    }
    int reason = unfit(found, had, folder);
    if (reason != 0) {
        return refuse(wraplog::kNoDescriptor, reason);
    }
    const int fd = openat(folder, name, wraplog::kAppendFlags | O_NOFOLLOW | O_NONBLOCK);
    if (fd == wraplog::kNoDescriptor) {
        return fd;
    }
    if (fstat(fd, &found) != 0) {
        return refuse(fd, errno);
    }
    reason = unfit(found, had, folder);
    if (reason != 0) {
        return refuse(fd, reason);
    }
    if (fcntl(fd, F_SETFL, O_APPEND) != 0) {  // clears O_NONBLOCK
        return refuse(fd, errno);
    }
    return fd;
}

}  // namespace

int wraplog::open_after_loss(int folder, const char *name, const struct stat &had)
{
    const int fd = openat(folder, name, kAppendFlags | O_CREAT | O_EXCL,
                          had.st_mode & kPermissionBits);
    if (fd != kNoDescriptor) {
        return made_in_place(fd, had);
    }
    return errno == EEXIST ? open_existing(folder, name, had) : kNoDescriptor;
}

extern "C" int wraplog_core_descriptor(file_log_handle *log)
{
    const wraplog::LockGuard guard(log->lock);
    return log->fd;
}

extern "C" int wraplog_core_file(file_log_handle *log, struct stat *info)
{
    const wraplog::LockGuard guard(log->lock);
    if (log->fd == wraplog::kNoDescriptor) {
        errno = EBADF;
        return -1;
    }
    return fstat(log->fd, info);
}

extern "C" int wraplog_core_count(file_log_handle *log)
{
    const wraplog::LockGuard guard(log->lock);
    return log->current_size;
}

namespace {

// The wrap on demand, with the handle's mutex held: only a regular file
// of the handle's own wraps.
wraplog_core_wrap_result wrap_locked_on_demand(file_log_handle *log)
{
    struct stat info {};
    if (log->fd == wraplog::kNoDescriptor || log->own_descriptor ||
        fstat(log->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return WRAPLOG_CORE_NO_WRAP;
    }
    return wraplog::wrap_now_locked(log) ? WRAPLOG_CORE_WRAPPED : WRAPLOG_CORE_WRAP_FAILED;
}

}  // namespace

extern "C" wraplog_core_wrap_result wraplog_core_wrap(file_log_handle *log)
{
    wraplog::adopt_if_forked(log);
    wraplog_core_wrap_result result = WRAPLOG_CORE_NO_WRAP;
    int replaced = wraplog::kNoDescriptor;
    {
        const wraplog::LockGuard guard(log->lock);
        result = wrap_locked_on_demand(log);
        replaced = wraplog::take_replaced(log);
    }
    // The file the wrap replaced is freed once the mutex is let go, as a
    // writer's wrap frees it.
    wraplog::release_replaced(replaced);
    return result;
}

extern "C" int wraplog_core_remove_oldest(file_log_handle *log, int keep)
{
    const wraplog::LockGuard guard(log->lock);
    const char *name = wraplog::last_component(log->path);
    const int32_t most = log->max_files > 1 ? log->max_files : 1;
    char numbered[wraplog::kNameBuffer];
    int32_t top = 0;
    for (; top < most; ++top) {
        struct stat info {};
        snprintf(numbered, sizeof numbered, "%s.%d", name, top + 1);
        if (fstatat(log->folder, numbered, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode)) {
            break;
        }
    }
    if (top <= keep) {
        return 0;
    }
    snprintf(numbered, sizeof numbered, "%s.%d", name, top);
    return unlinkat(log->folder, numbered, 0) == 0 ? top : -1;
}

namespace {

// Why a node may not serve as the lock file, or 0 when it may: a regular
// file of the writer's with one name (a second name keeps someone else's
// file, whose mode is not ours to change).
int unfit_for_lock(const struct stat &found)
{
    if (!S_ISREG(found.st_mode)) {
        return EINVAL;
    }
    if (found.st_uid != geteuid()) {
        return EPERM;
    }
    return found.st_nlink != 1 ? EMLINK : 0;
}

}  // namespace

// What stands at the name is looked at first, so a FIFO or device there
// is not even opened; the open file is looked at again, as it may have
// been swapped in between.
extern "C" int wraplog_core_lock_file(int folder, const char *name, struct stat *found)
{
    *found = {};
    if (fstatat(folder, name, found, AT_SYMLINK_NOFOLLOW) == 0 && unfit_for_lock(*found) != 0) {
        return refuse(wraplog::kNoDescriptor, unfit_for_lock(*found));
    }
    *found = {};
    const int fd = openat(folder, name, kLockFlags, kLockMode);
    if (fd == wraplog::kNoDescriptor) {
        return fd;
    }
    if (fstat(fd, found) != 0) {
        return refuse(fd, errno);
    }
    if (unfit_for_lock(*found) != 0) {
        return refuse(fd, unfit_for_lock(*found));
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return refuse(fd, errno);
    }
    if ((found->st_mode & wraplog::kPermissionBits) != kLockMode) {
        fchmod(fd, kLockMode);  // a lock file of an older release was 0644
    }
    return fd;
}

extern "C" file_log_handle *wraplog_core_reopen(const char *path, int max_files, int max_size,
                                                const struct stat *had)
{
    if (had == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return wraplog::open_handle(path, max_files, max_size, had);
}

// SPDX-License-Identifier: MIT
// Who may point the log elsewhere.  A symbolic link at P is followed
// only when it belongs to the writer or to the owner of P's folder, the
// rule the kernel's fs.protected_symlinks keeps in sticky folders, kept
// here in every folder: whoever else can write the folder cannot send
// the log to a terminal, FIFO or descriptor of their choosing.  A device
// takes the log only when it belongs to root or to the writer.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "wraplog_internal.h"

namespace {

constexpr uid_t kRoot = 0;
constexpr char kCurrentFolder[] = ".";

// The owner of the log's folder, or the writer when the look fails.
uid_t folder_owner(int folder)
{
    struct stat info {};
    return fstat(folder, &info) == 0 ? info.st_uid : geteuid();
}

// Closes a descriptor, keeping errno.
void close_keeping_errno(int fd)
{
    const int reason = errno;
    close(fd);
    errno = reason;
}

}  // namespace

void wraplog::folder_of(const char *path, const char *name, char (&folder)[kPathField])
{
    memset(folder, 0, sizeof folder);
    if (name == path) {
        memcpy(folder, kCurrentFolder, sizeof kCurrentFolder);
    } else {
        memcpy(folder, path, static_cast<size_t>(name - path));
    }
}

bool wraplog::owned_here(const struct stat &info, int folder)
{
    return info.st_uid == geteuid() || info.st_uid == folder_owner(folder);
}

bool wraplog::device_fit(const struct stat &info)
{
    return info.st_uid == kRoot || info.st_uid == geteuid();
}

bool wraplog::read_trusted_link(int folder, const char *name, char *target, size_t size)
{
    // The link itself, opened as a path: its owner and its text are read
    // from this one node, whatever is put at the name meanwhile.
    const int link = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link == kNoDescriptor) {
        return false;
    }
    struct stat info {};
    if (fstat(link, &info) != 0) {
        close_keeping_errno(link);
        return false;
    }
    if (!S_ISLNK(info.st_mode)) {
        close(link);
        errno = ESTALE;  // no longer the link the open met
        return false;
    }
    if (!owned_here(info, folder)) {
        close(link);
        errno = ELOOP;  // not followed, as O_NOFOLLOW answers
        return false;
    }
    const ssize_t length = readlinkat(link, "", target, size);
    close_keeping_errno(link);
    if (length < 0) {
        return false;
    }
    if (static_cast<size_t>(length) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    target[length] = '\0';
    return true;
}

bool wraplog::read_trusted_link(const char *path, char *target, size_t size)
{
    const char *name = last_component(path);
    if (*name == '\0') {
        return false;
    }
    char folder_name[kPathField];
    folder_of(path, name, folder_name);
    const int folder = openat(AT_FDCWD, folder_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder == kNoDescriptor) {
        return false;
    }
    const bool read = read_trusted_link(folder, name, target, size);
    close_keeping_errno(folder);
    return read;
}

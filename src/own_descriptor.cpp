// SPDX-License-Identifier: MIT
// A log on one of the process's own descriptors: /dev/stdout, /dev/stderr,
// /dev/fd/N or /proc/self/fd/N, or a symbolic link of the writer's or its
// folder owner's whose target is /dev/stdout or /dev/stderr.  Opening
// such a name anew fails for a socket (systemd's journal) and would make
// a second file of a regular file; the log writes to a duplicate of the
// descriptor instead, whatever it is, and never wraps or renames
// anything.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "wraplog_internal.h"

namespace {

constexpr int kStdout = 1;
constexpr int kStderr = 2;
// The duplicate never takes 0, 1 or 2: a daemon that later points those
// elsewhere with dup2 would close the log's descriptor without knowing.
constexpr int kFirstFreeDescriptor = 3;
constexpr int kDecimalBase = 10;

struct NamedDescriptor {
    const char *path;
    int fd;
};
constexpr NamedDescriptor kNamed[] = {{"/dev/stdout", kStdout}, {"/dev/stderr", kStderr}};
constexpr const char *kNumberedFolders[] = {"/dev/fd/", "/proc/self/fd/"};

// The number that is the whole of text, or -1: decimal digits only,
// no sign, at most INT_MAX.
int whole_number(const char *text)
{
    if (*text == '\0') {
        return -1;
    }
    long value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return -1;
        }
        value = value * kDecimalBase + (*c - '0');
        if (value > INT_MAX) {
            return -1;
        }
    }
    return static_cast<int>(value);
}

// The descriptor that path names, or -1 when it names none.
int named_descriptor(const char *path)
{
    for (const NamedDescriptor &named : kNamed) {
        if (strcmp(path, named.path) == 0) {
            return named.fd;
        }
    }
    for (const char *folder : kNumberedFolders) {
        const size_t length = strlen(folder);
        if (strncmp(path, folder, length) == 0) {
            return whole_number(path + length);
        }
    }
    return -1;
}

// The standard stream that target names, or -1.
int standard_stream_named(const char *target)
{
    for (const NamedDescriptor &named : kNamed) {
        if (strcmp(target, named.path) == 0) {
            return named.fd;
        }
    }
    return -1;
}

// The standard stream a link's target names, or -1.  Only the link's own
// text counts, and only /dev/stdout and /dev/stderr: a link planted to
// /proc/self/fd/N could otherwise point the log at any file the host has
// open.  The link must be the writer's or its folder owner's: anyone
// else's link to /dev/stdout would take the log out of the folder, where
// it is never bounded.  A path that is no such link costs one call, as
// before; the link's owner is looked at only for one that is.
int standard_stream_named_by_link(const char *path)
{
    char target[wraplog::kPathField] = {};
    if (readlink(path, target, sizeof target - 1) <= 0 || standard_stream_named(target) < 0) {
        return -1;
    }
    if (!wraplog::read_trusted_link(path, target, sizeof target)) {
        return -1;
    }
    return standard_stream_named(target);
}

// The descriptor that path names, directly or as such a link, or -1.
int descriptor_named_by(const char *path)
{
    const int fd = named_descriptor(path);
    return fd >= 0 ? fd : standard_stream_named_by_link(path);
}

}  // namespace

int wraplog::duplicate_own_descriptor(const char *path)
{
    const int fd = descriptor_named_by(path);
    if (fd < 0) {
        return kNotOwnDescriptor;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        return kNoDescriptor;  // not open: EBADF
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;  // open for reading only: no record would get through
        return kNoDescriptor;
    }
    return fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
}

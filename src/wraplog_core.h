/* SPDX-License-Identifier: MIT */
/*
 * The core's interface for the wraplog command: what the command needs
 * of a handle beyond the three public calls.  Neither installed nor
 * exported (every name here is hidden, and prefixed so that it cannot
 * clash with a host's in the static library); the command links the
 * core itself.
 */
#ifndef WRAPLOG_CORE_H
#define WRAPLOG_CORE_H

#include <sys/stat.h>

#include "wraplog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What wraplog_core_wrap did. */
enum wraplog_core_wrap_result {
    WRAPLOG_CORE_WRAPPED = 1,     /* P moved on, a fresh P with the notice */
    WRAPLOG_CORE_WRAP_FAILED = 0, /* a rename failed (errno): P goes on as it was */
    WRAPLOG_CORE_NO_WRAP = -1     /* nothing to wrap: no file, a device, FIFO or own descriptor */
};

/* The descriptor the handle writes; -1 when it has none. */
int wraplog_core_descriptor(file_log_handle *log);

/* The file the handle writes, as fstat gives it; -1 (errno EBADF) when none. */
int wraplog_core_file(file_log_handle *log, struct stat *info);

/* The bytes the handle has counted toward its next wrap. */
int wraplog_core_count(file_log_handle *log);

/*
 * The handle's wrap, now, as a full P gets it: the same renames, syncs
 * and timing notice, under the handle's lock.  Where a full P that
 * cannot move is started again empty, this one is left as it is: a
 * P.1 that may not be replaced moves nothing, and a failed rename stops
 * the shift with what moved in order.
 */
enum wraplog_core_wrap_result wraplog_core_wrap(file_log_handle *log);

/*
 * For room on a full disk: the oldest numbered file, the top P.k of the
 * unbroken run P.1 .. P.k of regular files (a device or FIFO ends the run
 * and is never removed), is removed when k is more than keep.  k when it
 * went, 0 when none did, -1 (errno set) when the removal failed.
 */
int wraplog_core_remove_oldest(file_log_handle *log, int keep);

/*
 * The command's private lock file beside P: name in folder, made 0600 if
 * missing, opened without following a link and locked (flock) without
 * waiting.  Only a regular file of the writer's with one name serves; one
 * of an older release (0644) is made 0600.  Its descriptor; -1 with errno
 * EWOULDBLOCK (another holds it), EINVAL (not a regular file, a link
 * too), EPERM (another user's), EMLINK (a second name), or the open's
 * (ELOOP: it became a link), with *found what stood there (st_mode 0
 * when nothing was looked at).
 */
int wraplog_core_lock_file(int folder, const char *name, struct stat *found);

/*
 * A handle on a log that lost its file, `had` (as wraplog_core_file gave
 * it).  It writes the file it had, a file it makes itself (O_EXCL, with
 * the mode and owner of the file it had), or an existing empty regular
 * file of one name that belongs to the writer, the folder's owner or the
 * owner of the file it had.  Anything else is left as it is: null, with
 * errno ELOOP (a link), EINVAL (not a regular file), EMLINK (a second
 * name), EPERM (another user's) or ENOTEMPTY (a file of text it did not
 * have).
 */
file_log_handle *wraplog_core_reopen(const char *path, int max_files, int max_size,
                                     const struct stat *had);

#ifdef __cplusplus
}
#endif

#endif /* WRAPLOG_CORE_H */

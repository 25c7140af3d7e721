/* SPDX-License-Identifier: MIT */
/*
 * wraplog: a size-bounded, self-wrapping text log.
 *
 * Open a log with file_log_init(), write printf-style records from any
 * thread with rlog_file_write() (or rlog_file_vwrite() with a va_list),
 * release it with file_log_close().
 * Each record is appended to PATH with one write(2) at once.  When the bytes
 * counted into PATH reach max_size, PATH becomes PATH.1, older PATH.k
 * move up to PATH.(k+1) (at most max_files of them are kept) and a fresh
 * PATH starts with the line
 *     "Time taken in wrapping trace files N micro secs\n".
 */
#ifndef WRAPLOG_H
#define WRAPLOG_H

#include <stdarg.h>

#if defined(__GNUC__) || defined(__clang__)
#define WRAPLOG_API __attribute__((visibility("default")))
#define WRAPLOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define WRAPLOG_API
#define WRAPLOG_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One open log.  Opaque: use it only through the three calls below. */
typedef struct file_log_handle file_log_handle;

/* Limits. */
enum {
    WRAPLOG_PATH_MAX = 255,   /* longest path accepted, in bytes */
    WRAPLOG_RECORD_MAX = 1024 /* longest record kept, in bytes */
};

/* Results of file_log_close(). */
enum {
    WRAPLOG_CLOSE_OK = 0,          /* stream closed, mutex destroyed */
    WRAPLOG_CLOSE_NULL = 2,        /* log was NULL; nothing done */
    WRAPLOG_CLOSE_NO_STREAM = 3,   /* a wrap had lost the stream */
    WRAPLOG_CLOSE_MUTEX_FAILED = 4,/* destroying the mutex failed */
    WRAPLOG_CLOSE_STREAM_FAILED = 5,/* close(2) of the file reported an error
                                       the file system kept back (EIO) */
    WRAPLOG_CLOSE_BUSY = 6         /* a call of rlog_file_write on the handle
                                      had started and not returned: nothing
                                      done, the handle stays open */
};

/*
 * Opens (creating if needed) PATH for appending; existing text is kept.
 * path:      NUL-terminated, at most WRAPLOG_PATH_MAX bytes.  Its folder
 *            is opened once; every wrap takes its names there.
 * max_files: numbered files PATH.1 .. PATH.max_files to keep; 0 or less
 *            keeps PATH.1 only.
 * max_size:  bytes counted into PATH at which it wraps; 0 or less wraps
 *            after every record.  A new handle continues the log it
 *            finds: the count starts at PATH's size, and the first wrap
 *            moves the numbered files already there up by one.
 * Returns a new handle, or NULL when path is NULL or too long, memory
 * runs out, the file cannot be opened or the mutex cannot be made; also,
 * creating nothing, when PATH is a symbolic link to a regular file or to
 * nothing (a link to a device or FIFO is written and never wraps), or
 * when its last component leaves no room for ".N" within the folder's
 * name limit.  On NULL, errno says why: ENAMETOOLONG for a path over
 * the limit or no room for ".N", ELOOP for a refused link, EINVAL for a
 * NULL path (the rest: file_log_init(3), ERRORS).
 * Security: keep logs in a folder only the writer can change.  In one
 * that others can write, the library still follows no link to write or
 * create a file elsewhere.  This open refuses, creating nothing, a file
 * with a second name (EMLINK), a file or FIFO owned by neither the writer
 * nor the folder's owner (EPERM), and a FIFO with no reader unless it is
 * the writer's own (ENXIO; the writer's own is waited for).  A wrap makes
 * its fresh PATH with O_EXCL, and a restart after a failed rename empties
 * PATH only while it is the file the handle had open: anything else found
 * at PATH is left alone, and the handle without a stream.  The fresh
 * PATH keeps the old file's mode (and owner, where allowed); descriptors
 * are close-on-exec.  Whoever can write the folder can still delete or
 * fill it, and put a file at PATH before this open, or before any later
 * one: a host reopening after a lost stream meets it too.  The folder's
 * owner passes these checks with a file of its own, so it can read what
 * it makes a host reopen.
 */
WRAPLOG_API file_log_handle *file_log_init(const char *path, int max_files,
                                           int max_size);

/*
 * Formats one record as printf does and appends it to the log with one
 * write(2).  Nothing is added: no prefix, no time, no line end.  A record
 * longer than WRAPLOG_RECORD_MAX bytes is cut there, and text after an
 * embedded NUL is not written; the full formatted length still counts.
 * A record so cut whose full text ended a line still ends one.
 * Safe to call from many threads on one handle; records never interleave.
 * Returns the formatted length when the record is whole in the file, or
 * 0 when it is not: NULL log or format, a formatting error, no file, a
 * failed write (a piece it left is taken back where it can be), or a
 * wrap that failed and restarted PATH empty.
 */
WRAPLOG_API int rlog_file_write(file_log_handle *log, const char *format, ...)
    WRAPLOG_PRINTF(2, 3);

/*
 * The format by which rlog_file_vwrite() below hands a va_list to
 * rlog_file_write(): given it, rlog_file_write() takes two arguments, a
 * format and a pointer to a va_list, and formats once from them.  It is
 * no valid printf format ("%" then DEL), so no checked call means it.
 */
#define WRAPLOG_VA_LIST_FORMAT "%\177wraplog va_list"

/*
 * rlog_file_write() for a host's own printf-like function: formats
 * FORMAT with AP once, with the same results.  AP is used up, as by
 * vprintf(); the caller still calls va_end() on it.
 */
static inline int rlog_file_vwrite(file_log_handle *log, const char *format, va_list ap)
    WRAPLOG_PRINTF(2, 0);

static inline int rlog_file_vwrite(file_log_handle *log, const char *format, va_list ap)
{
    va_list copy;
    int n;
    va_copy(copy, ap);
    /* The handing-on format breaks the printf rules on purpose: the
       compiler is not to check it (FORMAT was checked at this call). */
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#endif
    n = rlog_file_write(log, WRAPLOG_VA_LIST_FORMAT, format, &copy);
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif
    va_end(copy);
    return n;
}

/*
 * Closes the file (nothing is buffered), destroys the mutex and frees
 * the handle, whatever fails on the way.  No write on
 * the handle may be running or start; do not use the handle afterwards.
 * Returns one of the WRAPLOG_CLOSE_* codes above.  A close that finds a
 * call of rlog_file_write on the handle that has started and not
 * returned (a host that broke the rule above) returns WRAPLOG_CLOSE_BUSY
 * and leaves the handle as it is: wait for the writers and close it
 * again.  A call that is about to start is not seen; that is still the
 * host's to prevent.
 */
WRAPLOG_API int file_log_close(file_log_handle *log);

#ifdef __cplusplus
}
#endif

#endif /* WRAPLOG_H */

// SPDX-License-Identifier: MIT
// Opening and closing a log handle.
#include <sys/statfs.h>
#include <unistd.h>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "wraplog_internal.h"

namespace {

constexpr int kDecimalBase = 10;
constexpr char kCurrentFolder[] = ".";

// Closes the stream, if the handle still has one, and says how it went.
int close_stream(file_log_handle *log)
{
    if (log->stream == nullptr) {
        return WRAPLOG_CLOSE_NO_STREAM;
    }
    const int closed = fclose(log->stream);
    log->stream = nullptr;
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

// Opens the folder that holds the last component of path, whose first
// `length` bytes name it ("." when there are none).  Its descriptor is
// read-only; a folder the writer may not read is still opened as a path,
// which serves every call of the wrap but the folder's sync.
int open_folder(const char *path, size_t length)
{
    char folder[wraplog::kPathField] = {};
    if (length == 0) {
        memcpy(folder, kCurrentFolder, sizeof kCurrentFolder);
    } else {
        memcpy(folder, path, length);  // the zero fill terminates it
    }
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

// P is a symbolic link (an open that follows none met one): it is
// opened through the link only when it leads to a device, a FIFO or a
// socket, which the log writes in place and never wraps.  A link to a
// regular file is refused, as is one that leads nowhere, so the log
// never writes or creates a file elsewhere.
int open_special_through_link(int folder, const char *name)
{
    const int fd = openat(folder, name, wraplog::kAppendFlags);
    if (fd == wraplog::kNoDescriptor) {
        return fd;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !wraplog::is_special(info.st_mode)) {
        close(fd);
        errno = ELOOP;
        return wraplog::kNoDescriptor;
    }
    return fd;
}

// Opens P for appending, creating it if needed, as a stream.
FILE *open_log(int folder, const char *name)
{
    int fd = openat(folder, name, wraplog::kAppendFlags | O_CREAT | O_NOFOLLOW,
                    wraplog::kNewFileMode);
    if (fd == wraplog::kNoDescriptor && errno == ELOOP) {
        fd = open_special_through_link(folder, name);
    }
    if (fd == wraplog::kNoDescriptor) {
        return nullptr;
    }
    FILE *stream = fdopen(fd, "a");
    if (stream == nullptr) {
        close(fd);
    }
    return stream;
}

// Opens the folder and P for a handle that has neither yet.
bool open_files(file_log_handle *log, const char *path, const char *name)
{
    log->folder = open_folder(path, static_cast<size_t>(name - path));
    if (log->folder == wraplog::kNoDescriptor) {
        return false;
    }
    if (!room_for_numbers(log, strlen(name))) {
        return false;
    }
    log->stream = open_log(log->folder, name);
    return log->stream != nullptr;
}

// A new handle continues the log it finds: its count starts at the size
// of the file it opened (so a full P wraps after the next record), and
// it accounts for the numbered files already there, so its first wrap
// moves them up instead of replacing P.1.  A device, FIFO or socket never
// wraps and is not counted.
void continue_log(file_log_handle *log)
{
    struct stat info {};
    if (fstat(fileno(log->stream), &info) != 0 || !S_ISREG(info.st_mode)) {
        return;
    }
    log->current_size = info.st_size < wraplog::kCountMax
                            ? static_cast<int32_t>(info.st_size)
                            : wraplog::kCountMax;
    log->wrapped_files = wraplog::count_numbered_run(log).files;
}

}  // namespace

extern "C" file_log_handle *file_log_init(const char *path, int max_files,
                                          int max_size)
{
    if (path == nullptr) {
        return nullptr;
    }
    const size_t length = strnlen(path, wraplog::kPathField);
    if (length > wraplog::kPathMax) {
        return nullptr;
    }
    const char *name = wraplog::last_component(path);
    if (*name == '\0') {
        return nullptr;  // a folder's name, or empty: there is no file
    }
    auto *log = static_cast<file_log_handle *>(calloc(1, sizeof(file_log_handle)));
    if (log == nullptr) {
        return nullptr;
    }
    log->folder = wraplog::kNoDescriptor;
    log->max_files = max_files;
    log->max_size = max_size;
    if (!open_files(log, path, name)) {
        close_folder(log);
        free(log);
        return nullptr;
    }
    memcpy(log->path, path, length);  // the zero fill terminates it
    continue_log(log);
    if (pthread_mutex_init(&log->lock, nullptr) != 0) {
        fclose(log->stream);  // nothing was written; its result adds nothing
        close_folder(log);
        free(log);
        return nullptr;
    }
    return log;
}

extern "C" int file_log_close(file_log_handle *log)
{
    if (log == nullptr) {
        return WRAPLOG_CLOSE_NULL;
    }
    int result = close_stream(log);
    if (pthread_mutex_destroy(&log->lock) != 0) {
        result = WRAPLOG_CLOSE_MUTEX_FAILED;
    }
    close_folder(log);
    free(log);
    return result;
}

// SPDX-License-Identifier: MIT
// The library's write path written inline, with the way of taking the
// lock as a parameter: format into a stack buffer, then append, count,
// flush and check the size under the lock, wrapping as the library does
// (with its syncs: P's data before the renames, the folder after them),
// so that contenders differ in the lock alone.
#ifndef WRAPLOG_BENCH_INLINE_LOG_H
#define WRAPLOG_BENCH_INLINE_LOG_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lock_strategies.h"
#include "sinks.h"

namespace bench {

// Room for 1024 characters and the terminator; vsnprintf cuts longer text to fit.
constexpr std::size_t kInlineRecordBuffer = 1025;
// 256 holds the path and its terminator; the other 12 are the dot and up to 11 characters of an
// int.
constexpr std::size_t kInlineNameBuffer = 256 + 12;

class InlineLog {
public:
    // The byte count starts at 0 whatever the file already holds, so the size limit is exact only
    // for a new or empty file.
    explicit InlineLog(const char *path) : stream_(std::fopen(path, "a"))
    {
        std::snprintf(path_, sizeof path_, "%s", path);
        // A second copy, because the folder is found by cutting the text at its last slash.
        char folder[sizeof path_];
        std::snprintf(folder, sizeof folder, "%s", path);
        char *slash = std::strrchr(folder, '/');
        if (slash == nullptr) {
            std::snprintf(folder, sizeof folder, ".");
        } else {
            slash[slash == folder ? 1 : 0] = '\0';  // "/app.log" is in "/"
        }
        // Kept open for the log's lifetime so that wrap() can sync the renames through it.
        folder_ = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~InlineLog()
    {
        if (stream_ != nullptr) {
            std::fclose(stream_);
        }
        if (folder_ >= 0) {
            close(folder_);
        }
    }
    InlineLog(const InlineLog &) = delete;
    InlineLog &operator=(const InlineLog &) = delete;

    // The attribute counts `this` as argument 1, so the format is argument 2.
    template <typename Strategy>
    __attribute__((format(printf, 2, 3))) int write(const char *format, ...)
    {
        char record[kInlineRecordBuffer];
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(record, sizeof record, format, args);
        va_end(args);
        if (n < 0) {
            return 0;
        }
        // Taken only after formatting, so the lock covers the file work alone; the guard unlocks
        // on each return below.
        const Guard<Strategy> guard(site_);
        if (stream_ == nullptr || std::fputs(record, stream_) < 0) {
            return 0;
        }
        // n leaves out the terminator, so it matches the bytes that fputs appended.
        current_size_ += n;
        std::fflush(stream_);
        // Checked after the append, so a file ends at or past the limit; wrap() relies on the lock
        // held here.
        if (current_size_ >= max_size() && !wrap()) {
            return 0;
        }
        return n;
    }

private:
    void name(char (&buffer)[kInlineNameBuffer], int k) const
    {
        std::snprintf(buffer, sizeof buffer, "%s.%d", path_, k);
    }

    // Shifts from the highest number down so that no file is overwritten before it has moved: with
    // two wrapped files, .2 becomes .3, .1 becomes .2, then the log becomes .1.
    bool wrap()
    {
        timeval start{};
        gettimeofday(&start, nullptr);
        fdatasync(fileno(stream_));
        char from[kInlineNameBuffer];
        char to[kInlineNameBuffer];
        for (int i = wrapped_files_; i >= 1; --i) {
            // The file numbered kMaxFiles is not moved on; the rename of the one below replaces
            // it, which drops the oldest records.
            if (i == kMaxFiles) {
                continue;
            }
            name(from, i);
            name(to, i + 1);
            struct stat info {};
            if (stat(from, &info) == 0 && std::rename(from, to) != 0) {
                return false;
            }
        }
        std::fclose(stream_);
        name(to, 1);
        std::rename(path_, to);
        stream_ = std::fopen(path_, "w");
        fsync(folder_);
        current_size_ = 0;
        if (wrapped_files_ < kMaxFiles) {
            ++wrapped_files_;
        }
        timeval end{};
        gettimeofday(&end, nullptr);
        // Unsigned arithmetic absorbs a negative microsecond part: from 10.900000 s to 11.100000 s
        // gives 1000000 - 800000 = 200000.
        const auto micros = static_cast<unsigned long>(
            static_cast<std::uint32_t>(end.tv_sec - start.tv_sec) * 1000000U +
            static_cast<std::uint32_t>(end.tv_usec - start.tv_usec));
        // The notice counts towards the new file's size and stays in the stream's buffer until the
        // next flush.
        if (stream_ != nullptr) {
            current_size_ += std::fprintf(
                stream_, "Time taken in wrapping trace files %lu micro secs\n",
                micros);
        }
        return true;
    }

    std::FILE *stream_;
    std::int32_t current_size_ = 0;
    std::int32_t wrapped_files_ = 0;
    char path_[256] = {};
    int folder_ = -1;
    LockSite site_;
};

}  // namespace bench

#endif  // WRAPLOG_BENCH_INLINE_LOG_H

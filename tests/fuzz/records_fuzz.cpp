// SPDX-License-Identifier: MIT
// The library's record path: records of the fuzzer's bytes, through
// "%s", "%.*s" and one with a NUL of its own, into a small log whose
// max_files and max_size the fuzzer picks, in a folder of the target's
// own; then the files read back.
//
// Input: max_files (one signed byte), max_size (two bytes, signed), what
// PATH holds before the open (a byte: nothing, a few KiB, or a sparse
// file near or past 2 GiB, with two bytes of size), then records: a kind
// byte, a two-byte length and that many bytes, and for "%.*s" a two-byte
// signed precision.
//
// What must hold:
//  - each write returns the record's formatted length;
//  - before the close the files already hold everything (each record is
//    flushed by its write, a wrap's notice by the wrap), and the close
//    changes nothing;
//  - the folder holds PATH and an unbroken run PATH.1 .. PATH.m, with m
//    at most max_files (1 when max_files is 0 or less), and nothing else;
//  - every file is within its bound: the larger of max_size - 1 and
//    what it began with (the timing notice, or what PATH held at the
//    open), and one record of 1024 bytes;
//  - read back oldest first, each file started by a wrap opens with the
//    timing notice, and the files hold the records, each whole (one cut
//    short by the limit or a NUL keeps its line end), in order,
//    up to the last: each file but PATH ends with the record whose count
//    reached max_size, and PATH holds those counted since.
#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <wraplog.h>

#include "fuzz_input.h"

namespace {

using wraplog_fuzz::Input;
using wraplog_fuzz::require;
using wraplog_fuzz::shown;

constexpr size_t kRecord = WRAPLOG_RECORD_MAX;
constexpr size_t kMaxRecords = 64;
constexpr size_t kMaxChunk = 2048;
constexpr int32_t kCountMax = INT32_MAX;
constexpr char kName[] = "log";
constexpr char kNoticeHead[] = "Time taken in wrapping trace files ";
constexpr char kNoticeTail[] = " micro secs\n";
constexpr size_t kNoticeMax = sizeof kNoticeHead - 1 + 10 + sizeof kNoticeTail - 1;
// Files above this size are read from the end of what PATH held before.
constexpr off_t kReadWhole = 1 << 20;
constexpr off_t kNearTwoGiB = kCountMax;

enum Kind { kPlain, kPrecision, kWithNul, kKinds };
enum Before { kNothing, kSome, kNearLimit, kPastLimit, kBefores };

struct Record {
    int n;             // the formatted length, as snprintf gives it
    std::string kept;  // what reaches the file: before the first NUL, at most 1024 bytes
};

// The folder of the target's own, made at start.
char g_folder[WRAPLOG_PATH_MAX + 1];

std::string path_of(const std::string &name)
{
    return std::string(g_folder) + "/" + name;
}

std::vector<std::string> folder_entries()
{
    std::vector<std::string> names;
    DIR *dir = opendir(g_folder);
    require(dir != nullptr, "the target's folder opens");
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

void empty_folder()
{
    for (const std::string &name : folder_entries()) {
        unlink(path_of(name).c_str());
    }
}

void remove_folder()
{
    empty_folder();
    rmdir(g_folder);
}

// The record's whole formatted text, NULs included.
std::string full_text(int kind, const std::string &chunk, int precision)
{
    const char *c = chunk.c_str();
    const int half = static_cast<int>(chunk.size() / 2);
    const int n = kind == kPlain       ? snprintf(nullptr, 0, "%s", c)
                  : kind == kPrecision ? snprintf(nullptr, 0, "%.*s", precision, c)
                                       : snprintf(nullptr, 0, "%.*s%c%s", half, c, '\0', c + half);
    std::vector<char> full(static_cast<size_t>(n) + 1);
    if (kind == kPlain) {
        snprintf(full.data(), full.size(), "%s", c);
    } else if (kind == kPrecision) {
        snprintf(full.data(), full.size(), "%.*s", precision, c);
    } else {
        snprintf(full.data(), full.size(), "%.*s%c%s", half, c, '\0', c + half);
    }
    return std::string(full.data(), static_cast<size_t>(n));
}

// What reaches the file of a record of n formatted bytes whose first
// kRecord are in text: the bytes before its first NUL, at most kRecord;
// cut short that way, a record whose full text ends a line keeps its line
// end (put after the text before a NUL, or the last byte at the limit).
std::string kept_of(const char *text, int n, const std::string &full)
{
    std::string kept(text, strnlen(text, std::min<size_t>(static_cast<size_t>(n), kRecord)));
    if (kept.size() == static_cast<size_t>(n) || kept.empty() || kept.back() == '\n' ||
        full.back() != '\n') {
        return kept;
    }
    if (kept.size() < kRecord) {
        return kept + '\n';
    }
    kept.back() = '\n';
    return kept;
}

// Writes one record as the host would, and what the write should do.
Record write_record(file_log_handle *log, Input &input)
{
    const int kind = input.byte() % kKinds;
    const std::string chunk = input.bytes(input.word() % kMaxChunk);
    char text[kRecord + 1];
    int n = 0;
    int written = 0;
    int precision = 0;
    if (kind == kPlain) {
        n = snprintf(text, sizeof text, "%s", chunk.c_str());
        written = rlog_file_write(log, "%s", chunk.c_str());
    } else if (kind == kPrecision) {
        precision = static_cast<int16_t>(input.word());
        n = snprintf(text, sizeof text, "%.*s", precision, chunk.c_str());
        written = rlog_file_write(log, "%.*s", precision, chunk.c_str());
    } else {
        // A NUL in the middle: the file gets what comes before it.
        const int half = static_cast<int>(chunk.size() / 2);
        const char *rest = chunk.c_str() + half;
        n = snprintf(text, sizeof text, "%.*s%c%s", half, chunk.c_str(), '\0', rest);
        written = rlog_file_write(log, "%.*s%c%s", half, chunk.c_str(), '\0', rest);
    }
    require(n >= 0, "the records formatted here are well formed");
    require(written == n, "a write returns the record's formatted length",
            std::to_string(written) + " for " + std::to_string(n));
    return {n, kept_of(text, n, full_text(kind, chunk, precision))};
}

// What PATH holds before the open; its size.
off_t prefill(Input &input)
{
    const int before = input.byte() % kBefores;
    const off_t extra = input.word();
    off_t size = 0;
    if (before == kSome) {
        size = extra % (4 * kRecord);
    } else if (before == kNearLimit) {
        size = kNearTwoGiB - extra;
    } else if (before == kPastLimit) {
        size = kNearTwoGiB + extra;
    }
    if (before != kNothing) {
        const int fd = open(path_of(kName).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        require(fd >= 0 && ftruncate(fd, size) == 0, "PATH made with what it holds before");
        close(fd);
    }
    return size;
}

struct Seen {
    off_t size;
    bool whole;         // bytes holds the whole file, or only what follows the prefill
    std::string bytes;
};

Seen read_back(const std::string &name, off_t prefilled)
{
    const int fd = open(path_of(name).c_str(), O_RDONLY | O_NOFOLLOW);
    require(fd >= 0, "a log file opens for reading", name);
    struct stat info {};
    require(fstat(fd, &info) == 0 && S_ISREG(info.st_mode), "a log file is a regular file", name);
    Seen seen{info.st_size, info.st_size <= kReadWhole, std::string()};
    const off_t from = seen.whole ? 0 : prefilled;
    require(info.st_size >= from, "a file too big to be one of the log's own holds what PATH held",
            name);
    seen.bytes.resize(static_cast<size_t>(info.st_size - from));
    require(pread(fd, seen.bytes.data(), seen.bytes.size(), from) ==
                static_cast<ssize_t>(seen.bytes.size()),
            "a log file reads back", name);
    close(fd);
    return seen;
}

// The length of the timing notice at the head of bytes, or 0 if none.
size_t notice_at_head(const std::string &bytes)
{
    const size_t head = sizeof kNoticeHead - 1;
    if (bytes.compare(0, head, kNoticeHead) != 0) {
        return 0;
    }
    size_t digits = 0;
    while (head + digits < bytes.size() && bytes[head + digits] >= '0' &&
           bytes[head + digits] <= '9') {
        ++digits;
    }
    const std::string number = bytes.substr(head, digits);
    const bool well_formed = digits >= 1 && digits <= 10 && (digits == 1 || number[0] != '0') &&
                             std::stoull(number) <= UINT32_MAX;
    if (!well_formed || bytes.compare(head + digits, sizeof kNoticeTail - 1, kNoticeTail) != 0) {
        return 0;
    }
    return head + digits + sizeof kNoticeTail - 1;
}

int32_t counted(int32_t count, int n)
{
    return n > kCountMax - count ? kCountMax : count + n;
}

struct Log {
    int max_files;
    int max_size;
    off_t prefilled;
    std::vector<Record> records;
    std::vector<Seen> files;  // oldest first: PATH.m .. PATH.1, PATH
};

// Whether the files hold the records from `first` on, the oldest file
// being the one PATH held at the open (original) or one a wrap began.
bool holds_records(const Log &log, bool original, size_t first)
{
    size_t next = first;
    for (size_t j = 0; j < log.files.size(); ++j) {
        const Seen &file = log.files[j];
        const bool opened = original && j == 0;
        std::string body;
        int32_t count = 0;
        if (opened) {
            if (file.whole && (file.bytes.size() < static_cast<size_t>(log.prefilled) ||
                               file.bytes.compare(0, static_cast<size_t>(log.prefilled),
                                                  std::string(static_cast<size_t>(log.prefilled),
                                                              '\0')) != 0)) {
                return false;
            }
            body = file.whole ? file.bytes.substr(static_cast<size_t>(log.prefilled)) : file.bytes;
            count = log.prefilled < kCountMax ? static_cast<int32_t>(log.prefilled) : kCountMax;
        } else {
            const size_t notice = file.whole ? notice_at_head(file.bytes) : 0;
            if (notice == 0) {
                return false;
            }
            body = file.bytes.substr(notice);
            count = static_cast<int32_t>(notice);
        }
        std::string expected;
        bool wrapped = false;
        while (next < log.records.size() && !wrapped) {
            expected += log.records[next].kept;
            count = counted(count, log.records[next].n);
            ++next;
            wrapped = count >= log.max_size;
        }
        const bool newest = j + 1 == log.files.size();
        if (body != expected || wrapped == newest) {
            return false;
        }
    }
    return next == log.records.size();
}

// The folder holds PATH and PATH.1 .. PATH.m, nothing else; m.
size_t numbered_run(const Log &log)
{
    const size_t most = log.max_files > 1 ? static_cast<size_t>(log.max_files) : 1;
    std::vector<std::string> names = folder_entries();
    require(std::find(names.begin(), names.end(), kName) != names.end(), "PATH is there");
    size_t m = 0;
    while (std::find(names.begin(), names.end(), std::string(kName) + "." + std::to_string(m + 1)) !=
           names.end()) {
        ++m;
    }
    std::string all;
    for (const std::string &name : names) {
        all += name + " ";
    }
    require(names.size() == m + 1, "the numbered files are an unbroken run from PATH.1, and the "
                                   "folder holds nothing else", all);
    require(m <= most, "no more numbered files than max_files (1 for 0 or less)", all);
    return m;
}

void check_files(Log &log)
{
    log.files.clear();
    const size_t m = numbered_run(log);
    for (size_t k = m; k >= 1; --k) {
        log.files.push_back(read_back(std::string(kName) + "." + std::to_string(k), log.prefilled));
    }
    log.files.push_back(read_back(kName, log.prefilled));
    // Before its last record a file's count was below max_size, or it
    // had just begun: with the notice, or with what PATH held at the open.
    const int64_t begun = std::max<int64_t>(static_cast<int64_t>(kNoticeMax), log.prefilled);
    const int64_t limit = std::max<int64_t>(int64_t{log.max_size} - 1, begun) +
                          static_cast<int64_t>(kRecord);
    for (size_t j = 0; j < log.files.size(); ++j) {
        require(log.files[j].size <= limit,
                "a file holds at most max(max_size - 1, its start) + 1024 bytes",
                "file " + std::to_string(j) + " of " + std::to_string(log.files[j].size) +
                    " bytes, max_size " + std::to_string(log.max_size));
    }
    const size_t most = log.max_files > 1 ? static_cast<size_t>(log.max_files) : 1;
    // Files that a wrap dropped: the oldest one left may start anywhere.
    bool held = holds_records(log, true, 0);
    for (size_t first = 0; !held && m == most && first <= log.records.size(); ++first) {
        held = holds_records(log, false, first);
    }
    if (!held) {
        std::string layout;
        for (const Seen &file : log.files) {
            layout += std::to_string(file.size) + ": " + shown(file.bytes, 60) + " | ";
        }
        wraplog_fuzz::broken("the files hold the records, whole and in order, wrapped where "
                             "the count reached max_size",
                             "max_files " + std::to_string(log.max_files) + ", max_size " +
                                 std::to_string(log.max_size) + ", " +
                                 std::to_string(log.records.size()) + " records; " + layout);
    }
}

}  // namespace

// The folder the log is kept in: a fresh one of our own, on $TMPDIR.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *base = getenv("TMPDIR");
    snprintf(g_folder, sizeof g_folder, "%s/wraplog-records-XXXXXX",
             base != nullptr ? base : "/tmp");
    require(mkdtemp(g_folder) != nullptr, "a folder of the target's own");
    atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input(data, size);
    Log log{};
    log.max_files = static_cast<int8_t>(input.byte());
    log.max_size = static_cast<int16_t>(input.word());
    empty_folder();
    log.prefilled = prefill(input);
    file_log_handle *handle = file_log_init(path_of(kName).c_str(), log.max_files, log.max_size);
    require(handle != nullptr, "the log opens in the target's folder");
    while (!input.empty() && log.records.size() < kMaxRecords) {
        log.records.push_back(write_record(handle, input));
    }
    // Each record is flushed by its write, and a wrap's notice by the wrap:
    // the files hold it all before the close, which adds nothing.
    check_files(log);
    const std::vector<Seen> open = log.files;
    require(file_log_close(handle) == WRAPLOG_CLOSE_OK, "the log closes cleanly");
    check_files(log);
    for (size_t j = 0; j < open.size(); ++j) {
        require(open[j].size == log.files[j].size && open[j].bytes == log.files[j].bytes,
                "the files hold every record and notice before the close",
                "file " + std::to_string(j));
    }
    empty_folder();
    return 0;
}

// SPDX-License-Identifier: MIT
// Self-checking records for the reliability tests, and a parser that
// reads a log's files back and says which records are whole.
//
// A record is  "<HHH TT SSSSSSSS LLLL|" + body + ">\n"  where H is the
// handle, T the writer thread, S the sequence number within that writer
// and L the record's full length.  Body characters depend on all three
// and on their offset, so a torn, shifted or interleaved record never
// parses as whole.  A record longer than the library keeps is checked
// over the bytes that were kept.
#ifndef WRAPLOG_RELIABILITY_RECORDS_H
#define WRAPLOG_RELIABILITY_RECORDS_H

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"
#include "wraplog.h"

namespace reliability {

constexpr int kKept = WRAPLOG_RECORD_MAX;  // bytes of a record kept on disk
constexpr int kHeaderLength = 22;          // "<HHH TT SSSSSSSS LLLL|"
constexpr int kTrailerLength = 2;          // ">\n"
constexpr int kMinLength = kHeaderLength + kTrailerLength;
constexpr int kLongest = 1600;             // longest record the tests make
constexpr int kNoticeMax = 57;             // longest timing notice
constexpr int kAlphabet = 26;
constexpr char kNoticeHead[] = "Time taken in wrapping trace files ";
constexpr char kNoticeTail[] = " micro secs\n";

struct RecordId {
    int handle = 0;
    int thread = 0;
    int seq = 0;
    int length = 0;
};

inline char body_char(const RecordId &id, int offset)
{
    const unsigned mix = static_cast<unsigned>(id.handle) * 7U +
                         static_cast<unsigned>(id.thread) * 13U +
                         static_cast<unsigned>(id.seq) + static_cast<unsigned>(offset);
    return static_cast<char>('a' + mix % kAlphabet);
}

// The full text of a record (id.length bytes, at least kMinLength).
inline void make_record(const RecordId &id, std::string &out)
{
    char header[2 * kHeaderLength];
    std::snprintf(header, sizeof header, "<%03u %02u %08u %04u|",
                  static_cast<unsigned>(id.handle) % 1000U,
                  static_cast<unsigned>(id.thread) % 100U,
                  static_cast<unsigned>(id.seq) % 100000000U,
                  static_cast<unsigned>(id.length) % 10000U);
    out.assign(header, kHeaderLength);
    for (int offset = kHeaderLength; offset < id.length - kTrailerLength; ++offset) {
        out.push_back(body_char(id, offset));
    }
    out += ">\n";
}

// A varied length for record seq of a writer: mostly short, a few past
// what the library keeps, some right at the edge.
inline int record_length(int thread, int seq)
{
    std::uint32_t h = static_cast<std::uint32_t>(seq) * 2654435761U ^
                      static_cast<std::uint32_t>(thread) * 40503U;
    h ^= h >> 15;
    h *= 2246822519U;
    h ^= h >> 13;
    const unsigned pick = h % 100U;
    if (pick == 0) {
        return kKept + static_cast<int>(h % 3U);  // 1024, 1025, 1026
    }
    if (pick < 3) {
        return kKept + 1 + static_cast<int>((h >> 8) % (kLongest - kKept));
    }
    return kMinLength + static_cast<int>((h >> 8) % 200U);
}

inline RecordId record_id(int handle, int thread, int seq)
{
    return RecordId{handle, thread, seq, record_length(thread, seq)};
}

// Stretch of bytes that is neither a whole record nor a timing notice.
struct Torn {
    std::string file;
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct Found {
    RecordId id;
    std::string file;
};

// What a log's files hold, oldest file first.
struct Contents {
    std::vector<Found> records;
    std::vector<Torn> torn;
    int notices = 0;
    int misplaced_notices = 0;  // notices not at the head of their file
    std::vector<std::string> files;
};

inline bool read_number(const std::string &text, std::size_t at, int digits, int &value)
{
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = text[at + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}

// Length of a whole notice at pos, or 0.
inline std::size_t notice_at(const std::string &text, std::size_t pos)
{
    const std::size_t head = sizeof kNoticeHead - 1;
    if (text.compare(pos, head, kNoticeHead) != 0) {
        return 0;
    }
    std::size_t at = pos + head;
    const std::size_t digits_begin = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        ++at;
    }
    const std::size_t tail = sizeof kNoticeTail - 1;
    if (at == digits_begin || text.compare(at, tail, kNoticeTail) != 0) {
        return 0;
    }
    return at + tail - pos;
}

// Length kept on disk of a whole record at pos, or 0.
inline std::size_t record_at(const std::string &text, std::size_t pos, RecordId &id,
                             std::string &scratch)
{
    if (text.size() - pos < static_cast<std::size_t>(kHeaderLength) || text[pos] != '<') {
        return 0;
    }
    if (!read_number(text, pos + 1, 3, id.handle) || text[pos + 4] != ' ' ||
        !read_number(text, pos + 5, 2, id.thread) || text[pos + 7] != ' ' ||
        !read_number(text, pos + 8, 8, id.seq) || text[pos + 16] != ' ' ||
        !read_number(text, pos + 17, 4, id.length) || text[pos + 21] != '|' ||
        id.length < kMinLength) {
        return 0;
    }
    const auto kept = static_cast<std::size_t>(std::min(id.length, kKept));
    if (text.size() - pos < kept) {
        return 0;
    }
    make_record(id, scratch);
    if (id.length > kKept) {
        scratch[kept - 1] = '\n';  // a cut record keeps its line end
    }
    return text.compare(pos, kept, scratch, 0, kept) == 0 ? kept : 0;
}

// Start of the next thing that may be a record or a notice.
inline std::size_t resync(const std::string &text, std::size_t pos)
{
    const std::size_t next = text.find_first_of("<T", pos + 1);
    return next == std::string::npos ? text.size() : next;
}

inline void parse_into(const std::string &name, const std::string &text, Contents &out)
{
    std::string scratch;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (const std::size_t notice = notice_at(text, pos)) {
            ++out.notices;
            out.misplaced_notices += pos == 0 ? 0 : 1;
            pos += notice;
            continue;
        }
        RecordId id;
        if (const std::size_t kept = record_at(text, pos, id, scratch)) {
            out.records.push_back(Found{id, name});
            pos += kept;
            continue;
        }
        const std::size_t next = resync(text, pos);
        out.torn.push_back(Torn{name, pos, next});
        pos = next;
    }
}

// Number k when name is path.k, else 0.
inline long numbered(const std::string &path, const std::string &name)
{
    if (name.size() <= path.size() + 1 || name.compare(0, path.size(), path) != 0 ||
        name[path.size()] != '.') {
        return 0;
    }
    const std::string digits = name.substr(path.size() + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0') {
        return 0;
    }
    return std::strtol(digits.c_str(), nullptr, 10);
}

inline std::string dir_of(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

// The regular trace files of a log, oldest (highest number) first, P last.
inline std::vector<std::string> trace_files(const std::string &path)
{
    std::vector<std::pair<long, std::string>> numbered_files;
    const std::string dir = dir_of(path);
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *entry = readdir(d)) {
            const std::string name = dir + "/" + entry->d_name;
            struct stat info {};
            if (lstat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
                continue;
            }
            if (const long k = numbered(path, name)) {
                numbered_files.emplace_back(k, name);
            }
        }
        closedir(d);
    }
    std::sort(numbered_files.rbegin(), numbered_files.rend());
    std::vector<std::string> files;
    for (const auto &entry : numbered_files) {
        files.push_back(entry.second);
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        files.push_back(path);
    }
    return files;
}

inline Contents read_log(const std::string &path)
{
    Contents out;
    out.files = trace_files(path);
    for (const std::string &name : out.files) {
        parse_into(name, wraplog_test::read_file(name), out);
    }
    return out;
}

// Sequence numbers found per (handle, thread), in file order.
using Census = std::map<std::pair<int, int>, std::vector<int>>;

inline Census census(const Contents &contents)
{
    Census result;
    for (const Found &found : contents.records) {
        result[{found.id.handle, found.id.thread}].push_back(found.id.seq);
    }
    return result;
}

// First place where seqs is not strictly increasing, or -1.
inline long first_disorder(const std::vector<int> &seqs)
{
    for (std::size_t i = 1; i < seqs.size(); ++i) {
        if (seqs[i] <= seqs[i - 1]) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Test sizes: WRAPLOG_STRESS_SCALE (default kDefaultScale) times the full size.
constexpr double kDefaultScale = 0.05;

inline double stress_scale()
{
    const char *text = std::getenv("WRAPLOG_STRESS_SCALE");
    const double scale = text != nullptr ? std::atof(text) : kDefaultScale;
    return scale > 0 ? scale : kDefaultScale;
}

inline int scaled(int full, int least)
{
    return std::max(least, static_cast<int>(full * stress_scale()));
}

// Ends the test program when a test runs far past its time (a lost
// lock can hang the C library's stream), so no run waits without bound.
class Watchdog {
public:
    static constexpr int kSeconds = 300;
    static constexpr int kHungExit = 3;

    explicit Watchdog(const char *what) : what_(what)
    {
        thread_ = std::thread([this] { watch(); });
    }
    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    void watch()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        if (!wake_.wait_for(hold, std::chrono::seconds(kSeconds), [this] { return done_; })) {
            std::fprintf(stderr, "%s: still running after %d s, taken as hung\n", what_,
                         kSeconds);
            std::_Exit(kHungExit);
        }
    }
    const char *what_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace reliability

#endif  // WRAPLOG_RELIABILITY_RECORDS_H

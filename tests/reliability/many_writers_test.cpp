// SPDX-License-Identifier: MIT
// Many writers on one handle, and many handles at once: every record
// reported written is found exactly once, whole, in order per writer,
// while a watcher checks that the files stay bounded.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "records.h"
#include "test_support.h"
#include "wraplog.h"

using namespace reliability;
using wraplog_test::TempDir;

namespace {

constexpr int kThreads = 16;
constexpr int kFullRecordsPerThread = 100000;
// 1,300 wraps or so in the full run; a file kept for each wrap makes
// every wrap rename them all, so the normal run wraps less often.
constexpr int kFullMaxSize = 160 * 1024;
constexpr int kLeastMaxSize = 16 * 1024;
constexpr int kMeanRecordGuess = 150;
constexpr int kMinMaxFiles = 3;
constexpr int kSmallMaxSize = 4096;

// Largest size a trace file may reach: the limit, one record kept whole
// past it, and the notice.
std::int64_t file_bound(int max_size)
{
    return static_cast<std::int64_t>(max_size) + kKept + kNoticeMax;
}

// Samples the log's directory until stopped and remembers the worst it saw.
class DiskWatcher {
public:
    DiskWatcher(std::string path, int max_size)
        : path_(std::move(path)), bound_(file_bound(max_size))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~DiskWatcher() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::int64_t largest_file = 0;
    std::int64_t largest_total = 0;
    long highest_number = 0;
    long samples = 0;
    std::int64_t bound() const { return bound_; }

private:
    void run()
    {
        while (!stop_) {
            sample();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    // One look at the directory; a file renamed while we look is counted
    // once, by its inode.
    void sample()
    {
        const std::string dir = dir_of(path_);
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) {
            return;
        }
        std::set<ino_t> seen;
        std::int64_t total = 0;
        while (const dirent *entry = readdir(d)) {
            const std::string name = dir + "/" + entry->d_name;
            struct stat info {};
            if (lstat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                !seen.insert(info.st_ino).second) {
                continue;
            }
            highest_number = std::max(highest_number, numbered(path_, name));
            largest_file = std::max<std::int64_t>(largest_file, info.st_size);
            total += info.st_size;
        }
        closedir(d);
        largest_total = std::max(largest_total, total);
        ++samples;
    }

    std::string path_;
    std::int64_t bound_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct WriterLog {
    std::vector<int> written;  // seqs whose write returned their length
    int failed = 0;            // writes that returned anything else
};

void write_records(file_log_handle *log, int handle, int thread, int count, WriterLog &out)
{
    std::string text;
    for (int seq = 0; seq < count; ++seq) {
        const RecordId id = record_id(handle, thread, seq);
        make_record(id, text);
        if (rlog_file_write(log, "%s", text.c_str()) == id.length) {
            out.written.push_back(seq);
        } else {
            ++out.failed;
        }
    }
}

// The kept files are the newest ones, back to back: what they hold of
// one writer is an unbroken run of what it wrote.
bool is_unbroken_run(const std::vector<int> &found, const std::vector<int> &written)
{
    const auto start = std::find(written.begin(), written.end(), found.front());
    return static_cast<std::size_t>(written.end() - start) >= found.size() &&
           std::equal(found.begin(), found.end(), start);
}

struct ManyWritersCase {
    const char *name;
    bool keep_all;  // max_files large enough that nothing is dropped
    int max_size;   // 0: the scaled size; else this, so that a wrap
                    // falls inside nearly every group of records
};

void PrintTo(const ManyWritersCase &c, std::ostream *out)
{
    *out << c.name;
}

class ManyWriters : public ::testing::TestWithParam<ManyWritersCase> {};

TEST_P(ManyWriters, EveryRecordWrittenIsFoundOnceWholeAndInOrderWithinBounds)
{
    const Watchdog watchdog("many writers");
    const int per_thread = scaled(kFullRecordsPerThread, 200);
    const int max_size = GetParam().max_size != 0
                             ? GetParam().max_size
                             : std::max(kLeastMaxSize, scaled(kFullMaxSize, 0));
    const std::int64_t expected_bytes =
        static_cast<std::int64_t>(per_thread) * kThreads * kMeanRecordGuess;
    const int max_files =
        GetParam().keep_all
            ? static_cast<int>(3 * expected_bytes / (max_size - kKept) + 16)
            : kMinMaxFiles;
    TempDir dir;
    const std::string path = dir.file("many.log");
    file_log_handle *log = file_log_init(path.c_str(), max_files, max_size);
    ASSERT_NE(log, nullptr);

    DiskWatcher watcher(path, max_size);
    std::vector<WriterLog> writers(kThreads);
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(write_records, log, 0, t, per_thread, std::ref(writers[t]));
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    watcher.stop();
    ASSERT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);

    const Contents contents = read_log(path);
    EXPECT_TRUE(contents.torn.empty()) << contents.torn.size() << " torn stretches, first in "
                                       << contents.torn.front().file << " at "
                                       << contents.torn.front().begin;
    EXPECT_EQ(contents.misplaced_notices, 0);
    const Census found = census(contents);
    long written = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(writers[t].failed, 0) << "thread " << t;
        written += static_cast<long>(writers[t].written.size());
        const auto seqs = found.find({0, t});
        if (GetParam().keep_all) {
            ASSERT_NE(seqs, found.end()) << "nothing of thread " << t;
            EXPECT_EQ(seqs->second, writers[t].written) << "thread " << t;
        } else if (seqs != found.end()) {
            EXPECT_TRUE(is_unbroken_run(seqs->second, writers[t].written))
                << "thread " << t << ": the kept files miss records or hold them twice";
        }
    }
    EXPECT_FALSE(found.empty());

    EXPECT_LE(watcher.largest_file, watcher.bound());
    EXPECT_LE(watcher.highest_number, max_files);
    EXPECT_LE(watcher.largest_total, (max_files + 1) * watcher.bound());
    EXPECT_GT(watcher.samples, 0);
    EXPECT_GE(static_cast<int>(contents.files.size()), std::min(max_files + 1, 3));
    std::printf("[figures] many-writers %s: %ld records written, %zu found, %d notices "
                "(wraps), %zu files, %ld directory samples, largest file %lld of bound "
                "%lld, %.2f s writing\n",
                GetParam().name, written, contents.records.size(), contents.notices,
                contents.files.size(), watcher.samples,
                static_cast<long long>(watcher.largest_file),
                static_cast<long long>(watcher.bound()), seconds);
}

INSTANTIATE_TEST_SUITE_P(Reliability, ManyWriters,
                         ::testing::Values(ManyWritersCase{"KeepsAll", true, 0},
                                           ManyWritersCase{"DropsOldest", false, 0},
                                           ManyWritersCase{"WrapsEveryFewRecords", false,
                                                           kSmallMaxSize}),
                         [](const auto &info) { return std::string(info.param.name); });

constexpr int kHandles = 200;
constexpr int kFullRecordsPerHandleThread = 500;
// About 30 wraps per handle in the full run: every handle keeps all its
// files, and each wrap renames them all.
constexpr int kFullHandleMaxSize = 32 * 1024;
constexpr int kLeastHandleMaxSize = 4096;
constexpr int kHandleMaxFiles = 100000;

// Each of the threads writes to every handle in turn, starting at a
// different one, so each handle has many writers and each thread many
// handles.
void write_round_robin(const std::vector<file_log_handle *> &logs, int thread, int per_handle,
                       std::vector<WriterLog> &out)
{
    std::string text;
    const int handles = static_cast<int>(logs.size());
    for (int seq = 0; seq < per_handle; ++seq) {
        for (int i = 0; i < handles; ++i) {
            const int h = (i + thread * 13) % handles;
            const RecordId id = record_id(h, thread, seq);
            make_record(id, text);
            if (rlog_file_write(logs[static_cast<std::size_t>(h)], "%s", text.c_str()) ==
                id.length) {
                out[static_cast<std::size_t>(h)].written.push_back(seq);
            } else {
                ++out[static_cast<std::size_t>(h)].failed;
            }
        }
    }
}

TEST(ManyHandles, NoHandleSeesAnothersRecords)
{
    const Watchdog watchdog("many handles");
    const int per_handle = scaled(kFullRecordsPerHandleThread, 10);
    const int max_size = scaled(kFullHandleMaxSize, kLeastHandleMaxSize);
    TempDir dir;
    std::vector<file_log_handle *> logs;
    for (int h = 0; h < kHandles; ++h) {
        const std::string path = dir.file("h" + std::to_string(h) + ".log");
        logs.push_back(file_log_init(path.c_str(), kHandleMaxFiles, max_size));
        ASSERT_NE(logs.back(), nullptr) << path;
    }
    std::vector<std::vector<WriterLog>> results(kThreads, std::vector<WriterLog>(kHandles));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(write_round_robin, std::cref(logs), t, per_handle,
                             std::ref(results[static_cast<std::size_t>(t)]));
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (file_log_handle *log : logs) {
        EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    }
    long found_total = 0;
    for (int h = 0; h < kHandles; ++h) {
        const Contents contents = read_log(dir.file("h" + std::to_string(h) + ".log"));
        found_total += static_cast<long>(contents.records.size());
        EXPECT_TRUE(contents.torn.empty()) << "handle " << h;
        const Census found = census(contents);
        for (const auto &entry : found) {
            EXPECT_EQ(entry.first.first, h) << "handle " << h << " holds a record of handle "
                                            << entry.first.first;
        }
        for (int t = 0; t < kThreads; ++t) {
            const WriterLog &writer = results[static_cast<std::size_t>(t)][static_cast<std::size_t>(h)];
            EXPECT_EQ(writer.failed, 0);
            const auto seqs = found.find({h, t});
            ASSERT_NE(seqs, found.end()) << "handle " << h << " thread " << t;
            EXPECT_EQ(seqs->second, writer.written) << "handle " << h << " thread " << t;
        }
    }
    std::printf("[figures] many-handles: %d handles x %d threads x %d records, %ld found\n",
                kHandles, kThreads, per_handle, found_total);
}

}  // namespace

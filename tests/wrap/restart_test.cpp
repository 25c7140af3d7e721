// SPDX-License-Identifier: MIT
// A host that restarts: it opens the log, writes some records and closes
// it, again and again, over whatever the last run left on disk.  Each
// case reads the files back as a user would: at most max_files numbered
// files, none much past max_size, the records kept the unbroken end of
// all those written, and at least the bound's worth of them kept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"
#include "trace_files.h"
#include "wraplog.h"

using trace_files::numbered;
using wraplog_test::TempDir;
using wraplog_test::read_file;
using wraplog_test::write_file;

namespace {

constexpr std::size_t kRecordLength = 60;
constexpr std::size_t kNoticeLongest = 57;
constexpr char kEarlier[] = "left by an earlier run\n";
constexpr char kTarget[] = "the link's target\n";

// "record 0000042 ......\n", 60 bytes: the 43rd record written.
std::string record(long seq)
{
    char head[32];
    std::snprintf(head, sizeof head, "record %07ld ", seq);
    std::string text = head;
    text.resize(kRecordLength - 1, '.');
    return text + "\n";
}

// The sequence numbers of the records in text, in the order found.
void collect(const std::string &text, std::vector<long> &seqs)
{
    std::size_t at = 0;
    while ((at = text.find("record ", at)) != std::string::npos) {
        seqs.push_back(std::stol(text.substr(at + 7, 7)));
        at += kRecordLength;
    }
}

struct Layout {
    const char *name;
    int max_files;
    int max_size;
    int runs;
    int records;  // per run
    // What lies in the folder before the first run.
    std::function<void(const std::string &path, const TempDir &dir)> before;
    int kept_files;  // numbered files that fill up: only .1 below a FIFO at .2
    int untouched_from;  // numbered names from here on are never touched; 0 none
};

void PrintTo(const Layout &layout, std::ostream *out) { *out << layout.name; }

void nothing(const std::string &, const TempDir &) {}

void big_current(const std::string &path, const TempDir &)
{
    std::string text;
    while (text.size() < 10000) {
        text += kEarlier;
    }
    write_file(path, text);
}

void files(const std::string &path, std::initializer_list<int> numbers)
{
    for (int k : numbers) {
        write_file(numbered(path, k), kEarlier);
    }
}

void hole(const std::string &path, const TempDir &) { files(path, {1, 3}); }
void too_many(const std::string &path, const TempDir &) { files(path, {1, 2, 3, 4, 5}); }

void link_at_2(const std::string &path, const TempDir &dir)
{
    files(path, {1});
    write_file(dir.file("target"), kTarget);
    ASSERT_EQ(symlink(dir.file("target").c_str(), numbered(path, 2).c_str()), 0);
}

void fifo_at_2(const std::string &path, const TempDir &)
{
    files(path, {1});
    ASSERT_EQ(mkfifo(numbered(path, 2).c_str(), 0600), 0);
}

bool is_fifo(const std::string &name)
{
    struct stat info {};
    return lstat(name.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

bool is_regular(const std::string &name)
{
    struct stat info {};
    return lstat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

class Restarts : public ::testing::TestWithParam<Layout> {
protected:
    void run_all()
    {
        const Layout &c = GetParam();
        for (int r = 0; r < c.runs; ++r) {
            file_log_handle *log = file_log_init(path_.c_str(), c.max_files, c.max_size);
            ASSERT_NE(log, nullptr) << "run " << r;
            for (int i = 0; i < c.records; ++i) {
                const std::string text = record(written_++);
                ASSERT_EQ(rlog_file_write(log, "%s", text.c_str()), static_cast<int>(text.size()));
            }
            ASSERT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
        }
    }

    TempDir dir_;
    std::string path_ = dir_.file("app.log");
    long written_ = 0;
};

TEST_P(Restarts, KeepOneBoundedUnbrokenHistory)
{
    const Layout &c = GetParam();
    c.before(path_, dir_);
    run_all();
    if (HasFatalFailure()) {
        return;
    }
    const int kept = c.max_files < 1 ? 1 : c.max_files;
    const std::size_t bound = static_cast<std::size_t>(c.max_size) + kRecordLength + kNoticeLongest;
    std::vector<long> seqs;
    for (int k = kept; k >= 1; --k) {
        const std::string name = numbered(path_, k);
        if (k > c.kept_files) {
            // Behind a FIFO at .2 nothing is made: it stays in place.
            EXPECT_TRUE(k == 2 ? is_fifo(name) : !wraplog_test::exists(name)) << "." << k;
            continue;
        }
        ASSERT_TRUE(is_regular(name)) << "." << k;
        const std::string text = read_file(name);
        EXPECT_LE(text.size(), bound) << "." << k;
        EXPECT_EQ(text.find(kEarlier), std::string::npos) << "." << k << " kept old text";
        EXPECT_GE(text.size(), static_cast<std::size_t>(c.max_size)) << "." << k;
        collect(text, seqs);
    }
    const std::string current = read_file(path_);
    EXPECT_LE(current.size(), bound);
    collect(current, seqs);
    for (int k = kept + 1; k <= kept + 3; ++k) {
        if (c.untouched_from == 0 || k < c.untouched_from) {
            EXPECT_FALSE(wraplog_test::exists(numbered(path_, k))) << "." << k;
        } else {
            EXPECT_EQ(read_file(numbered(path_, k)), k <= 5 ? kEarlier : "") << "." << k;
        }
    }
    ASSERT_FALSE(seqs.empty());
    for (std::size_t i = 0; i < seqs.size(); ++i) {
        ASSERT_EQ(seqs[i], written_ - static_cast<long>(seqs.size() - i))
            << "the records kept are not the unbroken end of those written";
    }
    EXPECT_GE(seqs.size() * kRecordLength,
              static_cast<std::size_t>(c.kept_files) *
                  (static_cast<std::size_t>(c.max_size) - kNoticeLongest))
        << "less than the bound's worth kept";
    // A link among the numbered names is moved and replaced as a name:
    // its target is never written.
    if (wraplog_test::exists(dir_.file("target"))) {
        EXPECT_EQ(read_file(dir_.file("target")), kTarget);
    }
}

const Layout kLayouts[] = {
    {"ManyShortRuns", 3, 4096, 200, 10, nothing, 3, 0},
    {"OneRecordARun", 3, 2048, 300, 1, nothing, 3, 0},
    {"RunsOfTwoHundred", 3, 4096, 10, 200, nothing, 3, 0},
    {"LongRuns", 5, 65536, 20, 3000, nothing, 5, 0},
    {"NoFilesToKeep", 0, 1024, 50, 10, nothing, 1, 0},
    {"OneFileToKeep", 1, 1024, 50, 10, nothing, 1, 0},
    {"CurrentFileOverTheLimitAtOpen", 3, 2048, 30, 10, big_current, 3, 0},
    {"HoleInTheNumberedFiles", 3, 2048, 30, 10, hole, 3, 0},
    {"MoreNumberedFilesThanKept", 3, 2048, 30, 10, too_many, 3, 4},
    {"LinkAmongTheNumberedNames", 3, 2048, 30, 10, link_at_2, 3, 0},
    {"FifoAmongTheNumberedNames", 3, 2048, 30, 10, fifo_at_2, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Layouts, Restarts, ::testing::ValuesIn(kLayouts),
                         [](const auto &info) { return std::string(info.param.name); });

// Writes count records on the handle, numbered on from seq.
void write_records(file_log_handle *log, long &seq, int count)
{
    for (int i = 0; i < count; ++i) {
        const std::string text = record(seq++);
        rlog_file_write(log, "%s", text.c_str());
    }
}

// PATH removed between wraps: the wrap whose rename of PATH fails has
// already moved the numbered files up; the later wraps fill the hole it
// left at PATH.1 and then move every file up again.  Only the records of
// the removed file (and those written to it before the wrap) are gone.
TEST(RemovedCurrentFile, LosesOnlyItsOwnRecords)
{
    TempDir dir;
    const std::string path = dir.file("app.log");
    constexpr int kSize = 1024;
    file_log_handle *log = file_log_init(path.c_str(), 4, kSize);
    ASSERT_NE(log, nullptr);
    long seq = 0;
    write_records(log, seq, 40);  // two wraps and a part: P.2, P.1 and P
    std::vector<long> older;
    collect(read_file(numbered(path, 2)) + read_file(numbered(path, 1)), older);
    ASSERT_FALSE(older.empty());
    ASSERT_EQ(unlink(path.c_str()), 0);
    int failed = 0;
    while (failed == 0) {
        const std::string text = record(seq++);
        failed = rlog_file_write(log, "%s", text.c_str()) == 0;
        ASSERT_LT(seq, 1000) << "no wrap came";
    }
    const long lost_to = seq;  // records before this one were in the removed file
    write_records(log, seq, 40);  // two more wraps
    ASSERT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);

    std::vector<long> kept;
    for (int k = 4; k >= 1; --k) {
        collect(read_file(numbered(path, k)), kept);
    }
    collect(read_file(path), kept);
    EXPECT_FALSE(wraplog_test::exists(numbered(path, 5)));
    std::vector<long> expected = older;
    for (long s = lost_to; s < seq; ++s) {
        expected.push_back(s);
    }
    EXPECT_EQ(kept, expected) << "the files from before the removal must all be kept, in order";
}

}  // namespace

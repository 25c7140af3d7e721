// SPDX-License-Identifier: MIT
// The record write: what reaches the file, what is counted, what is
// returned, and many threads on one handle.
#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "wraplog.h"

using wraplog_test::FileSizeLimit;
using wraplog_test::TempDir;
using wraplog_test::exists;
using wraplog_test::read_file;

namespace {

// A log in a fresh directory that wraps at max_size, one numbered file.
class WriteTest : public ::testing::Test {
protected:
    void open(int max_size)
    {
        log_ = file_log_init(path_.c_str(), 1, max_size);
        ASSERT_NE(log_, nullptr);
    }
    void TearDown() override
    {
        if (log_ != nullptr) {
            EXPECT_EQ(file_log_close(log_), WRAPLOG_CLOSE_OK);
        }
    }
    bool wrapped() const { return exists(path_ + ".1"); }

    TempDir dir_;
    std::string path_ = dir_.file("app.log");
    file_log_handle *log_ = nullptr;
};

TEST_F(WriteTest, WritesTheRecordAsFormattedAndReturnsItsLength)
{
    open(INT_MAX);
    EXPECT_EQ(rlog_file_write(log_, "%s %d|", "answer", 42), 10);
    EXPECT_EQ(rlog_file_write(log_, "no line end "), 12);
    EXPECT_EQ(rlog_file_write(log_, "%c\n", 'z'), 2);
    EXPECT_EQ(read_file(path_), "answer 42|no line end z\n");
}

TEST_F(WriteTest, FlushesEachRecordAtOnce)
{
    open(INT_MAX);
    ASSERT_EQ(rlog_file_write(log_, "first\n"), 6);
    EXPECT_EQ(read_file(path_), "first\n");
}

TEST_F(WriteTest, CutsLongRecordsButCountsAndReturnsTheirFullLength)
{
    open(3000);
    const std::string text(2000, 'x');
    EXPECT_EQ(rlog_file_write(log_, "%s", text.c_str()), 2000);
    EXPECT_EQ(read_file(path_), std::string(WRAPLOG_RECORD_MAX, 'x'));
    EXPECT_FALSE(wrapped());
    EXPECT_EQ(rlog_file_write(log_, "%s", text.c_str()), 2000);  // 4000 counted
    EXPECT_TRUE(wrapped());
    EXPECT_EQ(read_file(path_ + ".1"), std::string(2 * WRAPLOG_RECORD_MAX, 'x'));
}

TEST_F(WriteTest, ExactRecordLimitIsKeptWhole)
{
    open(INT_MAX);
    const std::string text(WRAPLOG_RECORD_MAX, 'y');
    EXPECT_EQ(rlog_file_write(log_, "%s", text.c_str()), WRAPLOG_RECORD_MAX);
    EXPECT_EQ(read_file(path_), text);
}

TEST_F(WriteTest, EmbeddedNulEndsTheTextButTheWholeLengthCounts)
{
    open(8);
    EXPECT_EQ(rlog_file_write(log_, "ab%cdef", '\0'), 6);
    EXPECT_EQ(read_file(path_), "ab");
    EXPECT_FALSE(wrapped());
    EXPECT_EQ(rlog_file_write(log_, "gh"), 2);  // 8 counted: wraps
    EXPECT_EQ(read_file(path_ + ".1"), "abgh");
}

TEST_F(WriteTest, EmptyRecordWritesNothingButStillRunsTheSizeCheck)
{
    open(0);
    EXPECT_EQ(rlog_file_write(log_, "%s", ""), 0);
    EXPECT_TRUE(wrapped());
    EXPECT_EQ(read_file(path_ + ".1"), "");
}

TEST_F(WriteTest, NullHandleOrFormatWritesNothing)
{
    open(0);
    // Called through a pointer: the compiler's format check would reject
    // the NULL format at compile time.
    int (*const write)(file_log_handle *, const char *, ...) = rlog_file_write;
    EXPECT_EQ(rlog_file_write(nullptr, "text"), 0);
    EXPECT_EQ(write(log_, nullptr), 0);
    EXPECT_FALSE(wrapped()) << "nothing may be counted or checked";
    EXPECT_EQ(read_file(path_), "");
}

TEST_F(WriteTest, EncodingErrorWritesAndCountsNothing)
{
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    open(10);
    ASSERT_EQ(rlog_file_write(log_, "123456789"), 9);
    const wchar_t not_ascii[] = {static_cast<wchar_t>(0xE9), 0};
    EXPECT_EQ(rlog_file_write(log_, "%ls", not_ascii), 0);
    EXPECT_EQ(read_file(path_), "123456789");
    EXPECT_FALSE(wrapped());
    // Had the error taken one off the count, 10 would not be reached here.
    EXPECT_EQ(rlog_file_write(log_, "0"), 1);
    EXPECT_TRUE(wrapped());
}

TEST_F(WriteTest, CountSaturatesInsteadOfOverflowing)
{
    open(INT_MAX);
    const int width = 1200 * 1000 * 1000;  // two of these pass INT_MAX
    EXPECT_EQ(rlog_file_write(log_, "%*d", width, 1), width);
    EXPECT_FALSE(wrapped());
    EXPECT_EQ(rlog_file_write(log_, "%*d", width, 2), width);
    EXPECT_TRUE(wrapped()) << "a wrapped-around count would never reach the limit";
}

// The file may not grow: every write fails and returns 0, and counts
// nothing, so the files do not wrap for records that never got in.
TEST_F(WriteTest, FailedWriteReturnsZeroAndCountsNothing)
{
    open(10);
    {
        FileSizeLimit limit(0);
        ASSERT_TRUE(limit.active());
        EXPECT_EQ(rlog_file_write(log_, "%s", "abcde"), 0);
        EXPECT_EQ(rlog_file_write(log_, "%s", "fghij"), 0);
    }
    EXPECT_FALSE(wrapped()) << "records that never got in were counted";
    EXPECT_EQ(rlog_file_write(log_, "%s", "klmno"), 5);
    EXPECT_FALSE(wrapped());
}

// Records "t<thread> <seq> <padding>\n" of varied lengths from many
// threads: every one must be in the file, whole, and the bytes on disk
// must add up to the lengths returned.
TEST(ManyThreads, RecordsLandWholeAndNoneIsLost)
{
    constexpr int kThreads = 8;
    constexpr int kRecords = 2000;
    TempDir dir;
    const std::string path = dir.file("app.log");
    file_log_handle *log = file_log_init(path.c_str(), 1, INT_MAX);
    ASSERT_NE(log, nullptr);
    std::vector<long> returned(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) {
                const int pad = (i * 7 + t) % 300;
                returned[t] += rlog_file_write(log, "t%d %d %0*d\n", t, i, pad, 0);
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);

    const std::string text = read_file(path);
    long total = 0;
    for (long bytes : returned) {
        total += bytes;
    }
    EXPECT_EQ(static_cast<long>(text.size()), total);
    std::map<int, int> next;  // per thread, the sequence number expected next
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        int t = -1;
        int i = -1;
        char zeros[512] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d %511s", &t, &i, zeros), 3) << line;
        ASSERT_EQ(next[t], i) << "thread " << t << " out of order or lost";
        const int pad = (i * 7 + t) % 300;
        ASSERT_EQ(std::string(zeros), std::string(pad == 0 ? 1 : pad, '0')) << line;
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kRecords) << "thread " << t;
    }
}

}  // namespace

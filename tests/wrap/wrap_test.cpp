// SPDX-License-Identifier: MIT
// The size check and the wrap, seen through the files on disk: which
// numbered files exist, what each one holds, when the next wrap comes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "log_fixture.h"
#include "test_support.h"
#include "trace_files.h"
#include "wraplog.h"

using trace_files::contents;
using trace_files::kNoticeMark;
using trace_files::numbered;
using wraplog_test::TempDir;
using wraplog_test::exists;
using wraplog_test::read_file;
using wraplog_test::write_file;

namespace {

constexpr int kWrapsInARow = 6;
constexpr char kMissing[] = "(missing)";

// The log fixture; a log the test leaves open must close cleanly.
class WrapTest : public wraplog_test::LogTest {
protected:
    void TearDown() override
    {
        if (log_ != nullptr) {
            EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
        }
    }
    void make_directory_with_a_file(const std::string &name) const
    {
        ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
        write_file(name + "/inside", "x");
    }
};

// Record w of a run where every record wraps: the first went into the
// file as it was opened, each later one after the notice of the wrap
// before it.
std::string wrapped_record(int w)
{
    const std::string text = "record " + std::to_string(w) + "\n";
    return w == 1 ? text : kNoticeMark + text;
}

// Test names for int parameters: "3", "minus_1".
std::string int_name(const ::testing::TestParamInfo<int> &info)
{
    const long n = info.param;
    return n < 0 ? "minus_" + std::to_string(-n) : std::to_string(n);
}

class KeptFiles : public WrapTest, public ::testing::WithParamInterface<int> {};

// Each wrap moves every file's text one number up; the oldest kept
// number is replaced and nothing above it ever appears.
TEST_P(KeptFiles, EachWrapMovesEveryTextOneNumberUp)
{
    const int max_files = GetParam();
    const int kept = std::max(max_files, 1);
    open(max_files, 1);
    for (int w = 1; w <= kWrapsInARow + kept; ++w) {
        ASSERT_EQ(write("record " + std::to_string(w) + "\n"), 9 + (w >= 10 ? 1 : 0));
        for (int k = 1; k <= kept; ++k) {
            const std::string expected = k <= w ? wrapped_record(w - k + 1) : kMissing;
            EXPECT_EQ(file(k), expected) << "after wrap " << w << ", file ." << k;
        }
        EXPECT_EQ(file(kept + 1), kMissing) << "after wrap " << w;
        EXPECT_EQ(contents(path_), kNoticeMark) << "the wrap writes its notice out";
    }
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(contents(path_), kNoticeMark) << "the close writes the notice out";
}

INSTANTIATE_TEST_SUITE_P(MaxFiles, KeptFiles, ::testing::Values(3, 12, 1, 0, -1, INT_MIN),
                         int_name);

class NoLimit : public WrapTest, public ::testing::WithParamInterface<int> {};

// With max_size 0 or below every appended record wraps, the empty one
// included.
TEST_P(NoLimit, EveryRecordWrapsEvenAnEmptyOne)
{
    open(3, GetParam());
    EXPECT_EQ(write(""), 0);
    EXPECT_EQ(file(1), "");
    EXPECT_EQ(write("a"), 1);
    EXPECT_EQ(write(""), 0);
    EXPECT_EQ(file(3), "");
    EXPECT_EQ(file(2), "N|a");
    EXPECT_EQ(file(1), kNoticeMark);
    EXPECT_EQ(file(4), kMissing);
}

INSTANTIATE_TEST_SUITE_P(MaxSize, NoLimit, ::testing::Values(0, -1, INT_MIN), int_name);

struct LimitCase {
    const char *name;
    int max_size;
};

class SmallLimit : public WrapTest, public ::testing::WithParamInterface<LimitCase> {};

// A limit no larger than the notice: the first wrap comes when the
// count reaches the limit exactly; after it the notice alone fills the
// count, so every record, however short, wraps again.
TEST_P(SmallLimit, ReachingTheLimitWrapsAndAfterwardsEveryRecordDoes)
{
    const int limit = GetParam().max_size;
    open(2, limit);
    if (limit > 1) {
        ASSERT_EQ(write(std::string(static_cast<std::size_t>(limit - 1), 'a')), limit - 1);
        EXPECT_EQ(file(1), kMissing) << "one byte short of the limit";
    }
    ASSERT_EQ(write("b"), 1);
    const std::string first = std::string(static_cast<std::size_t>(limit - 1), 'a') + "b";
    EXPECT_EQ(file(1), first) << "exactly at the limit";
    EXPECT_EQ(write("c"), 1);
    EXPECT_EQ(file(1), "N|c");
    EXPECT_EQ(file(2), first);
    EXPECT_EQ(write(""), 0);
    EXPECT_EQ(file(1), kNoticeMark);
    EXPECT_EQ(file(2), "N|c");
}

INSTANTIATE_TEST_SUITE_P(MaxSize, SmallLimit,
                         ::testing::Values(LimitCase{"one", 1}, LimitCase{"ten", 10},
                                           LimitCase{"shortest_notice", 48}),
                         [](const auto &info) { return std::string(info.param.name); });

// The record that reaches the limit ends P.1; the fresh P starts with the
// notice, which the wrap flushes and which starts the count: the next wrap
// comes after exactly max_size minus its length.
TEST_F(WrapTest, FreshFileStartsWithTheNoticeAndCountsIt)
{
    constexpr int kMaxSize = 100;
    open(2, kMaxSize);
    ASSERT_EQ(write("0123456789"), 10);
    ASSERT_EQ(write(std::string(kMaxSize - 20, 'x')), kMaxSize - 20);
    ASSERT_EQ(file(1), kMissing);
    ASSERT_EQ(write("abcdefghij"), 10);  // reaches 100 exactly
    EXPECT_EQ(file(1), "0123456789" + std::string(kMaxSize - 20, 'x') + "abcdefghij");
    EXPECT_EQ(contents(path_), kNoticeMark) << "the wrap flushes its notice";

    ASSERT_EQ(write("k"), 1);
    const std::string fresh = read_file(path_);
    ASSERT_EQ(contents(path_), "N|k") << fresh;
    const int notice_length = static_cast<int>(fresh.size()) - 1;
    EXPECT_GE(notice_length, 48);
    EXPECT_LE(notice_length, 57);
    const int ones_to_limit = kMaxSize - notice_length - 1;
    for (int i = 1; i < ones_to_limit; ++i) {
        ASSERT_EQ(write("k"), 1);
    }
    EXPECT_EQ(file(2), kMissing) << "wrapped before the notice and records reached the limit";
    ASSERT_EQ(write("k"), 1);
    EXPECT_EQ(file(2), "0123456789" + std::string(kMaxSize - 20, 'x') + "abcdefghij");
    EXPECT_EQ(file(1), kNoticeMark + std::string(static_cast<std::size_t>(ones_to_limit + 1), 'k'));
}

// Numbered files from an earlier run are the log's history: the first
// wrap moves them up by one, as every later one does.  A numbered file
// past max_files is left as it was.
TEST_F(WrapTest, FilesFromAnEarlierRunAreMovedUp)
{
    write_file(path_, "held ");
    for (int k = 1; k <= 4; ++k) {
        write_file(numbered(path_, k), "old " + std::to_string(k));
    }
    open(3, 1);
    ASSERT_EQ(write("one"), 3);
    EXPECT_EQ(file(1), "held one");
    EXPECT_EQ(file(2), "old 1");
    EXPECT_EQ(file(3), "old 2");
    ASSERT_EQ(write("two"), 3);
    EXPECT_EQ(file(1), "N|two");
    EXPECT_EQ(file(2), "held one");
    EXPECT_EQ(file(3), "old 1");
    EXPECT_EQ(file(4), "old 4") << "beyond max_files nothing is touched";
}

// A numbered file removed by someone else is passed over: the file below
// moves into its place and the ones above stay.
TEST_F(WrapTest, MissingNumberedFileIsPassedOver)
{
    open(3, 1);
    for (const char *text : {"a", "b", "c"}) {
        ASSERT_EQ(write(text), 1);
    }
    ASSERT_EQ(file(3), "a");
    ASSERT_EQ(unlink(numbered(path_, 2).c_str()), 0);
    ASSERT_EQ(write("d"), 1);
    EXPECT_EQ(file(3), "a");
    EXPECT_EQ(file(2), "N|c");
    EXPECT_EQ(file(1), "N|d");
    EXPECT_EQ(file(4), kMissing);
}

// A record as long as max_size wraps at once; one of 60 wraps only when
// the notice, or another 60, was counted before it.
constexpr int kBigLimit = 100;
const std::string kShort(60, 's');

// A directory in the way of the shift: the rename fails, P starts again
// empty (the record just written included), the write returns 0, files
// already in place stay, and the count starts from zero again (no
// notice); the next wrap moves the files up as before.
TEST_F(WrapTest, FailedShiftRenameRestartsTheCurrentFileEmpty)
{
    open(3, kBigLimit);
    const std::string one(kBigLimit, '1');
    const std::string two(kBigLimit, '2');
    ASSERT_EQ(write(one), kBigLimit);
    ASSERT_EQ(write(two), kBigLimit);
    ASSERT_EQ(file(2), one);
    make_directory_with_a_file(numbered(path_, 3));

    EXPECT_EQ(write(std::string(kBigLimit, '3')), 0);
    EXPECT_TRUE(exists(path_));
    EXPECT_EQ(read_file(path_), "");
    EXPECT_EQ(file(1), "N|" + two);
    EXPECT_EQ(file(2), one);
    ASSERT_GT(std::filesystem::remove_all(numbered(path_, 3)), 0U);

    ASSERT_EQ(write(kShort), 60);
    EXPECT_EQ(read_file(path_), kShort) << "a restart writes no notice and counts from 0";
    ASSERT_EQ(write(kShort), 60);  // 120: wraps, and the files move up again
    EXPECT_EQ(file(1), kShort + kShort);
    EXPECT_EQ(file(2), "N|" + two);
    EXPECT_EQ(file(3), one) << "the failed wrap kept the history";
}

// P removed by someone else: the shift has already moved P.1 to P.2 when
// renaming P fails, so the restart makes a new empty P, the write
// returns 0 and P.2 stays where the shift put it.
TEST_F(WrapTest, RemovedCurrentFileIsStartedAgainEmpty)
{
    open(3, kBigLimit);
    ASSERT_EQ(write(std::string(kBigLimit, '1')), kBigLimit);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_EQ(write(kShort), 0);
    EXPECT_EQ(read_file(path_), "");
    EXPECT_TRUE(exists(path_));
    EXPECT_EQ(file(1), kMissing);
    EXPECT_EQ(file(2), std::string(kBigLimit, '1'));

    ASSERT_EQ(write(kShort), 60);
    EXPECT_EQ(read_file(path_), kShort);
    ASSERT_EQ(write(kShort), 60);  // wraps into the hole at P.1, moving nothing
    EXPECT_EQ(file(1), kShort + kShort);
    EXPECT_EQ(file(2), std::string(kBigLimit, '1'));
    EXPECT_EQ(file(3), kMissing);
    ASSERT_EQ(write(std::string(kBigLimit, '2')), kBigLimit);
    EXPECT_EQ(file(3), std::string(kBigLimit, '1')) << "the failed wrap kept the history";
    EXPECT_EQ(file(2), kShort + kShort);
}

// A directory where P.1 goes: the last rename fails, and the restart
// reopens P without closing the stream twice.
TEST_F(WrapTest, DirectoryInPlaceOfTheFirstNumberedFileRestarts)
{
    open(1, kBigLimit);
    make_directory_with_a_file(numbered(path_, 1));
    EXPECT_EQ(write(std::string(kBigLimit, '1')), 0);
    EXPECT_EQ(read_file(path_), "");
    ASSERT_EQ(write(kShort), 60);
    EXPECT_EQ(read_file(path_), kShort);
}

// Names are the path, a dot and the number in full, even for the
// longest path accepted and two-digit numbers.
TEST_F(WrapTest, LongestPathGetsWholeNumberedNames)
{
    // The folder's name takes what the test's folder leaves, so the name
    // of the file and its numbers stay within any folder's limit.
    constexpr std::size_t kFileName = 40;
    const std::string base = dir_.path() + "/";
    if (base.size() + kFileName + 2 > WRAPLOG_PATH_MAX) {
        GTEST_SKIP() << "TMPDIR (" << base.size() << " bytes with the test's folder) "
                     << "leaves no room for a folder in a path of " << WRAPLOG_PATH_MAX;
    }
    const std::string sub = base + std::string(WRAPLOG_PATH_MAX - base.size() - kFileName - 1, 'd');
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    path_ = sub + "/" + std::string(kFileName, 'f');
    ASSERT_EQ(path_.size(), static_cast<std::size_t>(WRAPLOG_PATH_MAX));
    constexpr int kMaxFiles = 11;
    open(kMaxFiles, 1);
    for (int w = 1; w <= kMaxFiles + 1; ++w) {
        ASSERT_EQ(write("w" + std::to_string(w)), w < 10 ? 2 : 3);
    }
    for (int k = 1; k <= kMaxFiles; ++k) {
        EXPECT_EQ(file(k), "N|w" + std::to_string(kMaxFiles + 2 - k)) << "file ." << k;
    }
    EXPECT_EQ(file(kMaxFiles + 1), kMissing);
}

}  // namespace

namespace {

// An administrator empties the log (": > app.log") while it is open: the
// next records go on from the start of the file, with no run of NUL
// bytes up to the old length; so in the file a wrap started.
TEST_F(WrapTest, EmptiedFileGoesOnFromItsStart)
{
    open(2, 100);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(write("before, round " + std::to_string(round) + "\n"), 16);
        ASSERT_EQ(truncate(path_.c_str(), 0), 0);
        ASSERT_EQ(write("after\n"), 6);
        EXPECT_EQ(read_file(path_), "after\n") << "round " << round;
        ASSERT_EQ(write(std::string(100, 'w')), 100);  // wraps
    }
}

}  // namespace

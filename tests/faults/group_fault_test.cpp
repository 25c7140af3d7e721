// SPDX-License-Identifier: MIT
// Calls that share one write.  The test holds the handle's mutex, so the
// first writer to arrive leads and waits for it while the others queue
// behind, each started once the one before sleeps in the library; then
// it lets go, and one leader writes the queue in groups.  The stand-ins
// count the flushes and fail an append or a flush in the middle of it.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "../../src/wraplog_internal.h"
#include "fault_fixture.h"
#include "queued_writers.h"

using fault_test::FileSizeLimit;
using libc_faults::Call;

namespace {

constexpr int kGroupRecords = 64;
constexpr int kGroupBytes = 960;
using queued_writers::lengths;
using queued_writers::record;
using queued_writers::Writer;
using trace_files::kNoticeMark;

class GroupTest : public queued_writers::QueueTest {};

std::vector<std::string> records(int count, int length)
{
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        texts.push_back(record(i, length));
    }
    return texts;
}

std::string joined(const std::vector<std::string> &texts)
{
    std::string all;
    for (const std::string &text : texts) {
        all += text;
    }
    return all;
}

// Records in a queue, one flush for each group the bounds allow.
struct BoundCase {
    const char *name;
    int count;
    int length;
    int flushes;
};

void PrintTo(const BoundCase &c, std::ostream *out) { *out << c.name; }

class GroupBound : public GroupTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(GroupBound, OneFlushForEachGroupAndTheQueueInOrder)
{
    const BoundCase &c = GetParam();
    open(1, 1 << 30);
    hold();
    const std::vector<std::string> texts = records(c.count, c.length);
    queue_all(texts);
    EXPECT_EQ(release(), lengths(texts));
    EXPECT_EQ(libc_faults::library_writes(), c.flushes);
    EXPECT_EQ(current(), joined(texts));
}

INSTANTIATE_TEST_SUITE_P(
    Group, GroupBound,
    ::testing::Values(BoundCase{"FourShortOnes", 4, 10, 1},
                      BoundCase{"RecordBoundFilled", kGroupRecords, 10, 1},
                      BoundCase{"RecordBoundPassed", kGroupRecords + 1, 10, 2},
                      BoundCase{"ByteBoundFilled", 3, kGroupBytes / 3, 1},
                      BoundCase{"ByteBoundPassed", 3, kGroupBytes / 3 + 1, 2},
                      BoundCase{"LongerThanTheBound", 2, 1000, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// A group's write refused at once fails every record of the group and
// leaves nothing; the next record goes through.
TEST_F(GroupTest, RefusedWriteFailsTheGroupAndLeavesNothing)
{
    open(1, 1 << 30);
    hold();
    const std::vector<std::string> texts = records(4, 20);
    queue_all(texts);
    libc_faults::fail_nth(Call::write, 1);
    EXPECT_EQ(release(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(libc_faults::failures(Call::write), 1);
    EXPECT_EQ(current(), "");
    EXPECT_EQ(write(texts[0]), 20);
    EXPECT_EQ(current(), texts[0]);
    EXPECT_EQ(libc_faults::library_writes(), 2);
}

// A wrap set off by the second record of a group: the first two end the
// numbered file, the others follow the notice in the fresh one.  When
// the flush before the wrap fails, its two records fail and the others,
// flushed afterwards, do not.
TEST_F(GroupTest, WrapInTheMiddleOfAGroup)
{
    open(1, 250);
    hold();
    const std::vector<std::string> texts{record(0, 100), record(1, 150), record(2, 50),
                                         record(3, 50)};
    queue_all(texts);
    EXPECT_EQ(release(), lengths(texts));
    EXPECT_EQ(libc_faults::library_writes(), 3) << "before the wrap, its notice, after it";
    EXPECT_EQ(file(1), texts[0] + texts[1]);
    EXPECT_EQ(current(), kNoticeMark + texts[2] + texts[3]);
}

TEST_F(GroupTest, FailedFlushBeforeAWrapFailsTheRecordsItCarried)
{
    open(1, 250);
    hold();
    const std::vector<std::string> texts{record(0, 100), record(1, 150), record(2, 50),
                                         record(3, 50)};
    queue_all(texts);
    std::vector<int> results;
    {
        // Room for the fresh file's notice and last two records only.
        FileSizeLimit limit(200);
        ASSERT_TRUE(limit.active());
        results = release();
    }
    // The second is cut at the limit and taken back; it still counts, as
    // P holds the first, so the wrap comes.
    EXPECT_EQ(results, (std::vector<int>{100, 0, 50, 50}));
    EXPECT_EQ(file(1), texts[0]);
    EXPECT_EQ(current(), kNoticeMark + texts[2] + texts[3]);
}

TEST_F(GroupTest, FailedGroupFlushFailsEveryRecordOfTheGroup)
{
    open(1, 1 << 30);
    ASSERT_EQ(write("first\n"), 6);
    hold();
    queue_all(records(3, 20));
    std::vector<int> results;
    {
        FileSizeLimit limit(6);
        ASSERT_TRUE(limit.active());
        results = release();
    }
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(write("second\n"), 7);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
}

// One thread alone does one write per record, and one more per wrap for
// its notice.
TEST_F(GroupTest, OneThreadWritesOncePerRecord)
{
    constexpr int kRecords = 40;
    constexpr int kWraps = kRecords / 3;  // the notice and three records fill a file
    open(2, 300);
    for (int i = 0; i < kRecords; ++i) {
        ASSERT_EQ(write(record(i, 100)), 100);
    }
    EXPECT_EQ(libc_faults::library_writes(), kRecords + kWraps);
    EXPECT_EQ(file(2).rfind(kNoticeMark, 0), 0U) << "no second wrap";
}

// A writer cancelled while it leads or waits still writes its record,
// and so does everyone queued behind it; the cancel acts once it is out.
TEST_F(GroupTest, CancelledWritersLeaveNothingBehind)
{
    open(1, 1 << 30);
    hold();
    const std::vector<std::string> texts = records(4, 20);
    Writer &leader = queue(texts[0]);
    Writer &follower = queue(texts[1]);
    queue(texts[2]);
    queue(texts[3]);
    ASSERT_EQ(pthread_cancel(leader.thread), 0);
    ASSERT_EQ(pthread_cancel(follower.thread), 0);
    EXPECT_EQ(release(), lengths(texts));
    EXPECT_EQ(write("after\n"), 6);
    EXPECT_EQ(current(), joined(texts) + "after\n");
}

}  // namespace

// SPDX-License-Identifier: MIT
// Failures of the record write: a refused write, and one cut short.
#include <gtest/gtest.h>

#include "fault_fixture.h"

using fault_test::FaultTest;
using fault_test::FileSizeLimit;
using libc_faults::Call;
using wraplog_test::read_file;

namespace {

constexpr char kMissing[] = "(missing)";

// A refused write returns 0 and leaves nothing.  It still counts while
// P holds records, so a log on a disk it filled itself reaches its wrap:
// here the limit of 10, and P's record moves to P.1.
TEST_F(FaultTest, RefusedWriteReturnsZeroAndStillReachesTheWrap)
{
    open(1, 10);
    ASSERT_EQ(write("123456789"), 9);
    libc_faults::fail_nth(Call::write, 1);
    EXPECT_EQ(write("refused"), 0);
    ASSERT_EQ(libc_faults::failures(Call::write), 1);
    EXPECT_EQ(file(1), "123456789");
    EXPECT_EQ(read_file(path_).find("refused"), std::string::npos);
    EXPECT_EQ(write("0"), 1);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
}

// In a P that holds no record (here the fresh one, with its notice), a
// refused write counts nothing: no wrap moves an empty P on.
TEST_F(FaultTest, RefusedWriteInAnEmptyFileCountsNothing)
{
    open(2, 60);
    ASSERT_EQ(write(std::string(60, 'a')), 60);  // wraps: P holds the notice only
    libc_faults::fail_nth(Call::write, 1);
    EXPECT_EQ(write(std::string(60, 'b')), 0);
    EXPECT_EQ(file(2), kMissing) << "the empty P was wrapped";
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
}

// The file may not grow for one record: that write returns 0 and none of
// its bytes reach the file, nor turn up later; the next writes, with room
// again, go through on the same descriptor.
TEST_F(FaultTest, FailedWriteDoesNotFailLaterWrites)
{
    open(1, 1000);
    ASSERT_EQ(write("first\n"), 6);
    {
        FileSizeLimit limit(6);
        ASSERT_TRUE(limit.active());
        EXPECT_EQ(write("refused\n"), 0);
    }
    EXPECT_EQ(write("second\n"), 7);
    EXPECT_EQ(write("third\n"), 6);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(read_file(path_), "first\nsecond\nthird\n");
    EXPECT_EQ(libc_faults::library_writes(), 4) << "the stand-in missed the library's writes";
}

// When the limit cuts a record, its head is taken back: the file ends
// where the record began, and the next record starts there.
TEST_F(FaultTest, RecordCutByTheFileSizeLimitLeavesNothing)
{
    open(1, 1000);
    ASSERT_EQ(write("first\n"), 6);
    {
        FileSizeLimit limit(10);
        ASSERT_TRUE(limit.active());
        EXPECT_EQ(write("refused\n"), 0);
        EXPECT_EQ(write("also refused\n"), 0);
    }
    EXPECT_EQ(write("second\n"), 7);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(read_file(path_), "first\nsecond\n");
}

}  // namespace

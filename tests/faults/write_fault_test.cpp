// SPDX-License-Identifier: MIT
// Failures of the record write: a refused append, and a flush that
// failed once.
#include <gtest/gtest.h>

#include "fault_fixture.h"

using fault_test::FaultTest;
using fault_test::FileSizeLimit;
using libc_faults::Call;
using wraplog_test::read_file;

namespace {

constexpr char kMissing[] = "(missing)";

// A refused append returns 0 and counts nothing: the limit of 10 is
// reached by the bytes that were written, not by the refused ones.
TEST_F(FaultTest, RefusedAppendReturnsZeroAndCountsNothing)
{
    open(1, 10);
    ASSERT_EQ(write("123456789"), 9);
    libc_faults::fail_nth(Call::fputs, 1);
    EXPECT_EQ(write("refused"), 0);
    ASSERT_EQ(libc_faults::failures(Call::fputs), 1);
    EXPECT_EQ(read_file(path_), "123456789");
    EXPECT_EQ(file(1), kMissing) << "the refused record was counted";
    EXPECT_EQ(write("0"), 1);
    EXPECT_EQ(file(1), "1234567890");
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
}

class FailedFlush : public FaultTest, public ::testing::WithParamInterface<bool> {};

// The file may not grow for one record: that write returns 0 and none of
// its bytes reach the file, nor turn up later; the next writes, with room
// again, go through on the same stream.  Also where the failure would
// stay set on the stream until cleared.
TEST_P(FailedFlush, DoesNotFailLaterWrites)
{
    const bool sticky = GetParam();
    if (sticky) {
        libc_faults::make_flush_errors_sticky();
    }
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
    EXPECT_EQ(libc_faults::library_flushes(), 4) << "the stand-in missed the library's flushes";
}

INSTANTIATE_TEST_SUITE_P(ErrorFlag, FailedFlush, ::testing::Values(false, true),
                         [](const auto &info) {
                             return std::string(info.param ? "sticky" : "retried");
                         });

// When the limit cuts a record, its head is on disk although the write
// returned 0; the rest is dropped with the failed flush and never appears.
TEST_F(FaultTest, RecordCutByAFailedFlushKeepsOnlyItsHead)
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
    EXPECT_EQ(read_file(path_), "first\nrefusecond\n");
}

}  // namespace

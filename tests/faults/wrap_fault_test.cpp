// SPDX-License-Identifier: MIT
// Failures inside the wrap: the existence test, each rename, the close,
// the reopen (after a wrap and after a restart) and the notice's append.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fault_fixture.h"

using fault_test::FaultTest;
using fault_test::open_descriptors;
using libc_faults::Call;
using wraplog_test::exists;
using wraplog_test::read_file;
using wraplog_test::write_file;

namespace {

constexpr char kMissing[] = "(missing)";
constexpr int kBigLimit = 100;
const std::string kBig(kBigLimit, 'b');
const std::string kShort(60, 's');

class WrapFault : public FaultTest {
protected:
    // Fills numbered files 1..count, one wrap per record: record "1" is
    // the oldest.
    void wrap_times(int count)
    {
        for (int i = 1; i <= count; ++i) {
            ASSERT_EQ(write(std::to_string(i)), 1);
        }
    }
    void block_with_directory(int k) const
    {
        const std::string name = trace_files::numbered(path_, k);
        ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
        write_file(name + "/inside", "x");
    }
};

// A file whose existence test fails is passed over like a missing one:
// the rename of the file below replaces it.
TEST_F(WrapFault, FailedExistenceTestPassesTheFileOver)
{
    open(3, 1);
    wrap_times(2);
    libc_faults::fail_nth(Call::stat, 2);  // the look at P.2, after P.1's
    EXPECT_EQ(write("3"), 1);
    ASSERT_EQ(libc_faults::failures(Call::stat), 1);
    EXPECT_EQ(file(1), "N|3");
    EXPECT_EQ(file(2), "N|2");
    EXPECT_EQ(file(3), kMissing);
}

// The second rename of the shift fails: what the first moved stays
// moved, P starts again empty and the write returns 0.
TEST_F(WrapFault, ShiftRenameFailingMidwayKeepsWhatWasMoved)
{
    open(4, 1);
    wrap_times(3);
    libc_faults::fail_nth(Call::rename, 2);  // P.2 -> P.3, after P.3 -> P.4
    EXPECT_EQ(write("4"), 0);
    ASSERT_EQ(libc_faults::failures(Call::rename), 1);
    EXPECT_EQ(file(4), "1");
    EXPECT_EQ(file(3), kMissing);
    EXPECT_EQ(file(2), "N|2");
    EXPECT_EQ(file(1), "N|3");
    EXPECT_EQ(read_file(path_), "");
    EXPECT_EQ(write("5"), 1);  // restarted: the count was 0, and 1 reaches 1
    EXPECT_EQ(file(1), "5");
    EXPECT_EQ(file(2), "N|3") << "the wrap after the restart fills the hole first";
    EXPECT_EQ(file(3), "N|2");
    EXPECT_EQ(file(4), "1");
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
}

// Renaming P to P.1 fails after the shift: P starts again empty.
TEST_F(WrapFault, FailedRenameOfTheCurrentFileRestartsIt)
{
    open(3, 1);
    wrap_times(1);
    libc_faults::fail_nth(Call::rename, 2);  // P -> P.1, after P.1 -> P.2
    EXPECT_EQ(write("2"), 0);
    ASSERT_EQ(libc_faults::failures(Call::rename), 1);
    EXPECT_EQ(file(2), "1");
    EXPECT_EQ(file(1), kMissing);
    EXPECT_EQ(read_file(path_), "");
    EXPECT_EQ(write("3"), 1);
    EXPECT_EQ(file(1), "3");
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
}

// The wrap does not look at the result of closing the full file.
TEST_F(WrapFault, FailedCloseOfTheFullFileDoesNotStopTheWrap)
{
    open(2, 1);
    const int before = open_descriptors();
    libc_faults::fail_nth(Call::close, 1);
    EXPECT_EQ(write("1"), 1);
    ASSERT_EQ(libc_faults::failures(Call::close), 1);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(file(1), "1");
    EXPECT_EQ(write("2"), 1);
    EXPECT_EQ(file(1), "N|2");
    EXPECT_EQ(file(2), "1");
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
}

// Nor at the result of the close in a restart.
TEST_F(WrapFault, FailedCloseInARestartStillStartsTheFileAgain)
{
    open(3, kBigLimit);
    ASSERT_EQ(write(kBig), kBigLimit);
    block_with_directory(2);
    const int before = open_descriptors();
    libc_faults::fail_nth(Call::close, 1);
    EXPECT_EQ(write(kBig), 0);
    ASSERT_EQ(libc_faults::failures(Call::close), 1);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_file(path_), "");
    EXPECT_EQ(write(kShort), 60);
    EXPECT_EQ(read_file(path_), kShort);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
}

// The reopen after a good rename fails: the write still returns its
// length and its record is in P.1; no notice is written anywhere; the
// handle has no stream, so later writes return 0 and create nothing, and
// the close reports it.
TEST_F(WrapFault, FailedReopenLeavesTheHandleWithoutAStream)
{
    open(2, kBigLimit);
    libc_faults::fail_nth(Call::fopen, 1);
    EXPECT_EQ(write(kBig), kBigLimit);
    ASSERT_EQ(libc_faults::failures(Call::fopen), 1);
    EXPECT_EQ(file(1), kBig);
    EXPECT_FALSE(exists(path_));
    EXPECT_EQ(write(kBig), 0);
    EXPECT_EQ(write("x"), 0);
    EXPECT_FALSE(exists(path_));
    EXPECT_EQ(file(2), kMissing);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_NO_STREAM);
    EXPECT_EQ(file(1), kBig);
}

// The reopen of a restart fails: no stream either.
TEST_F(WrapFault, FailedReopenInARestartLeavesTheHandleWithoutAStream)
{
    open(3, 1);
    wrap_times(1);
    block_with_directory(2);
    libc_faults::fail_nth(Call::fopen, 1);
    EXPECT_EQ(write("2"), 0);
    ASSERT_EQ(libc_faults::failures(Call::fopen), 1);
    const std::string left = read_file(path_);
    EXPECT_EQ(write("3"), 0);
    EXPECT_EQ(read_file(path_), left);
    EXPECT_EQ(file(1), "1");
    EXPECT_EQ(close(), WRAPLOG_CLOSE_NO_STREAM);
}

// Without a stream a failed mutex destruction still outranks code 3.
TEST_F(WrapFault, HandleWithoutAStreamAndAFailedMutexReports4)
{
    open(1, 1);
    libc_faults::fail_nth(Call::fopen, 1);
    ASSERT_EQ(write("1"), 1);
    libc_faults::fail_nth(Call::mutex_destroy, 1);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_MUTEX_FAILED);
    EXPECT_EQ(libc_faults::failures(Call::mutex_destroy), 1);
}

// The notice cannot be appended: the fresh file starts without it and
// its count starts at 0, so 60 bytes do not wrap it and 120 do.
TEST_F(WrapFault, RefusedNoticeLeavesTheCountAtZero)
{
    open(2, kBigLimit);
    libc_faults::fail_nth(Call::write, 2);  // the record's write, then the notice's
    EXPECT_EQ(write(kBig), kBigLimit);
    ASSERT_EQ(libc_faults::failures(Call::write), 1);
    EXPECT_EQ(write(kShort), 60);
    EXPECT_EQ(read_file(path_), kShort);
    EXPECT_EQ(file(2), kMissing);
    EXPECT_EQ(write(kShort), 60);
    EXPECT_EQ(file(1), kShort + kShort);
    EXPECT_EQ(file(2), kBig);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
}

}  // namespace

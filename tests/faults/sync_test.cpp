// SPDX-License-Identifier: MIT
// The wrap's syncs, seen through the stand-ins: P's data before the
// first rename, the folder once the renames and the reopen are done, and
// on FAT each renamed file; a failed sync leaves the wrap as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fault_fixture.h"

using fault_test::FaultTest;
using libc_faults::Call;

namespace {

class WrapSync : public FaultTest {
protected:
    // P, P.1 and P.2 in place (max_files 3, one wrap per record); the next
    // write's wrap renames three files.
    void open_with_two_wrapped(bool fat)
    {
        if (fat) {
            libc_faults::pretend_fat();
        }
        open(3, 1);
        ASSERT_EQ(write("1"), 1);
        ASSERT_EQ(write("2"), 1);
    }
    // The library's syncs, renames, opens and closes during
    // one write, in order.
    std::vector<Call> calls_of(const std::string &record)
    {
        libc_faults::record_calls();
        EXPECT_EQ(write(record), static_cast<int>(record.size()));
        std::vector<Call> calls = libc_faults::recorded_calls();
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](Call c) {
                                       return c != Call::fdatasync && c != Call::fsync &&
                                              c != Call::rename && c != Call::fopen &&
                                              c != Call::close;
                                   }),
                    calls.end());
        return calls;
    }
    void expect_wrapped_three()
    {
        EXPECT_EQ(file(3), "1");
        EXPECT_EQ(file(2), "N|2");
        EXPECT_EQ(file(1), "N|3");
    }
};

TEST_F(WrapSync, DataFirstThenRenamesThenTheFolder)
{
    open_with_two_wrapped(false);
    const std::vector<Call> expected = {Call::fdatasync, Call::rename, Call::rename,
                                        Call::rename,    Call::fopen,  Call::close,
                                        Call::fsync};
    EXPECT_EQ(calls_of("3"), expected);
    expect_wrapped_three();
}

// On FAT each renamed file is synced at its new name, the full P through
// its still open stream.
TEST_F(WrapSync, OnFatEachRenamedFileIsSyncedToo)
{
    open_with_two_wrapped(true);
    const std::vector<Call> expected = {
        Call::fdatasync, Call::rename, Call::fopen, Call::fsync, Call::close,
        Call::rename,    Call::fopen,  Call::fsync, Call::close, Call::rename,
        Call::fopen,     Call::fsync,  Call::close, Call::fsync};
    EXPECT_EQ(calls_of("3"), expected);
    expect_wrapped_three();
}

// A record write between wraps syncs nothing.
TEST_F(WrapSync, RecordWriteSyncsNothing)
{
    open(3, 1000);
    EXPECT_TRUE(calls_of("a record\n").empty());
}

struct FailedSync {
    const char *name;
    bool fat;
    Call call;
    int nth;
};

class FailedSyncTest : public WrapSync, public ::testing::WithParamInterface<FailedSync> {};

TEST_P(FailedSyncTest, LeavesTheWrapAndItsResultAsTheyWere)
{
    const FailedSync &c = GetParam();
    open_with_two_wrapped(c.fat);
    libc_faults::fail_nth(c.call, c.nth);
    EXPECT_EQ(write("3"), 1);
    ASSERT_EQ(libc_faults::failures(c.call), 1);
    EXPECT_EQ(write("4"), 1);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(file(3), "N|2");
    EXPECT_EQ(file(2), "N|3");
    EXPECT_EQ(file(1), "N|4");
}

INSTANTIATE_TEST_SUITE_P(
    Sync, FailedSyncTest,
    ::testing::Values(FailedSync{"data", false, Call::fdatasync, 1},
                      FailedSync{"folder", false, Call::fsync, 1},
                      FailedSync{"fat_renamed_file", true, Call::fsync, 1},
                      FailedSync{"fat_full_file", true, Call::fsync, 3},
                      FailedSync{"fat_folder", true, Call::fsync, 4}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

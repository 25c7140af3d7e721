// SPDX-License-Identifier: MIT
// Failures inside file_log_init and file_log_close: the documented
// result, nothing left open, and the handle released all the same.
#include <gtest/gtest.h>

#include <unistd.h>

#include "fault_fixture.h"

using fault_test::FaultTest;
using fault_test::FileSizeLimit;
using fault_test::open_descriptors;
using libc_faults::Call;
using wraplog_test::exists;
using wraplog_test::read_file;

namespace {

struct InitCase {
    const char *name;
    Call call;
    int nth;            // which of the library's calls of it fails
    bool file_created;  // the open had run before the failure
    int allocated;      // blocks the library had from calloc by then
};

// Every block the library took from calloc was given back.
void expect_heap_released(int allocated)
{
    if (!libc_faults::heap_replaced()) {
        return;  // the sanitizer's leak check covers this build
    }
    const libc_faults::HeapCount heap = libc_faults::library_heap();
    EXPECT_EQ(heap.allocated, allocated);
    EXPECT_EQ(heap.released, heap.allocated) << "the library leaked a block";
}

class InitFault : public FaultTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitFault, ReturnsNullAndLeavesNothingOpen)
{
    const InitCase &c = GetParam();
    if (c.call == Call::calloc && !libc_faults::heap_replaced()) {
        GTEST_SKIP() << "calloc is not replaced under a sanitizer runtime";
    }
    const int before = open_descriptors();
    libc_faults::fail_nth(c.call, c.nth);
    EXPECT_EQ(file_log_init(path_.c_str(), 3, 100), nullptr);
    ASSERT_EQ(libc_faults::failures(c.call), 1) << "the failure was never injected";
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(exists(path_), c.file_created);
    EXPECT_EQ(read_file(path_), "");
    expect_heap_released(c.allocated);

    open(3, 100);  // nothing of the failed attempt is in the way
    EXPECT_EQ(write("after\n"), 6);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(read_file(path_), "after\n");
}

INSTANTIATE_TEST_SUITE_P(Init, InitFault,
                         ::testing::Values(InitCase{"allocation", Call::calloc, 1, false, 0},
                                           InitCase{"folder", Call::fopen, 1, false, 1},
                                           InitCase{"open", Call::fopen, 2, false, 1},
                                           InitCase{"look", Call::fstat, 1, true, 1},
                                           InitCase{"mutex", Call::mutex_init, 1, true, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Without the folder's limits the name is measured against NAME_MAX.
TEST_F(FaultTest, UnknownNameLimitFallsBackToTheUsualOne)
{
    libc_faults::fail_nth(Call::fstatfs, 1);
    open(3, 100);
    ASSERT_EQ(libc_faults::failures(Call::fstatfs), 1);
    EXPECT_EQ(write("kept\n"), 5);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(read_file(path_), "kept\n");
}

// A link at P is opened through only to a device, FIFO or socket; when
// the look at what the link leads to fails, nothing is opened.
TEST_F(FaultTest, LinkWhoseTargetCannotBeLookedAtIsRefused)
{
    const std::string target = dir_.file("target");
    wraplog_test::write_file(target, "kept\n");
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    const int before = open_descriptors();
    libc_faults::fail_nth(Call::fstat, 1);
    EXPECT_EQ(file_log_init(path_.c_str(), 3, 100), nullptr);
    ASSERT_EQ(libc_faults::failures(Call::fstat), 1);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_file(target), "kept\n");
}

struct CloseCase {
    const char *name;
    bool stream_fails;
    bool mutex_fails;
    int result;
};

class CloseFault : public FaultTest, public ::testing::WithParamInterface<CloseCase> {};

// The close still closes everything and releases the handle;
// the code says what failed, a failed mutex destruction outranking a
// failed close.
TEST_P(CloseFault, ReportsWhatFailedAndReleasesTheHandle)
{
    const CloseCase &c = GetParam();
    open(1, 1);
    ASSERT_EQ(write("x"), 1);  // wraps: the fresh P holds the notice
    const int before = open_descriptors();
    if (c.stream_fails) {
        libc_faults::fail_nth(Call::close, 1);  // the log's, before the folder's
    }
    if (c.mutex_fails) {
        libc_faults::fail_nth(Call::mutex_destroy, 1);
    }
    EXPECT_EQ(close(), c.result);
    EXPECT_EQ(libc_faults::failures(Call::close), c.stream_fails ? 1 : 0);
    EXPECT_EQ(libc_faults::failures(Call::mutex_destroy), c.mutex_fails ? 1 : 0);
    EXPECT_EQ(open_descriptors(), before - 2) << "the stream and the folder stay open";
    EXPECT_EQ(current(), trace_files::kNoticeMark);
    expect_heap_released(1);
}

INSTANTIATE_TEST_SUITE_P(
    Close, CloseFault,
    ::testing::Values(CloseCase{"stream", true, false, WRAPLOG_CLOSE_STREAM_FAILED},
                      CloseCase{"mutex", false, true, WRAPLOG_CLOSE_MUTEX_FAILED},
                      CloseCase{"both", true, true, WRAPLOG_CLOSE_MUTEX_FAILED}),
    [](const auto &info) { return std::string(info.param.name); });

// A notice that the fresh file takes only in part is taken back whole:
// the fresh P is empty, and the record that set off the wrap is kept.
TEST_F(FaultTest, NoticeCutShortIsTakenBack)
{
    open(1, 1);
    FileSizeLimit limit(1);
    ASSERT_TRUE(limit.active());
    EXPECT_EQ(write("x"), 1);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    limit.lift();
    EXPECT_EQ(read_file(path_), "");
    EXPECT_EQ(file(1), "x");
}

}  // namespace

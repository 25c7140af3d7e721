// SPDX-License-Identifier: MIT
// Failures of the calls that open the fresh P and pass on the mode and
// owner of the file it replaces.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fault_fixture.h"
#include "test_support.h"

using fault_test::FaultTest;
using fault_test::open_descriptors;
using libc_faults::Call;
using wraplog_test::read_file;

namespace {

mode_t mode_of(const std::string &name)
{
    struct stat info {};
    return stat(name.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Sets the umask for one scope.
class Umask {
public:
    explicit Umask(mode_t mask) : saved_(umask(mask)) {}
    ~Umask() { umask(saved_); }
    Umask(const Umask &) = delete;
    Umask &operator=(const Umask &) = delete;

private:
    mode_t saved_;
};

struct ReopenCase {
    const char *name;
    Call call;
    int nth;  // counted from the wrap's start
};

class ReopenFault : public FaultTest, public ::testing::WithParamInterface<ReopenCase> {};

// The wrap itself stands: its record is in P.1 and the write returns its
// length; the fresh P is not used, nothing of it stays open, and the
// handle goes on without a stream.
TEST_P(ReopenFault, LeavesTheHandleWithoutAStream)
{
    const ReopenCase &c = GetParam();
    open(2, 1);
    const int before = open_descriptors();
    libc_faults::fail_nth(c.call, c.nth);
    EXPECT_EQ(write("1"), 1);
    ASSERT_EQ(libc_faults::failures(c.call), 1);
    EXPECT_EQ(open_descriptors(), before - 1);
    EXPECT_EQ(file(1), "1");
    EXPECT_EQ(write("2"), 0);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_NO_STREAM);
}

INSTANTIATE_TEST_SUITE_P(Fresh, ReopenFault,
                         ::testing::Values(ReopenCase{"open", Call::fopen, 1},
                                           ReopenCase{"look", Call::fstat, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// A restart cannot empty P: nothing is written into the old text, and
// the handle has no stream.
TEST_F(FaultTest, RestartThatCannotEmptyTheFileLeavesNoStream)
{
    open(2, 10);
    ASSERT_EQ(write("12345"), 5);
    libc_faults::fail_nth(Call::rename, 1);
    libc_faults::fail_nth(Call::ftruncate, 1);
    EXPECT_EQ(write("67890"), 0);
    ASSERT_EQ(libc_faults::failures(Call::ftruncate), 1);
    EXPECT_EQ(write("x"), 0);
    EXPECT_EQ(read_file(path_), "1234567890");
    EXPECT_EQ(close(), WRAPLOG_CLOSE_NO_STREAM);
}

struct HeritageCase {
    const char *name;
    Call call;
    bool owner_changes;  // P belongs to another user, so fchown runs
};

class HeritageFault : public FaultTest, public ::testing::WithParamInterface<HeritageCase> {};

// A mode or owner that cannot be passed on does not stop the wrap: the
// fresh P keeps the mode it was made with, never wider than the old.
TEST_P(HeritageFault, WrapGoesOn)
{
    const HeritageCase &c = GetParam();
    const Umask mask(077);
    open(2, 1);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    if (c.owner_changes && !wraplog_test::give_to_other_user(path_)) {
        GTEST_SKIP() << "cannot give P to another user here (" << std::strerror(errno)
                     << "): not root, or a namespace that maps no other uid";
    }
    libc_faults::fail_nth(c.call, 1);
    EXPECT_EQ(write("1"), 1);
    ASSERT_EQ(libc_faults::failures(c.call), 1);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(file(1), "1");
    EXPECT_EQ(current(), trace_files::kNoticeMark) << "the fresh P was not written";
    EXPECT_EQ(mode_of(path_) & ~0640U, 0U) << "the fresh P is wider than the old";
}

INSTANTIATE_TEST_SUITE_P(
    PassOn, HeritageFault,
    ::testing::Values(HeritageCase{"mode", Call::fchmod, false},
                      HeritageCase{"owner", Call::fchown, true},
                      HeritageCase{"look_at_the_full_file", Call::fstat, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Closing the folder's descriptor is not examined.
TEST_F(FaultTest, FailedCloseOfTheFolderIsNotReported)
{
    open(2, 100);
    ASSERT_EQ(write("1"), 1);
    libc_faults::fail_nth(Call::close, 2);  // the log's own comes first
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(libc_faults::failures(Call::close), 1);
}

}  // namespace

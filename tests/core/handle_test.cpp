// SPDX-License-Identifier: MIT
// Opening and closing: path limits, existing data, close codes.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "test_support.h"
#include "wraplog.h"

using wraplog_test::TempDir;
using wraplog_test::exists;
using wraplog_test::read_file;
using wraplog_test::write_file;

namespace {

// A path inside dir that is exactly length bytes long.
std::string path_of_length(const TempDir &dir, std::size_t length)
{
    const std::string prefix = dir.path() + "/";
    // The length must be at least that of the prefix: the subtraction is unsigned, so a shorter
    // one would wrap to a huge count and the string constructor would throw.
    return prefix + std::string(length - prefix.size(), 'p');
}

// One length to try, in bytes without the NUL. The name becomes the test's suffix, so it must be
// unique and made of letters, digits and underscores.
struct PathCase {
    const char *name;
    std::size_t length;
    bool opens;
};

class PathLength : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathLength, OpensOnlyUpToTheLimitAndCreatesNothingBeyond)
{
    TempDir dir;
    const std::string path = path_of_length(dir, GetParam().length);
    file_log_handle *log = file_log_init(path.c_str(), 3, 1000);
    EXPECT_EQ(log != nullptr, GetParam().opens);
    EXPECT_EQ(exists(path), GetParam().opens);
    // A refused open leaves log null, and closing null has its own code, so the same line serves
    // both outcomes without a branch.
    EXPECT_EQ(file_log_close(log), GetParam().opens ? WRAPLOG_CLOSE_OK : WRAPLOG_CLOSE_NULL);
}

INSTANTIATE_TEST_SUITE_P(Limits, PathLength,
                         ::testing::Values(PathCase{"short", 40, true},
                                           PathCase{"longest", 255, true},
                                           PathCase{"one_over", 256, false},
                                           PathCase{"far_over", 4000, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Init, RejectsPathsThatCannotBeOpened)
{
    TempDir dir;
    EXPECT_EQ(file_log_init(nullptr, 3, 1000), nullptr);
    EXPECT_EQ(file_log_init("", 3, 1000), nullptr);
    EXPECT_EQ(file_log_init(dir.path().c_str(), 3, 1000), nullptr);  // a directory
    EXPECT_EQ(file_log_init(dir.file("missing/app.log").c_str(), 3, 1000), nullptr);
}

TEST(Init, AcceptsAnyLimits)
{
    TempDir dir;
    // Used for both parameters, giving 25 pairs. A size limit of 0 or below is already reached by
    // an empty log, but the size check runs after a counted record and none is written here, so
    // nothing wraps.
    const int limits[] = {INT_MIN, -1, 0, 1, INT_MAX};
    for (int files : limits) {
        for (int size : limits) {
            file_log_handle *log = file_log_init(dir.file("app.log").c_str(), files, size);
            ASSERT_NE(log, nullptr) << files << " " << size;
            EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
        }
    }
}

TEST(Init, KeepsWhatTheFileHeldAndCountsOnFromItsSize)
{
    TempDir dir;
    const std::string path = dir.file("app.log");
    write_file(path, std::string(500, 'o'));
    // The limit is out of reach for the 10 bytes written below unless the count starts from the
    // 500 already there: 500 + 5 + 5 = 510.
    file_log_handle *log = file_log_init(path.c_str(), 3, 510);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(rlog_file_write(log, "%s", "new1\n"), 5);
    EXPECT_FALSE(exists(path + ".1")) << "505 bytes are below the limit";
    EXPECT_EQ(read_file(path), std::string(500, 'o') + "new1\n");
    // Reaching the limit exactly is enough to wrap. The record is written before the check, so it
    // ends the old file instead of starting the fresh one.
    EXPECT_EQ(rlog_file_write(log, "%s", "new2\n"), 5);  // 510 counted: wraps
    EXPECT_EQ(read_file(path + ".1"), std::string(500, 'o') + "new1\nnew2\n");
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
}

TEST(Close, ReportsNullAndSuccess)
{
    TempDir dir;
    EXPECT_EQ(file_log_close(nullptr), WRAPLOG_CLOSE_NULL);
    file_log_handle *log = file_log_init(dir.file("app.log").c_str(), 1, 100);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
}

// Nothing waits in the stream between calls, the wrap's notice included,
// so the close has nothing left to write.
TEST(Close, FindsNothingBuffered)
{
    TempDir dir;
    const std::string path = dir.file("app.log");
    file_log_handle *log = file_log_init(path.c_str(), 1, 10);
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(rlog_file_write(log, "0123456789"), 10);  // wraps
    // Read while the handle is still open, so the notice is seen only if the wrap flushed it.
    const std::string fresh = read_file(path);
    // Only the start is compared, as the microseconds differ from run to run.
    EXPECT_EQ(fresh.rfind("Time taken in wrapping trace files ", 0), 0U);
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(read_file(path), fresh);
}

}  // namespace

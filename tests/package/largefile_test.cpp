// SPDX-License-Identifier: MIT
// Trace files over 2 GiB, which an earlier release of the library (or a
// large max_size) can leave behind.  On 32-bit hosts these need
// large-file support in the library; sparse files keep them cheap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_support.h"
#include "wraplog.h"

namespace {

using wraplog_test::TempDir;

constexpr std::int64_t kTwoGiB = std::int64_t{1} << 31;
constexpr std::int64_t kBigSize = kTwoGiB + 4096;  // past every 32-bit offset
constexpr int kRoomyLimit = 1 << 20;

static_assert(sizeof(off_t) == 8, "tests and library build with _FILE_OFFSET_BITS=64");

std::int64_t size_of(const std::string &name)
{
    struct stat info {};
    return ::stat(name.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

// The bytes of NAME from OFFSET to its end.
std::string tail_of(const std::string &name, std::int64_t offset)
{
    const int fd = ::open(name.c_str(), O_RDONLY);
    if (fd < 0) {
        return {};
    }
    std::string text;
    char chunk[256];
    ssize_t got = 0;
    while ((got = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(offset))) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
        offset += got;
    }
    ::close(fd);
    return text;
}

class LargeFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const int cut = ::ftruncate(fd, static_cast<off_t>(kBigSize));
        ::close(fd);
        ASSERT_EQ(cut, 0) << "cannot make a sparse file over 2 GiB here";
    }

    TempDir dir_;
    const std::string path_ = dir_.file("big.log");
};

// Its size counts, past every 32-bit count: the first record goes to
// its end and wraps it.
TEST_F(LargeFile, OpensAppendsAtItsEndAndWraps)
{
    file_log_handle *log = file_log_init(path_.c_str(), 2, kRoomyLimit);
    ASSERT_NE(log, nullptr) << "a trace file over 2 GiB must still open";
    const std::string record = "appended past 2 GiB\n";
    EXPECT_EQ(rlog_file_write(log, "%s", record.c_str()), static_cast<int>(record.size()));
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);

    EXPECT_EQ(size_of(path_ + ".1"), kBigSize + static_cast<std::int64_t>(record.size()));
    EXPECT_EQ(tail_of(path_ + ".1", kBigSize), record);
    EXPECT_LT(size_of(path_), 64) << "the fresh file holds the notice alone";
}

// The second wrap must see the big PATH.1 and move it up, not take it for
// missing and overwrite it.
TEST_F(LargeFile, WrapsAndKeepsItAsANumberedFile)
{
    constexpr int kTinyLimit = 8;
    file_log_handle *log = file_log_init(path_.c_str(), 2, kTinyLimit);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(rlog_file_write(log, "%s", "first wrap\n"), 11);
    EXPECT_EQ(rlog_file_write(log, "%s", "second wrap\n"), 12);
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);

    EXPECT_EQ(size_of(path_ + ".2"), kBigSize + 11);
    EXPECT_EQ(tail_of(path_ + ".2", kBigSize), "first wrap\n");
    EXPECT_NE(wraplog_test::read_file(path_ + ".1").find("second wrap\n"), std::string::npos);
}

}  // namespace

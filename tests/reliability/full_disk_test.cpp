// SPDX-License-Identifier: MIT
// Full disk: the file size limit (RLIMIT_FSIZE, SIGXFSZ ignored) or a
// stream on a private full device (made in the test's folder) through a
// link beside it.  Writes that
// find no room return 0, nothing crashes, a record reported as not
// written never turns up later, and writing carries on once there is
// room again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "records.h"
#include "test_support.h"
#include "wraplog.h"

using namespace reliability;
using wraplog_test::FileSizeLimit;
using wraplog_test::TempDir;
using wraplog_test::exists;

namespace {

constexpr rlim_t kFileLimit = 16 * 1024;
constexpr int kNoWrap = INT_MAX;
constexpr int kKeepAll = 1000;
constexpr int kWriterThread = 0;
constexpr int kFaultRecords = 400;  // about 50 KiB: well past the limit
constexpr int kAfterRecords = 100;
// The full device: every write to it fails with ENOSPC.
constexpr unsigned kFullMajor = 1;
constexpr unsigned kFullMinor = 7;
constexpr char kDeviceName[] = "full-device";

struct Outcome {
    std::vector<int> written;  // seqs that returned their length
    std::set<int> refused;     // seqs that returned 0
    int other = 0;             // results that were neither
};

void write_batch(file_log_handle *log, int first, int count, Outcome &out)
{
    std::string text;
    for (int seq = first; seq < first + count; ++seq) {
        const RecordId id = record_id(0, kWriterThread, seq);
        make_record(id, text);
        const int result = rlog_file_write(log, "%s", text.c_str());
        if (result == id.length) {
            out.written.push_back(seq);
        } else if (result == 0) {
            out.refused.insert(seq);
        } else {
            ++out.other;
        }
    }
}

// What the files hold agrees with what the writes returned: each record
// that returned its length is there once, whole, in order; none that
// returned 0 is there whole; the only torn bytes are the head of a
// record cut by the limit itself.
std::size_t expect_files_agree(const std::string &path, const Outcome &outcome,
                               std::size_t torn_end_allowed)
{
    const Contents contents = read_log(path);
    std::vector<int> found;
    for (const Found &record : contents.records) {
        found.push_back(record.id.seq);
        EXPECT_EQ(outcome.refused.count(record.id.seq), 0U)
            << "record " << record.id.seq << " was reported not written but is in "
            << record.file;
    }
    EXPECT_EQ(found, outcome.written);
    for (const Torn &torn : contents.torn) {
        EXPECT_EQ(torn.end, torn_end_allowed)
            << "torn bytes in " << torn.file << " at " << torn.begin << ".." << torn.end;
    }
    EXPECT_LE(contents.torn.size(), contents.files.size());
    return contents.torn.size();
}

TEST(FullDisk, FileSizeLimitRefusesWritesAndLiftingItCarriesOnWithTheSameStream)
{
    TempDir dir;
    const std::string path = dir.file("limited.log");
    file_log_handle *log = file_log_init(path.c_str(), kKeepAll, kNoWrap);
    ASSERT_NE(log, nullptr);
    Outcome outcome;
    {
        FileSizeLimit limit(kFileLimit);
        ASSERT_TRUE(limit.active());
        write_batch(log, 0, kFaultRecords, outcome);
        EXPECT_FALSE(outcome.refused.empty()) << "the limit never bit";
        EXPECT_LE(wraplog_test::read_file(path).size(), kFileLimit);
    }
    const std::size_t refused = outcome.refused.size();
    write_batch(log, kFaultRecords, kAfterRecords, outcome);
    EXPECT_EQ(outcome.refused.size(), refused) << "writes still fail once the limit is lifted";
    EXPECT_EQ(outcome.other, 0);
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    const std::size_t torn = expect_files_agree(path, outcome, kFileLimit);
    std::printf("[figures] full-disk fsize: %zu writes refused, %zu written, %zu torn heads "
                "left at the limit\n",
                refused, outcome.written.size(), torn);
}

TEST(FullDisk, FileSizeLimitStillWrapsOnTheCountAndTheFreshFileTakesRecords)
{
    constexpr int kMaxSize = 24 * 1024;  // above the limit: the count must wrap
    TempDir dir;
    const std::string path = dir.file("limited.log");
    file_log_handle *log = file_log_init(path.c_str(), kKeepAll, kMaxSize);
    ASSERT_NE(log, nullptr);
    Outcome outcome;
    {
        FileSizeLimit limit(kFileLimit);
        ASSERT_TRUE(limit.active());
        write_batch(log, 0, kFaultRecords * 2, outcome);
    }
    EXPECT_EQ(outcome.other, 0);
    EXPECT_FALSE(outcome.refused.empty());
    EXPECT_TRUE(exists(path + ".3")) << "refused records were not counted towards a wrap";
    for (const std::string &name : trace_files(path)) {
        EXPECT_LE(wraplog_test::read_file(name).size(), kFileLimit) << name;
    }
    const std::size_t refused = outcome.refused.size();
    write_batch(log, kFaultRecords * 2, kAfterRecords, outcome);
    EXPECT_EQ(outcome.refused.size(), refused);
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    expect_files_agree(path, outcome, kFileLimit);
}

// Makes a private full device in the folder and a link to it at link;
// why that failed, or "" when both are made.  The device must also open,
// which a folder on a nodev mount forbids.
std::string make_full_device_link(const TempDir &dir, const std::string &link)
{
    const std::string device = dir.file(kDeviceName);
    if (mknod(device.c_str(), S_IFCHR | 0600, makedev(kFullMajor, kFullMinor)) != 0) {
        return std::string("mknod: ") + std::strerror(errno);
    }
    const int fd = ::open(device.c_str(), O_WRONLY);
    if (fd < 0) {
        return std::string("opening the device: ") + std::strerror(errno);
    }
    ::close(fd);
    if (symlink(kDeviceName, link.c_str()) != 0) {
        return std::string("symlink: ") + std::strerror(errno);
    }
    return "";
}

// The folder holds the device and the link at P, still leading to it,
// and nothing else.
void expect_only_the_device_and_link(const TempDir &dir, const std::string &path)
{
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
    struct stat target {};
    ASSERT_EQ(stat(path.c_str(), &target), 0);
    EXPECT_TRUE(S_ISCHR(target.st_mode)) << "the link no longer leads to the device";
    EXPECT_EQ(target.st_rdev, makedev(kFullMajor, kFullMinor));
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        names.insert(entry.path().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{path, dir.file(kDeviceName)}))
        << "the wrap made or moved a file";
}

// Every flush fails, and the count reaches the limit again and again, but
// a log on a device never wraps: every write returns 0 and the link is
// neither moved nor replaced.
TEST(FullDisk, StreamOnAFullDeviceRefusesEveryWriteAndNeverMovesTheLink)
{
    constexpr int kMaxSize = 4096;  // about a dozen checks of the count
    TempDir dir;
    const std::string path = dir.file("full.log");
    const std::string refused = make_full_device_link(dir, path);
    if (!refused.empty()) {
        GTEST_SKIP() << "cannot make a device here: " << refused;
    }
    file_log_handle *log = file_log_init(path.c_str(), kKeepAll, kMaxSize);
    ASSERT_NE(log, nullptr);
    Outcome outcome;
    write_batch(log, 0, kFaultRecords, outcome);
    const int closed = file_log_close(log);
    EXPECT_TRUE(closed == WRAPLOG_CLOSE_OK || closed == WRAPLOG_CLOSE_STREAM_FAILED) << closed;
    EXPECT_EQ(outcome.other, 0);
    EXPECT_EQ(outcome.refused.size(), static_cast<std::size_t>(kFaultRecords));
    expect_only_the_device_and_link(dir, path);
}

// A handle on a full device does not stand in the way of another one.
TEST(FullDisk, HandleOnAFullDeviceReturnsZeroAndANewHandleElsewhereWrites)
{
    TempDir dir;
    const std::string full_path = dir.file("full.log");
    const std::string refused_device = make_full_device_link(dir, full_path);
    if (!refused_device.empty()) {
        GTEST_SKIP() << "cannot make a device here: " << refused_device;
    }
    file_log_handle *full = file_log_init(full_path.c_str(), kKeepAll, kNoWrap);
    ASSERT_NE(full, nullptr);
    Outcome refused;
    write_batch(full, 0, kAfterRecords, refused);
    EXPECT_EQ(refused.refused.size(), static_cast<std::size_t>(kAfterRecords));
    const int closed = file_log_close(full);
    EXPECT_TRUE(closed == WRAPLOG_CLOSE_OK || closed == WRAPLOG_CLOSE_STREAM_FAILED) << closed;

    const std::string path = dir.file("room.log");
    file_log_handle *log = file_log_init(path.c_str(), kKeepAll, kNoWrap);
    ASSERT_NE(log, nullptr);
    Outcome outcome;
    write_batch(log, 0, kAfterRecords, outcome);
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    EXPECT_TRUE(outcome.refused.empty());
    expect_files_agree(path, outcome, 0);
}

}  // namespace

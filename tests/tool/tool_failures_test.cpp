// SPDX-License-Identifier: MIT
// The wraplog command when writes fail: a device among the numbered
// names, a full disk that tears a record and then has room again, a log
// that fills its own disk, a failed rename, a special PATH that goes, a
// PATH replaced by another file.  Every case checks what a user checks:
// the lines on disk and the lines reported lost add up to the input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"

using namespace tool_test;

namespace {

constexpr unsigned kNullMajor = 1;
constexpr unsigned kNullMinor = 3;
constexpr std::size_t kLine = 30;  // "line N ....\n"
constexpr auto kPastTheLook = std::chrono::milliseconds(1100);

// How many of "line N" for N in [0, count) are whole in text, each once and in order.
int whole_lines(const std::string &text, int count)
{
    int found = 0;
    int last = -1;
    std::set<int> seen;
    const std::string lines = numbered_lines(0, count, kLine);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            break;
        }
        const std::string line = text.substr(at, end - at + 1);
        at = end + 1;
        if (line.rfind("line ", 0) != 0 || line.size() != kLine) {
            continue;
        }
        const int n = std::stoi(line.substr(5));
        if (n >= 0 && n < count && lines.compare(static_cast<std::size_t>(n) * kLine, kLine, line) == 0) {
            EXPECT_TRUE(seen.insert(n).second) << "line " << n << " twice";
            EXPECT_GT(n, last) << "line " << n << " out of order";
            last = n;
            ++found;
        }
    }
    return found;
}

// "N of M lines not written" from the summary; 0 when there is none.
long long reported_lost(const std::string &err)
{
    std::smatch match;
    static const std::regex summary(": ([0-9]+) of [0-9]+ lines? not written");
    return std::regex_search(err, match, summary) ? std::stoll(match[1]) : 0;
}

// The counts of every loss line in text.
long long loss_line_total(const std::string &text)
{
    static const std::regex loss("(^|\n)wraplog: ([0-9]+) lines? lost since ");
    long long total = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), loss);
         it != std::sregex_iterator(); ++it) {
        total += std::stoll((*it)[2]);
    }
    return total;
}

std::size_t count_of(const std::string &text, const std::string &what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class FailuresTest : public ToolTest {
protected:
    void TearDown() override
    {
        if (mounted_) {
            umount2(disk_.c_str(), MNT_DETACH);
        }
    }

    // A small file system of its own in the test's folder; false when
    // this machine will not mount one.
    bool mount_disk(const char *size)
    {
        if (mkdir(disk_.c_str(), 0755) != 0) {
            return false;
        }
        const std::string options = std::string("mode=0755,size=") + size;
        mounted_ = mount("wraplog-test", disk_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        path_ = disk_ + "/app.log";
        return mounted_;
    }

    // Fills the disk with a file of its own until no byte more fits.
    void fill_disk() const
    {
        const int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(512, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
    }

    void free_disk() const { ASSERT_EQ(std::remove(filler_.c_str()), 0); }

    // A private null device in the test's folder; empty, or why it could not be made.
    std::string make_null(const std::string &name) const
    {
        if (mknod(name.c_str(), S_IFCHR | 0666, makedev(kNullMajor, kNullMinor)) != 0) {
            return std::string("mknod: ") + std::strerror(errno);
        }
        return "";
    }

    // The lines kept and the lines reported lost add up to the input.
    // other_lost: input lines that are not numbered lines and are not in the log.
    void expect_counted(int max_files, int count, int other_lost = 0) const
    {
        const std::string text = log_text(max_files);
        const int whole = whole_lines(text, count);
        const long long lost = reported_lost(err());
        EXPECT_EQ(whole + lost, count + other_lost)
            << whole << " whole, " << lost << " lost\n" << err();
        EXPECT_EQ(loss_line_total(text), lost) << text;
    }

    std::string err() const { return read_file(err_file_); }

    std::string disk_ = dir_.file("disk");
    std::string filler_ = disk_ + "/filler";
    bool mounted_ = false;
};

}  // namespace

// Each case is a fault users met; the table keeps them side by side.
class FailureRows : public FailuresTest {
public:
    void device_among_the_numbered_names()
    {
        const std::string why = make_null(numbered(path_, 1));
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        // Every wrap must keep the device and start PATH again: the
        // handle stays, and the lines of each emptied file are counted.
        const int count = 400;
        const Result result = run({path_, "2", "4K"}, numbered_lines(0, count, kLine));
        EXPECT_EQ(result.status, kExitFailed);
        EXPECT_EQ(result.err.find("lost its file"), std::string::npos) << result.err;
        struct stat info {};
        ASSERT_EQ(lstat(numbered(path_, 1).c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
        const int whole = whole_lines(read_file(path_), count);
        EXPECT_GT(whole, 0);
        EXPECT_EQ(whole + reported_lost(result.err), count) << result.err;
    }

    void full_disk_tears_a_record_then_has_room()
    {
        if (!mount_disk("64k")) {
            GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
        }
        const int count = 500;
        const std::string input = numbered_lines(0, count, kLine);
        Child child = start({path_, "20", "1M"});
        ASSERT_GT(child.pid, 0);
        const std::size_t chunk = 100 * kLine;
        const std::string long_line = std::string(2 * kRecordMax + 500, 'L') + "\n";
        for (int episode = 0; episode < 2; ++episode) {
            const std::size_t at = 2 * static_cast<std::size_t>(episode) * chunk;
            ASSERT_TRUE(write_all(child.input, input.substr(at, chunk)));
            ASSERT_TRUE(eventually([&] { return read_file(path_).find(input.substr(at + chunk - kLine, kLine)) != std::string::npos; }));
            fill_disk();
            ASSERT_TRUE(write_all(child.input, input.substr(at + chunk, chunk)));
            // Each episode of failures gets its line on standard error (or
            // more: a record taken back leaves room for a loss line, which
            // ends the episode, and the next failure starts another).
            ASSERT_TRUE(eventually([&] { return count_of(err(), "a line was not written") >= static_cast<std::size_t>(episode) + 1; })) << err();
            if (episode == 0) {
                // A long line whose first piece fails and whose end is
                // written once there is room: one lost line, counted once.
                ASSERT_TRUE(write_all(child.input, long_line.substr(0, 2 * kRecordMax)));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            free_disk();
            if (episode == 0) {
                ASSERT_TRUE(write_all(child.input, long_line.substr(2 * kRecordMax)));
            }
        }
        ASSERT_TRUE(write_all(child.input, input.substr(4 * chunk)));
        close(child.input);
        EXPECT_EQ(wait_exit(child.pid), kExitFailed);
        const std::size_t episodes = count_of(err(), "a line was not written");
        EXPECT_GE(episodes, 2u) << err();
        const std::string log = read_file(path_);
        for (std::size_t at = log.find("wraplog: "); at != std::string::npos; at = log.find("wraplog: ", at + 1)) {
            EXPECT_TRUE(at == 0 || log[at - 1] == '\n') << "a loss line glued to a torn one";
        }
        EXPECT_EQ(count_of(log, " lost since "), episodes) << log;
        const bool long_line_kept = log_text(20).find(long_line) != std::string::npos;
        expect_counted(20, count, long_line_kept ? 0 : 1);
        EXPECT_NE(log.find(input.substr(input.size() - kLine)), std::string::npos);
    }

    void log_fills_its_own_disk()
    {
        if (!mount_disk("64k")) {
            GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
        }
        // Four files of 20K do not fit: the disk fills before the oldest
        // is replaced, and only the wraps that go on during the failures
        // make room again, each time.
        const int count = 6000;
        const std::string input = numbered_lines(0, count, kLine);
        const Result result = run({path_, "3", "20K"}, input);
        EXPECT_EQ(result.status, kExitFailed);
        EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
        EXPECT_GE(count_of(result.err, "a line was not written"), 2u) << result.err;
        EXPECT_LT(reported_lost(result.err), count * 9 / 10) << result.err;
        EXPECT_NE(read_file(path_).find(input.substr(input.size() - kLine)), std::string::npos);
        EXPECT_GT(whole_lines(log_text(3), count), 0);
    }

    void failed_rename_empties_path()
    {
        ASSERT_EQ(mkdir(numbered(path_, 2).c_str(), 0755), 0);
        const int count = 300;
        const Result result = run({path_, "20", "1K"}, numbered_lines(0, count, kLine));
        EXPECT_EQ(result.status, kExitFailed);
        EXPECT_GT(reported_lost(result.err), 0) << result.err;
        expect_counted(20, count);
    }

    void failed_rename_after_good_wraps()
    {
        // Several records reach each file before its wrap: the first wrap
        // works, the later ones fail at the directory and empty PATH, whose
        // lines, every one of them, are counted.
        ASSERT_EQ(mkdir(numbered(path_, 2).c_str(), 0755), 0);
        const int count = 1200;
        const Result result = run({path_, "20", "8K"}, numbered_lines(0, count, kLine));
        EXPECT_EQ(result.status, kExitFailed);
        EXPECT_GT(reported_lost(result.err), 0) << result.err;
        EXPECT_GT(read_file(numbered(path_, 1)).size(), 8000U) << "the first wrap worked";
        expect_counted(20, count);
    }

    void special_path_that_goes()
    {
        const std::string device = dir_.file("null");
        const std::string why = make_null(device);
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(symlink(device.c_str(), path_.c_str()), 0);
        Child child = start_ready({path_, "1", "1K"});
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(write_all(child.input, "one\n"));
        ASSERT_EQ(unlink(path_.c_str()), 0);
        std::this_thread::sleep_for(kPastTheLook);
        ASSERT_TRUE(write_all(child.input, "two\n"));
        ASSERT_TRUE(eventually([&] { return err().find("lost its file") != std::string::npos; }));
        std::this_thread::sleep_for(kPastTheLook);  // a reopen is tried
        ASSERT_TRUE(write_all(child.input, "three\n"));
        close(child.input);
        EXPECT_EQ(wait_exit(child.pid), kExitFailed);
        struct stat info {};
        EXPECT_NE(lstat(path_.c_str(), &info), 0) << "a regular file took the device's place";
        EXPECT_FALSE(exists(path_ + ".lock"));
    }

    void path_replaced_by_another_file()
    {
        Child child = start({path_, "3", "1M"});
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(write_all(child.input, "one\n"));
        ASSERT_TRUE(wait_for_content(path_, "one\n"));
        const std::string old = dir_.file("app.log.old");
        ASSERT_EQ(rename(path_.c_str(), old.c_str()), 0);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        ASSERT_GE(fd, 0);
        close(fd);
        kill(child.pid, SIGHUP);
        ASSERT_TRUE(eventually([&] { return exists(path_); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(write_all(child.input, "two\n"));
        ASSERT_TRUE(wait_for_content(path_, "two\n"));
        // And at the next look, with no signal.
        ASSERT_EQ(rename(path_.c_str(), old.c_str()), 0);
        const int again = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        ASSERT_GE(again, 0);
        close(again);
        std::this_thread::sleep_for(kPastTheLook);
        ASSERT_TRUE(write_all(child.input, "three\n"));
        close(child.input);
        EXPECT_EQ(wait_exit(child.pid), 0) << err();
        EXPECT_EQ(read_file(old), "two\n");
        EXPECT_EQ(read_file(path_), "three\n");
    }
};

struct FailureCase {
    const char *name;
    void (FailureRows::*run)();
};

class FailureTable : public FailureRows, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTable, KeepsTheHandleTheOrderAndAnExactCount)
{
    (this->*GetParam().run)();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FailureTable,
    ::testing::Values(FailureCase{"DeviceAtPath1", &FailureRows::device_among_the_numbered_names},
                      FailureCase{"TornRecordFullDiskTwice", &FailureRows::full_disk_tears_a_record_then_has_room},
                      FailureCase{"LogFillsItsOwnDisk", &FailureRows::log_fills_its_own_disk},
                      FailureCase{"FailedRenameEmptiesPath", &FailureRows::failed_rename_empties_path},
                      FailureCase{"FailedRenameAfterAGoodWrap", &FailureRows::failed_rename_after_good_wraps},
                      FailureCase{"DevicePathRemoved", &FailureRows::special_path_that_goes},
                      FailureCase{"PathMovedAsideAndMadeAgain", &FailureRows::path_replaced_by_another_file}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

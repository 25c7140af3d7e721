// SPDX-License-Identifier: MIT
// The command on a full disk: a small tmpfs mounted in the test's own
// folder, filled by another file or by the log's own files, with and
// without --block and --min-files.  Each case reads every line back:
// whole, in order, the newest kept where they should be, and the loss
// line on a line of its own.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"

using namespace tool_test;

namespace {

constexpr int kLines = 100000;
constexpr const char *kDiskSize = "size=1m";
const std::regex kDataLine("line ([0-9]{7}) of the stream");
const std::regex kLossLine(
    "wraplog: [0-9]+ lines? lost since [0-9T:.Z-]+: No space left on device");
// The head of a data line, cut anywhere.
const std::regex kTornLine("l(i(n(e( [0-9]{0,7}( (o(f( (t(h(e( (s(t(r(e(am?)?)?)?)?)?)?)?)?)?)?)?)?)?)?)?)?)?");
const std::regex kNotice("Time taken in wrapping trace files [0-9]+ micro secs");
const std::regex kRemoval("wraplog: .*: the disk was full: removed .*full\\.log\\.[0-9]+"
                          "( down to .*full\\.log\\.[0-9]+)?, the oldest numbered files?, "
                          "to make room for new lines");

std::string data_line(int n)
{
    char line[64];
    std::snprintf(line, sizeof line, "line %07d of the stream\n", n);
    return line;
}

std::string data_lines(int first, int count)
{
    std::string text;
    for (int n = first; n < first + count; ++n) {
        text += data_line(n);
    }
    return text;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end = text.find('\n', at); end != std::string::npos;
         end = text.find('\n', at)) {
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (at < text.size()) {
        lines.push_back(text.substr(at));  // a last line without its line end
    }
    return lines;
}

// What the log's files hold, read oldest first.
struct Reading {
    std::vector<int> numbers;   // the data lines, in file order
    int loss_lines = 0;
    std::vector<std::string> bad;  // lines that are none of the three kinds
    bool last_ends_line = true;
};

class FullDiskTest : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        disk_ = dir_.file("disk");
        ASSERT_EQ(mkdir(disk_.c_str(), 0700), 0);
        if (mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kDiskSize) != 0) {
            GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
        }
        mounted_ = true;
        ASSERT_EQ(chmod(disk_.c_str(), 0700), 0);
        path_ = disk_ + "/full.log";
    }

    void TearDown() override
    {
        if (mounted_) {
            umount2(disk_.c_str(), MNT_DETACH);
        }
    }

    // A file that takes all the free space but about room bytes.
    void fill(const std::string &name, off_t room)
    {
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(64 * 1024, 'f');
        off_t size = 0;
        for (ssize_t n; (n = write(fd, block.data(), block.size())) > 0;) {
            size += n;
        }
        ASSERT_GT(size, room);
        ASSERT_EQ(ftruncate(fd, size - room), 0);
        close(fd);
    }

    // Every line of PATH.max_files .. PATH.1, PATH.
    Reading read_log(int max_files) const
    {
        Reading reading;
        std::string text;
        for (int k = max_files; k >= 0; --k) {
            const std::string file = read_file(k == 0 ? path_ : numbered(path_, k));
            if (!file.empty() && file.back() != '\n') {
                reading.last_ends_line = false;
            }
            const std::vector<std::string> lines = split_lines(file);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                std::smatch match;
                if (std::regex_match(lines[i], match, kDataLine)) {
                    reading.numbers.push_back(std::stoi(match[1].str()));
                } else if (std::regex_match(lines[i], kLossLine)) {
                    ++reading.loss_lines;
                } else if (!(i == 0 && std::regex_match(lines[i], kNotice))) {
                    reading.bad.push_back(lines[i]);
                }
            }
        }
        return reading;
    }

    std::string disk_;
    bool mounted_ = false;
};

// The numbers go up by one each, from the first to the last.
::testing::AssertionResult in_order_without_gaps(const std::vector<int> &numbers)
{
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        if (numbers[i] != numbers[i - 1] + 1) {
            return ::testing::AssertionFailure()
                   << "line " << numbers[i - 1] << " is followed by line " << numbers[i];
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult in_order(const std::vector<int> &numbers)
{
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        if (numbers[i] <= numbers[i - 1]) {
            return ::testing::AssertionFailure()
                   << "line " << numbers[i - 1] << " is followed by line " << numbers[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Counts the lines of err that match re.
int count_matching(const std::string &err, const std::regex &re)
{
    int count = 0;
    for (const std::string &line : split_lines(err)) {
        count += std::regex_match(line, re) ? 1 : 0;
    }
    return count;
}

struct FullDiskCase {
    const char *what;
    std::vector<std::string> options;
    bool newest_kept;   // the last input line is the log's last, none lost on the way
    int status;
    bool removes;       // a removal line on standard error
};

// The log's own files fill the disk: 100,000 lines of 25 bytes into ten
// files of 256 KiB on a disk of 1 MiB.
TEST_F(FullDiskTest, OwnFilesFillingTheDiskKeepTheNewestLinesWhereAsked)
{
    const std::vector<FullDiskCase> cases = {
        {"--block, files kept by default", {"--block"}, true, 0, true},
        {"--block --min-files 2", {"--block", "--min-files", "2"}, true, 0, true},
        {"--min-files 1", {"--min-files", "1"}, true, 0, true},
        {"--min-files=0", {"--min-files=0"}, true, 0, true},
        {"no option: the oldest stay, new lines are lost", {}, false, kExitFailed, false},
    };
    const std::string input = data_lines(1, kLines);
    for (const FullDiskCase &c : cases) {
        SCOPED_TRACE(c.what);
        for (int k = 0; k <= 10; ++k) {
            std::remove((k == 0 ? path_ : numbered(path_, k)).c_str());
        }
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {path_, "10", "256k"});
        const Result result = run(args, input);
        ASSERT_EQ(result.status, c.status) << result.err;
        const Reading reading = read_log(10);
        ASSERT_FALSE(reading.numbers.empty());
        EXPECT_EQ(count_matching(result.err, kRemoval) > 0, c.removes) << result.err;
        if (c.newest_kept) {
            EXPECT_TRUE(reading.bad.empty()) << reading.bad.size()
                                             << " broken lines, the first: '"
                                             << reading.bad.front() << "'";
            EXPECT_TRUE(reading.last_ends_line);
            EXPECT_GE(reading.loss_lines, 1);
            EXPECT_TRUE(in_order_without_gaps(reading.numbers));
            EXPECT_EQ(reading.numbers.back(), kLines);
            EXPECT_GT(reading.numbers.size(), 20000u);  // about 1 MiB of the newest lines
        } else {
            // The disk stays full: no loss line fits, and the record the
            // disk filled in stays torn at the end of the newest file.
            ASSERT_LE(reading.bad.size(), 1u);
            if (!reading.bad.empty()) {
                EXPECT_TRUE(std::regex_match(reading.bad[0], kTornLine)) << reading.bad[0];
            }
            EXPECT_TRUE(in_order(reading.numbers));
            EXPECT_LT(reading.numbers.back(), kLines);  // the newest lines are the ones lost
            EXPECT_NE(result.err.find("lines not written"), std::string::npos) << result.err;
        }
        EXPECT_FALSE(exists(numbered(path_, 11)));
    }
}

// Another file fills the disk, and is removed a little later: --block
// waits, loses nothing, and never puts the loss line inside a line.
TEST_F(FullDiskTest, BlockWaitsForSpaceFreedByOthersAndSplitsNoLine)
{
    for (const off_t room : {off_t(0), off_t(5000), off_t(40000)}) {
        SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
        std::remove(path_.c_str());
        const std::string filler = disk_ + "/filler";
        fill(filler, room);
        Child child = start({"--block", path_, "10", "256k"});
        ASSERT_GT(child.pid, 0);
        const std::string input = data_lines(1, 3000);
        std::thread writer([&] {
            // Small writes, so the disk fills inside a record.
            for (std::size_t at = 0; at < input.size(); at += 700) {
                write_all(child.input, input.substr(at, 700));
            }
            close(child.input);
        });
        ASSERT_TRUE(wait_for_text(err_file_, "No space left on device"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_FALSE(exists(numbered(path_, 1)));  // nothing of the log's own to remove
        ASSERT_EQ(std::remove(filler.c_str()), 0);
        writer.join();
        const int status = wait_exit(child.pid);
        const std::string err = read_file(err_file_);
        EXPECT_EQ(status, 0) << err;
        const Reading reading = read_log(0);
        EXPECT_TRUE(reading.bad.empty()) << "'" << reading.bad.front() << "'\n" << err;
        EXPECT_EQ(reading.loss_lines, 1);
        EXPECT_EQ(reading.numbers.size(), 3000u);
        EXPECT_TRUE(in_order_without_gaps(reading.numbers));
        EXPECT_EQ(count_matching(err, kRemoval), 0) << err;
        const std::string log = read_file(path_);
        EXPECT_NE(log.find("\nwraplog: 0 lines lost since "), std::string::npos);
    }
}

// Every line fails on a full disk, and the space comes back only after
// the last line was read: the gap is still open at the end, and its loss
// line goes into the log before the command closes it.
TEST_F(FullDiskTest, GapStillOpenAtTheEndGetsItsLossLine)
{
    const std::string filler = disk_ + "/filler";
    fill(filler, 0);
    Child child = start({path_, "10", "256k"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, data_lines(1, 3)));
    ASSERT_TRUE(wait_for_text(err_file_, "a line was not written: No space left on device"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(std::remove(filler.c_str()), 0);
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), kExitFailed) << read_file(err_file_);
    const std::vector<std::string> lines = split_lines(read_file(path_));
    ASSERT_EQ(lines.size(), 1u) << read_file(path_);
    EXPECT_TRUE(std::regex_match(lines[0], kLossLine)) << lines[0];
    EXPECT_EQ(lines[0].rfind("wraplog: 3 lines lost since ", 0), 0u) << lines[0];
    EXPECT_NE(read_file(err_file_).find("3 of 3 lines not written"), std::string::npos);
}

}  // namespace

// SPDX-License-Identifier: MIT
// The wraplog command under runit, s6 and daemontools while the log's
// folder is full for a few seconds and then has space again, without
// --block.  The folder is a small tmpfs mounted in the test's own folder
// and filled by a file of the test's.  Every line is looked for: the ones
// written before the disk filled all stay, the numbered files have no
// holes and none that holds nothing, and the loss lines count exactly the
// lines that are missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tool_supervisors.h"

using namespace tool_test;

namespace {

// About 4 s of lines at the producer's best pace, 1.6 MB, into files that
// hold 2.5 MiB: nothing written needs to leave the log for lack of room.
constexpr TreeShape kShape{40000, 80, "32K", 200};
constexpr char kDiskSize[] = "size=4m";
// The disk fills once this many lines are in the log: several numbered
// files by then, and more than 3 s of lines still to come.
constexpr int kLinesBefore = 4000;
constexpr auto kFullFor = std::chrono::seconds(3);
constexpr std::size_t kFillBlock = 64 * 1024;

class FullDiskTree : public SupervisorTree {
protected:
    FullDiskTree() : SupervisorTree(kShape) {}

    void SetUp() override
    {
        SupervisorTree::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (mount("tmpfs", logs_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kDiskSize) != 0) {
            GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
        }
        mounted_ = true;
    }

    void TearDown() override
    {
        SupervisorTree::TearDown();
        if (mounted_) {
            umount2(logs_.c_str(), MNT_DETACH);
        }
    }

    // A file of the test's that takes all the space left on the disk.
    void fill()
    {
        const int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(kFillBlock, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }

    // The numbered files, from PATH.1 up to the first name missing.
    std::vector<std::string> numbered_run() const
    {
        std::vector<std::string> run;
        for (int k = 1; k <= shape_.files + 1 && exists(file_name(k)); ++k) {
            run.push_back(read_file(file_name(k)));
        }
        return run;
    }

    // PATH (k 0) or PATH.k.
    std::string file_name(int k) const
    {
        return k == 0 ? logs_ + "/current" : numbered(logs_ + "/current", k);
    }

    // The log's files, oldest first, each ended as a line: a file may end
    // inside a line (the disk filled in it), and the next starts anew.
    std::string log_text() const
    {
        std::string text;
        for (int k = shape_.files; k >= 0; --k) {
            const std::string file = read_file(file_name(k));
            text += file.empty() || file.back() == '\n' ? file : file + "\n";
        }
        return text;
    }

    std::string filler_ = logs_ + "/filler";
    bool mounted_ = false;
};

// Each torn line, a data line cut short, is followed by a loss line, or
// ends its file.
::testing::AssertionResult torn_only_before_loss_lines(const std::string &text)
{
    const std::string loss = "wraplog: ";
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        const bool whole = line.rfind("line ", 0) == 0 && line.size() == kLineLength - 1;
        const bool ours = line.rfind(loss, 0) == 0 || line.rfind("Time taken in wrapping", 0) == 0;
        if (whole || ours || end + 1 == text.size()) {
            continue;
        }
        if (text.compare(end + 1, loss.size(), loss) != 0) {
            return ::testing::AssertionFailure() << "'" << line << "' is followed by '"
                                                 << text.substr(end + 1, 60) << "'";
        }
    }
    return ::testing::AssertionSuccess();
}

// The disk full for 3 s while the command writes: the lines of that time
// are lost and counted, and nothing written before it is lost with them.
TEST_P(FullDiskTree, OlderFilesStayAndTheLossIsCounted)
{
    start();
    if (HasFatalFailure()) {
        return;
    }
    const std::string line_before = "line " + std::to_string(kLinesBefore) + " ";
    ASSERT_TRUE(eventually([&] { return log_files().find(line_before) != std::string::npos; }))
        << err();
    const std::map<int, int> before = tally(log_files());
    fill();
    std::this_thread::sleep_for(kFullFor);
    ASSERT_EQ(unlink(filler_.c_str()), 0);
    const std::string last_line = "line " + std::to_string(shape_.lines - 1) + " ";
    const bool complete =
        eventually([&] { return log_files().find(last_line) != std::string::npos; });
    stop();
    ASSERT_TRUE(complete) << "the last line never arrived; the logger said:\n" << err();

    const std::string text = log_text();
    const Findings found = check_lines(text, shape_.lines);
    EXPECT_EQ(found.duplicated, 0);
    EXPECT_EQ(found.out_of_order, 0);
    for (int k = shape_.files; k >= 0; --k) {
        EXPECT_TRUE(torn_only_before_loss_lines(read_file(file_name(k)))) << "in file " << k;
    }
    const std::map<int, int> kept = tally(text);
    int gone_from_before = 0;
    for (const auto &line : before) {
        gone_from_before += kept.count(line.first) == 0 ? 1 : 0;
    }
    EXPECT_EQ(gone_from_before, 0) << "of " << before.size() << " lines already in the log";
    EXPECT_GT(found.missing, 0) << "the disk was never full";
    EXPECT_EQ(found.missing, loss_total(text)) << err();
    EXPECT_NE(err().find("No space left on device"), std::string::npos) << err();

    const std::vector<std::string> run = numbered_run();
    EXPECT_EQ(static_cast<int>(run.size()), numbered_files()) << "a hole in the numbers";
    EXPECT_LE(numbered_files(), shape_.files);
    int without_lines = 0;
    for (const std::string &file : run) {
        const bool has_line =
            file.rfind("line ", 0) == 0 || file.find("\nline ") != std::string::npos;
        without_lines += has_line ? 0 : 1;
    }
    EXPECT_EQ(without_lines, 0) << "of " << run.size() << " numbered files hold no line";
    RecordProperty("missing", found.missing);
    RecordProperty("reported", static_cast<int>(loss_total(text)));
    RecordProperty("numbered_files", static_cast<int>(run.size()));
}

INSTANTIATE_TEST_SUITE_P(Supervisors, FullDiskTree,
                         ::testing::Values(TreeCase{&kRunit, Event::none, "Runit"},
                                           TreeCase{&kS6, Event::none, "S6"},
                                           TreeCase{&kDaemontools, Event::none, "Daemontools"}),
                         [](const ::testing::TestParamInfo<TreeCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace

// SPDX-License-Identifier: MIT
// The wraplog command across its own restarts, reopens and "rotate now":
// one history in order, at most MAX_FILES numbered files; signals that
// act at a line end; readiness, --block and the options that take values.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"

using namespace tool_test;

namespace {

// Drives the real command through a pipe, then compares the text left in PATH and its numbered
// files with what was fed in. The tests share path_: the fixture's helpers start a process on it,
// and log_text joins the files from oldest to newest with the wrap notices cut out. Because each
// input line names its run or number, a gap, a repeat or a swapped order breaks a plain string
// comparison. Tests that signal the process or remove its files first poll for text already
// written, since the command works at its own pace.
constexpr std::size_t kNoticeLongest = 57;

// "r3 line 7 ....\n": lines of one run, told apart from every other run's.
std::string run_lines(int run, int count, std::size_t length)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        std::string line = "r" + std::to_string(run) + " line " + std::to_string(i) + " ";
        // The resize pads or cuts to length - 1, so with the newline each line takes exactly
        // length bytes and sizes can be worked out as count * length.
        line.resize(length - 1, '.');
        text += line + "\n";
    }
    return text;
}

// The text without the command's own loss lines.
std::string without_loss_lines(const std::string &text)
{
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        // A last line without a newline runs to the end of the text, so an unfinished line is kept
        // and the loop still ends.
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, 9, "wraplog: ") != 0) {
            kept += text.substr(at, next - at);
        }
        at = next;
    }
    return kept;
}

bool ends_with(const std::string &text, const std::string &tail)
{
    // The length test comes first because the unsigned subtraction would wrap round for a tail
    // longer than the text. An empty tail matches any text.
    return tail.size() <= text.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class RestartTest : public ToolTest {
protected:
    // Every numbered file within the bound, and none past MAX_FILES.
    void expect_bounded(int max_files, std::size_t max_size) const
    {
        // A MAX_FILES of 0 is held to the same bound as 1: one numbered file, and no second.
        const int kept = max_files < 1 ? 1 : max_files;
        for (int k = 1; k <= kept; ++k) {
            // A file may pass max_size by one record and one notice, so for 2K the limit is 2048 +
            // 1024 + 57 = 3129 bytes.
            EXPECT_LE(read_file(numbered(path_, k)).size(), max_size + kRecordMax + kNoticeLongest)
                << "file ." << k;
        }
        EXPECT_LE(read_file(path_).size(), max_size + kRecordMax + kNoticeLongest);
        EXPECT_FALSE(exists(numbered(path_, kept + 1)));
    }

    std::string err() const { return read_file(err_file_); }
};

// ---- Restarts -------------------------------------------------------------------

struct RestartCase {
    // Both limits are text because they go to the command as typed, suffix included. The bytes
    // field repeats max_size as a number for the checks and must be changed together with it.
    const char *max_files;
    const char *max_size;
    std::size_t bytes;  // MAX_SIZE in bytes
    int runs;
    int lines;  // per run
};

TEST_F(RestartTest, RestartsKeepOneUnbrokenHistoryWithinTheBound)
{
    const std::vector<RestartCase> cases = {
        {"4", "8K", 8192, 20, 300},   // far more than is kept
        {"30", "4K", 4096, 6, 100},   // everything is kept
        {"1", "2K", 2048, 5, 60},     // one numbered file, replaced
        {"0", "2K", 2048, 5, 60},
        {"3", "100", 100, 8, 7},      // a wrap after every few lines
    };
    for (const RestartCase &c : cases) {
        SCOPED_TRACE(std::string(c.max_files) + " " + c.max_size);
        // Each row gets a folder of its own, as files left by the row before would count as
        // history. Both run and log_text follow path_, so pointing it here is enough.
        TempDir dir;
        path_ = dir.file("app.log");
        std::string all;
        for (int run_number = 0; run_number < c.runs; ++run_number) {
            const std::string input = run_lines(run_number, c.lines, 40);
            all += input;
            const Result result = run({path_, c.max_files, c.max_size}, input);
            ASSERT_EQ(result.status, 0) << result.err;
        }
        expect_bounded(std::stoi(c.max_files), c.bytes);
        const std::string kept = log_text(std::stoi(c.max_files));
        // An empty text would pass the ends_with check below, so it is ruled out first.
        ASSERT_FALSE(kept.empty());
        EXPECT_TRUE(ends_with(all, kept)) << "the kept text is not the input's unbroken end";
        const std::size_t kept_files = std::stoul(c.max_files) < 1 ? 1 : std::stoul(c.max_files);
        // Equality is asked only where everything must fit. For 30 files of 4K, 31 * 4096 = 126976
        // is at least 24000 + 1024, so nothing may be missing. For 4 files of 8K, 5 * 8192 = 40960
        // is far below 241024, and only the unbroken end is checked.
        if ((kept_files + 1) * c.bytes >= all.size() + kRecordMax) {
            EXPECT_EQ(kept, all);
        }
    }
}

TEST_F(RestartTest, KilledRunsKeepTheHistoryToo)
{
    std::string all;
    for (int run_number = 0; run_number < 6; ++run_number) {
        const std::string input = run_lines(run_number, 80, 50);
        all += input;
        Child child = start({path_, "5", "3K"});
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(write_all(child.input, input));
        // The kill must wait until the run's last 50-byte line is in the log, since bytes still
        // unread in the pipe would die with the process. The run number in that line keeps the
        // previous run's end from matching.
        ASSERT_TRUE(eventually([&] { return ends_with(log_text(5), input.substr(input.size() - 50)); }));
        kill(child.pid, SIGKILL);
        EXPECT_EQ(wait_exit(child.pid), 128 + SIGKILL);
        // The input is closed only after the kill; closed earlier, it would let the command end by
        // itself at end of input.
        close(child.input);
    }
    expect_bounded(5, 3072);
    EXPECT_TRUE(ends_with(all, log_text(5)));
}

TEST_F(RestartTest, ReopenAfterALostFileMovesTheNumberedFilesUp)
{
    constexpr int kFiles = 8;
    Child child = start({path_, std::to_string(kFiles), "2K"});
    ASSERT_GT(child.pid, 0);
    const std::string before = run_lines(0, 120, 40);  // two wraps and a part
    ASSERT_TRUE(write_all(child.input, before));
    ASSERT_TRUE(eventually([&] { return ends_with(log_text(kFiles), before); }));
    // log_text ends with PATH's own text, so cutting that many bytes off the end leaves just what
    // the numbered files hold.
    const std::string numbered_before = log_text(kFiles).substr(0, log_text(kFiles).size() -
                                                                       without_notice(read_file(path_)).size());
    ASSERT_FALSE(numbered_before.empty());
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the next look
    const std::string after = run_lines(1, 150, 40);
    ASSERT_TRUE(write_all(child.input, after));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
    expect_bounded(kFiles, 2048);
    // PATH's text went with the removed file, so the numbered files' text must be followed
    // directly by the new lines. Together the inputs are 4800 + 6000 = 10800 bytes, well under
    // nine files of 2048, so none is dropped for age.
    EXPECT_EQ(without_loss_lines(log_text(kFiles)), numbered_before + after);
}

TEST_F(RestartTest, FullPathThatCannotMoveUpIsReportedAndStartedAgain)
{
    // A device at PATH.1 (never moved or replaced) keeps a full PATH of an
    // earlier run from moving up.  The library then starts PATH again
    // empty, as at every wrap of such a log: PATH stays bounded, and the
    // lines it takes with it are reported.
    if (mknod(numbered(path_, 1).c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "mknod: " << std::strerror(errno);
    }
    // These 100 lines of 30 bytes make 3000 bytes: no wrap under 1G, but already over the 2K limit
    // of the next run.
    ASSERT_EQ(run({path_, "3", "1G"}, numbered_lines(0, 100, 30)).status, 0);
    const Result result = run({path_, "3", "2K"}, numbered_lines(100, 20, 30));
    EXPECT_EQ(result.status, kExitFailed) << result.err;
    EXPECT_NE(result.err.find("cannot start a fresh log"), std::string::npos) << result.err;
    const std::size_t summary = result.err.find(" of 20 lines not written");
    ASSERT_NE(summary, std::string::npos) << result.err;
    // Searching back from just before " of 20 lines" finds the space in front of the count, so "12
    // of 20 lines" gives 12.
    const std::size_t number = result.err.rfind(' ', summary - 1) + 1;
    const int lost = std::stoi(result.err.substr(number, summary - number));
    const std::string left = read_file(path_);
    EXPECT_LE(left.size(), 2048 + kRecordMax + kNoticeLongest);
    EXPECT_EQ(left.find("line 99 "), std::string::npos) << left;
    int kept = 0;
    // Each line of the second run must be either whole in PATH or counted as lost, which is why
    // the two numbers have to add up to 20.
    for (int n = 100; n < 120; ++n) {
        kept += left.find(numbered_lines(n, 1, 30)) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(kept + lost, 20) << left << result.err;
    struct stat info {};
    ASSERT_EQ(lstat(numbered(path_, 1).c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// ---- Signals ----------------------------------------------------------------

TEST_F(RestartTest, AlarmStartsAFreshFileAtTheNextLineEnd)
{
    Child child = start({path_, "3", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "one\ntw"));
    ASSERT_TRUE(wait_for_content(path_, "one\n"));
    kill(child.pid, SIGALRM);  // in the middle of a line: waits for its end
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(exists(numbered(path_, 2)));
    ASSERT_TRUE(write_all(child.input, "o\n"));
    ASSERT_TRUE(eventually([&] { return exists(numbered(path_, 1)); }));
    kill(child.pid, SIGALRM);  // a file with no line in it yet stays
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(write_all(child.input, "three\n"));
    // The next alarm must find a line in the file, or it would be passed over like the one before.
    ASSERT_TRUE(eventually([&] { return without_notice(read_file(path_)) == "three\n"; }));
    kill(child.pid, SIGALRM);
    ASSERT_TRUE(eventually([&] { return exists(numbered(path_, 2)); }));
    ASSERT_TRUE(write_all(child.input, "four\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
    // Compared without cutting a notice: this file was PATH from the start, not begun by a wrap.
    EXPECT_EQ(read_file(numbered(path_, 2)), "one\ntwo\n");
    EXPECT_EQ(without_notice(read_file(numbered(path_, 1))), "three\n");
    EXPECT_EQ(without_notice(read_file(path_)), "four\n");
    // Three alarms were sent but only two files moved up, so the one for the file without a line
    // started nothing.
    EXPECT_FALSE(exists(numbered(path_, 3)));
    EXPECT_EQ(log_text(3), "one\ntwo\nthree\nfour\n");
}

TEST_F(RestartTest, StopInTheMiddleOfALineFinishesItAndLeavesTheRestInThePipe)
{
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        // The exact comparisons below need a new log for each signal.
        std::remove(path_.c_str());
        int input[2];
        // Close-on-exec keeps the command from inheriting the write end of its own input, which
        // would hide the end of input from it. The test keeps the read end open across both
        // instances, so unread bytes survive the first one.
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        Handover handover;
        handover.stdin_fd = input[0];
        Child first = spawn_tool({path_, "3", "1M"}, out_file_, err_file_, -1, "", handover);
        ASSERT_GT(first.pid, 0);
        ASSERT_TRUE(write_all(input[1], "one\ntw"));
        ASSERT_TRUE(wait_for_content(path_, "one\n"));
        kill(first.pid, signal_number);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(write_all(input[1], "o\nthree\n"));
        EXPECT_EQ(wait_exit(first.pid), 0) << err();
        EXPECT_EQ(read_file(path_), "one\ntwo\n");
        // The next instance reads on from the same pipe.
        Child next = spawn_tool({path_, "3", "1M"}, out_file_, err_file_, -1, "", handover);
        ASSERT_GT(next.pid, 0);
        close(input[1]);
        EXPECT_EQ(wait_exit(next.pid), 0) << err();
        close(input[0]);
        EXPECT_EQ(read_file(path_), "one\ntwo\nthree\n");
    }
}

// ---- Readiness, --block, values ----------------------------------------------

TEST_F(RestartTest, ReadinessLineComesOnceTheLogIsOpenAndLocked)
{
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    Handover handover;
    handover.extra_fd = ready[1];
    handover.extra_as = 3;
    Child child = spawn_tool({"-d", "3", path_, "3", "1M"}, out_file_, err_file_, -1, "",
                             handover);
    ASSERT_GT(child.pid, 0);
    // While the test holds a write end too, the last read below could not see end of file.
    close(ready[1]);
    char bytes[4] = {};
    // The buffer has room for four bytes, so a result of 1 also shows that nothing came along with
    // the newline.
    ASSERT_EQ(read(ready[0], bytes, sizeof bytes), 1);
    EXPECT_EQ(bytes[0], '\n');
    EXPECT_TRUE(exists(path_));
    EXPECT_TRUE(exists(path_ + ".lock"));
    EXPECT_EQ(read(ready[0], bytes, sizeof bytes), 0) << "the descriptor stays open";
    close(ready[0]);
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
}

TEST_F(RestartTest, BlockWaitsForTheLogInsteadOfDroppingLines)
{
    const std::string folder = dir_.file("logs");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    path_ = folder + "/app.log";
    Child child = start({"--block", path_, "3", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "before\n"));
    ASSERT_TRUE(wait_for_content(path_, "before\n"));
    // rmdir works only on an empty folder, and the log and its lock are what the command made
    // there.
    for (const std::string &name : {path_, path_ + ".lock"}) {
        ASSERT_EQ(std::remove(name.c_str()), 0);
    }
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the next look
    const std::string held = numbered_lines(1, 5, 20);
    ASSERT_TRUE(write_all(child.input, held));
    // The folder comes back only after the command has said it waits, so the lines were really
    // held and not just written late.
    ASSERT_TRUE(eventually([&] { return err().find("waits") != std::string::npos; })) << err();
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
    // The first line was in the removed file, so only the held lines are expected.
    EXPECT_EQ(without_loss_lines(read_file(path_)), held);
}

TEST_F(RestartTest, OptionsWithValuesAreCheckedAndSyncEveryKeepsTheText)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-d", path_, "1", "1K"},
          std::vector<std::string>{"-d", "x", path_, "1", "1K"},
          std::vector<std::string>{"--sync-every", "0", path_, "1", "1K"},
          std::vector<std::string>{"--sync-every", "1s", path_, "1", "1K"},
          std::vector<std::string>{path_, "1", "1K", "--sync-every"}}) {
        const Result result = run(args, "x\n");
        EXPECT_EQ(result.status, kExitUsage) << result.err;
        // A usage error must come before the log is created.
        EXPECT_FALSE(exists(path_));
    }
    // 300 lines of 30 bytes make 9000 bytes, more than two 4K files, so syncing is tried across
    // wraps.
    const std::string input = numbered_lines(1, 300, 30);
    const Result result = run({"--sync-every", "1", path_, "2", "4K"}, input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(log_text(2), input.substr(input.size() - log_text(2).size()));
}

}  // namespace

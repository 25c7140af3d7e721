// SPDX-License-Identifier: MIT
// The wraplog command keeping its log: one writer per PATH, signals,
// failed writes, and the recovery of a log that lost its file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"

using namespace tool_test;
using wraplog_test::FileSizeLimit;

namespace {

// The line the tool puts in the log after lines were lost:
// "wraplog: 5 lines lost since 2026-12-23T07:36:28.123456Z: REASON\n".
struct LossLine {
    long long count = -1;
    long long since = -1;  // microseconds since 1970
    std::string reason;
    std::size_t length = 0;  // bytes, line end included
};

LossLine parse_loss_line(const std::string &text)
{
    LossLine loss;
    const std::string head = "wraplog: ";
    const std::size_t end = text.find('\n');
    if (text.rfind(head, 0) != 0 || end == std::string::npos) {
        return loss;
    }
    std::size_t at = head.size();
    std::size_t digits = at;
    while (digits < end && std::isdigit(static_cast<unsigned char>(text[digits]))) {
        ++digits;
    }
    if (digits == at) {
        return loss;
    }
    const long long count = std::stoll(text.substr(at, digits - at));
    const std::string words = count == 1 ? " line lost since " : " lines lost since ";
    if (text.compare(digits, words.size(), words) != 0) {
        return loss;
    }
    at = digits + words.size();
    const long long since = time_micros(text.substr(at, kTimeLength));
    if (since < 0 || text.compare(at + kTimeLength, 2, ": ") != 0) {
        return loss;
    }
    loss.count = count;
    loss.since = since;
    loss.reason = text.substr(at + kTimeLength + 2, end - at - kTimeLength - 2);
    loss.length = end + 1;
    return loss;
}

// The tool looks at PATH at most once a second; waiting longer than that
// after its last write makes it look before the next one.
constexpr auto kPastTheLook = std::chrono::milliseconds(1100);

// The memory devices' numbers: char 1,3 is a null device, 1,7 a full one.
constexpr unsigned kMemoryMajor = 1;
constexpr unsigned kNullMinor = 3;
constexpr unsigned kFullMinor = 7;

class SuperviseTest : public ToolTest {
protected:
    // A private memory device in the test's folder; empty, or why not.
    static std::string make_device(const std::string &name, unsigned minor)
    {
        if (mknod(name.c_str(), S_IFCHR | 0666, makedev(kMemoryMajor, minor)) != 0) {
            return std::string("mknod: ") + std::strerror(errno);
        }
        return "";
    }

    // The log in a folder of its own, which a test can take away.
    void use_folder()
    {
        ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
        path_ = folder_ + "/app.log";
    }

    // Removes the folder with everything in it.
    void remove_folder() const
    {
        for (const std::string &name : {path_, path_ + ".lock", numbered(path_, 1),
                                        numbered(path_, 2), numbered(path_, 3)}) {
            std::remove(name.c_str());
        }
        ASSERT_EQ(rmdir(folder_.c_str()), 0);
    }

    std::string err() const { return read_file(err_file_); }

    std::string folder_ = dir_.file("logs");
};

// ---- One writer per PATH ------------------------------------------------------

TEST_F(SuperviseTest, SecondWraplogOnThePathIsRefusedWhileTheFirstLosesNothing)
{
    Child first = spawn_tool({path_, "20", "64K"}, dir_.file("first.out"),
                             dir_.file("first.err"));
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(write_all(first.input, "started\n"));
    ASSERT_TRUE(wait_for_content(path_, "started\n"));

    // The first takes a stream of lines while others try to start.
    const std::string stream = numbered_lines(1, 30000, 24);
    std::thread feeder([&] { write_all(first.input, stream); });
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Result second = run({path_, "20", "64K"}, "intruder\n");
        EXPECT_EQ(second.status, kExitFailed);
        EXPECT_NE(second.err.find("wraplog: " + path_ + ": another wraplog is writing"),
                  std::string::npos)
            << second.err;
        EXPECT_NE(second.err.find(path_ + ".lock"), std::string::npos) << second.err;
    }
    feeder.join();
    close(first.input);
    EXPECT_EQ(wait_exit(first.pid), 0) << read_file(dir_.file("first.err"));
    EXPECT_EQ(read_file(dir_.file("first.err")), "");
    EXPECT_FALSE(exists(numbered(path_, 20)));
    EXPECT_EQ(log_text(20), "started\n" + stream);
}

TEST_F(SuperviseTest, LockEndsWithTheProcessEvenWhenKilled)
{
    Child first = start({path_, "1", "1M"});
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(write_all(first.input, "one\n"));
    ASSERT_TRUE(wait_for_content(path_, "one\n"));
    kill(first.pid, SIGKILL);
    EXPECT_EQ(wait_exit(first.pid), 128 + SIGKILL);
    close(first.input);
    const Result next = run({path_, "1", "1M"}, "two\n");
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(read_file(path_), "one\ntwo\n");
    EXPECT_TRUE(exists(path_ + ".lock"));
}

TEST_F(SuperviseTest, LockFileRemovedIsMadeAgainAtTheNextLook)
{
    Child first = start({path_, "1", "1M"});
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(write_all(first.input, "one\n"));
    ASSERT_TRUE(wait_for_content(path_, "one\n"));
    ASSERT_EQ(std::remove((path_ + ".lock").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the next look
    ASSERT_TRUE(write_all(first.input, "two\n"));
    ASSERT_TRUE(wait_for_content(path_, "one\ntwo\n"));
    EXPECT_TRUE(exists(path_ + ".lock"));
    EXPECT_EQ(run({path_, "1", "1M"}, "intruder\n").status, kExitFailed);
    close(first.input);
    EXPECT_EQ(wait_exit(first.pid), 0) << err();
    EXPECT_EQ(read_file(path_), "one\ntwo\n");
}

TEST_F(SuperviseTest, LockFileMadeAgainLeavesNoOldLockOpen)
{
    Child child = start_ready({path_, "1", "1M"});
    ASSERT_GT(child.pid, 0);
    const std::string lock = path_ + ".lock";
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(std::remove(lock.c_str()), 0);
        kill(child.pid, SIGHUP);  // looks at once: a fresh lock file is made
        ASSERT_TRUE(eventually([&] { return exists(lock); }));
    }
    ASSERT_TRUE(write_all(child.input, "one\n"));
    ASSERT_TRUE(wait_for_content(path_, "one\n"));
    // No descriptor of the tool still holds a removed lock file.
    const std::string fds = "/proc/" + std::to_string(child.pid) + "/fd";
    int held = 0;
    if (DIR *folder = opendir(fds.c_str())) {
        while (const dirent *entry = readdir(folder)) {
            char target[512] = {};
            const std::string name = fds + "/" + entry->d_name;
            const ssize_t length = readlink(name.c_str(), target, sizeof target - 1);
            if (length > 0 && std::string(target).find(".lock (deleted)") != std::string::npos) {
                ++held;
            }
        }
        closedir(folder);
    }
    EXPECT_EQ(held, 0);
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
}

// ---- Signals ----------------------------------------------------------------

TEST_F(SuperviseTest, StopSignalClosesTheLogAndEndsTheLastLine)
{
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        std::remove(path_.c_str());
        Child child = start({path_, "1", "1G"});
        ASSERT_GT(child.pid, 0);
        // One write, so the tool reads the unfinished line with the others.
        ASSERT_TRUE(write_all(child.input, "first\nsecond\npart of a line"));
        ASSERT_TRUE(wait_for_content(path_, "first\nsecond\n"));
        kill(child.pid, signal_number);
        // Standard input stays open: the signal alone must end it.
        EXPECT_EQ(wait_exit(child.pid), 0) << err();
        close(child.input);
        EXPECT_EQ(read_file(path_), "first\nsecond\npart of a line\n");
    }
}

TEST_F(SuperviseTest, HangupMidStreamLosesNoLineAndNoFile)
{
    constexpr int kFiles = 100;
    Child child = start({path_, std::to_string(kFiles), "8K"});
    ASSERT_GT(child.pid, 0);
    std::string input = "ready\n";  // once it is in the log, SIGHUP is caught
    ASSERT_TRUE(write_all(child.input, input));
    ASSERT_TRUE(wait_for_content(path_, input));
    for (int round = 0; round < 40; ++round) {
        // A line cut between two writes waits across the signal.
        const std::string text = numbered_lines(round * 40, 40, 30) + "cut in ";
        ASSERT_TRUE(write_all(child.input, text)) << "the tool went away";
        input += text;
        kill(child.pid, SIGHUP);
        ASSERT_TRUE(write_all(child.input, "two\n"));
        input += "two\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // signals one by one
    }
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
    EXPECT_EQ(err(), "");
    EXPECT_FALSE(exists(numbered(path_, kFiles)));
    EXPECT_EQ(log_text(kFiles), input);
    // The bound holds: a file wraps within a record of MAX_SIZE.
    for (int k = 0; k < kFiles; ++k) {
        EXPECT_LT(read_file(k == 0 ? path_ : numbered(path_, k)).size(), 8192u + 1100u) << k;
    }
}

TEST_F(SuperviseTest, HangupPicksUpAFolderMadeAgain)
{
    use_folder();
    Child child = start({path_, "3", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "before\n"));
    ASSERT_TRUE(wait_for_content(path_, "before\n"));
    remove_folder();
    ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
    kill(child.pid, SIGHUP);
    ASSERT_TRUE(write_all(child.input, "after\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
    // The tool lost no line, but the log lost its file: the line says so.
    const std::string log = read_file(path_);
    const LossLine loss = parse_loss_line(log);
    ASSERT_GT(loss.length, 0u) << log;
    EXPECT_EQ(loss.count, 0);
    EXPECT_EQ(log.substr(loss.length), "after\n");
    EXPECT_TRUE(exists(path_ + ".lock"));  // locked anew
    // The lock made again holds off a second writer as the first did.
    Child again = start({path_, "3", "1M"});
    ASSERT_GT(again.pid, 0);
    ASSERT_TRUE(write_all(again.input, "held\n"));
    ASSERT_TRUE(wait_for_content(path_, log + "held\n"));
    EXPECT_EQ(run({path_, "3", "1M"}, "intruder\n").status, kExitFailed);
    close(again.input);
    EXPECT_EQ(wait_exit(again.pid), 0);
}

// ---- Failed writes -------------------------------------------------------------

TEST_F(SuperviseTest, FailedLinesAreCountedReportedOnceAndReadingGoesOn)
{
    const std::string device = dir_.file("full");
    const std::string why = make_device(device, kFullMinor);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(symlink(device.c_str(), path_.c_str()), 0);  // every flush fails
    const std::string input = "one\ntwo\nthree\nfour\nfive\n";
    const Result result = run({"--tee", path_, "1", "1G"}, input);
    EXPECT_EQ(result.status, kExitFailed);
    EXPECT_EQ(result.out, input);
    const std::string err = result.err;
    const std::size_t first = err.find("a line was not written");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("a line was not written", first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_NE(err.find(path_ + ": 5 of 5 lines not written"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST_F(SuperviseTest, LogOnADeviceNeverWrapsAndLeavesNoLockFileBesideIt)
{
    // Such a log has no numbered files for two writers to disturb, and a
    // lock file beside a device would litter a folder like /dev.
    const std::string device = dir_.file("null");
    const std::string why = make_device(device, kNullMinor);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(symlink(device.c_str(), path_.c_str()), 0);
    const std::string input = numbered_lines(1, 200, 50);
    const Result first = run({path_, "1", "1"}, input);
    EXPECT_EQ(first.status, 0) << first.err;
    struct stat info {};
    ASSERT_EQ(lstat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_FALSE(exists(numbered(path_, 1)));
    EXPECT_FALSE(exists(path_ + ".lock"));
}

TEST_F(SuperviseTest, LogOnAFifoOrDeviceTakesNoLockEvenAfterALook)
{
    const std::string device = dir_.file("null");
    const std::string why = make_device(device, kNullMinor);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &target : {device, fifo}) {
        SCOPED_TRACE(target);
        std::remove(path_.c_str());
        ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
        // A reader holds the FIFO open, so the tool's open does not wait.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        Child child = start_ready({path_, "1", "1"});
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(write_all(child.input, "one\n"));
        // A name made and removed beside PATH: the folder's watch asks for a look.
        const std::string beside = dir_.file("beside");
        ASSERT_EQ(close(open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)), 0);
        ASSERT_EQ(std::remove(beside.c_str()), 0);
        std::this_thread::sleep_for(kPastTheLook);  // the next write looks at PATH
        ASSERT_TRUE(write_all(child.input, "two\n"));
        close(child.input);
        EXPECT_EQ(wait_exit(child.pid), 0) << err();
        if (target == fifo) {
            char bytes[16] = {};
            EXPECT_EQ(read(reader, bytes, sizeof bytes), 8);
            EXPECT_EQ(std::string(bytes, 8), "one\ntwo\n");
        }
        close(reader);
        EXPECT_FALSE(exists(path_ + ".lock"));
        EXPECT_FALSE(exists(numbered(path_, 1)));
    }
}

TEST_F(SuperviseTest, LongLineThatFailsIsOneLostLine)
{
    const std::string device = dir_.file("full");
    const std::string why = make_device(device, kFullMinor);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(symlink(device.c_str(), path_.c_str()), 0);
    const std::string input = random_bytes(3 * kRecordMax + 10, false, 7) + "\nshort\n";
    const Result result = run({path_, "1", "1G"}, input);
    EXPECT_EQ(result.status, kExitFailed);
    EXPECT_NE(result.err.find(path_ + ": 2 of 2 lines not written"), std::string::npos)
        << result.err;
}

TEST_F(SuperviseTest, RivalThatTookAFreshLockStopsThisWriter)
{
    Child first = start_ready({path_, "3", "1M"});
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(write_all(first.input, "one\n"));
    ASSERT_TRUE(wait_for_content(path_, "one\n"));
    // A rival's lock, taken on a fresh lock file and moved into place in
    // one step: the writer notices at once (an event) that its lock is no
    // longer PATH.lock, and that the fresh one is held.
    const std::string fresh = dir_.file("fresh.lock");
    const int rival = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(rival, 0);
    ASSERT_EQ(flock(rival, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(rename(fresh.c_str(), (path_ + ".lock").c_str()), 0);
    ASSERT_TRUE(eventually([&] { return err().find("another wraplog has taken the log") != std::string::npos; }))
        << err();
    ASSERT_TRUE(write_all(first.input, "two\n"));
    close(first.input);
    EXPECT_EQ(wait_exit(first.pid), kExitFailed);
    close(rival);
    // The line the rival's lock kept out is counted, not written.
    EXPECT_EQ(read_file(path_), "one\n");
}

TEST_F(SuperviseTest, FileSizeLimitMakesCountedFailuresNotAKill)
{
    const std::string input = numbered_lines(1, 200, 50);  // 10000 bytes
    Child child;
    {
        // Lowered for the tool alone: it keeps the limit it starts with.
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.active());
        child = start({path_, "1", "1G"});
    }
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, input.substr(0, 6000)));
    ASSERT_TRUE(eventually([&] { return err().find("File too large") != std::string::npos; }));
    ASSERT_TRUE(write_all(child.input, input.substr(6000))) << "the tool went away";
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), kExitFailed) << err();
    const std::string log = read_file(path_);
    EXPECT_LE(log.size(), 4096u);
    EXPECT_GE(log.size(), 3000u);
    // The lines that got in, whole, then at most the loss lines that fit
    // in the room a cut line left when it was taken back.
    const std::size_t losses = log.find("wraplog: ");
    const std::size_t kept = losses == std::string::npos ? log.size() : losses;
    EXPECT_EQ(input.compare(0, kept, log, 0, kept), 0);
    EXPECT_EQ(kept == 0 || log[kept - 1] == '\n', true) << "a torn line before the losses";
    EXPECT_NE(err().find(" of 200 lines not written"), std::string::npos) << err();
}

// ---- Recovery ----------------------------------------------------------------


TEST_F(SuperviseTest, FolderRemovedAndMadeAgainRecoversWithALossLine)
{
    use_folder();
    Child child = start({path_, "3", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "before\n"));
    ASSERT_TRUE(wait_for_content(path_, "before\n"));
    const long long removed = micros_now();
    remove_folder();
    std::this_thread::sleep_for(kPastTheLook);
    // One write, one read: the look before it finds the log gone.
    ASSERT_TRUE(write_all(child.input, numbered_lines(1, 5, 20)));
    ASSERT_TRUE(eventually([&] { return err().find("lost its file") != std::string::npos; }))
        << err();
    // The lines read meanwhile meet no folder: the first reopen, tried as
    // they come, fails and counts them before the folder is back.
    std::this_thread::sleep_for(kPastTheLook);
    const long long made_again = micros_now();
    ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
    // Tried again about once a second, with no input needed.
    ASSERT_TRUE(wait_for_text(path_, " lost since ")) << err();
    ASSERT_TRUE(write_all(child.input, "after\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), kExitFailed);

    const std::string log = read_file(path_);
    const LossLine loss = parse_loss_line(log);
    ASSERT_GT(loss.length, 0u) << log;
    EXPECT_EQ(loss.count, 5);
    EXPECT_GE(loss.since, removed);
    EXPECT_LE(loss.since, made_again);
    EXPECT_EQ(loss.reason, "No such file or directory");
    EXPECT_EQ(log.substr(loss.length), "after\n");
    EXPECT_NE(err().find("the log is open again; 5 lines lost since"), std::string::npos)
        << err();
    EXPECT_NE(err().find(path_ + ": 5 of 7 lines not written"), std::string::npos) << err();
}

TEST_F(SuperviseTest, RemovedPathIsMadeAgainAtTheNextLook)
{
    Child child = start({"-T", path_, "3", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "before\n"));
    ASSERT_TRUE(eventually([&] { return exists(path_) && !read_file(path_).empty(); }));
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    std::this_thread::sleep_for(kPastTheLook);
    ASSERT_TRUE(write_all(child.input, "after\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
    // Nothing was lost by the tool; the line marks where the file was lost.
    const std::string log = read_file(path_);
    ASSERT_GT(log.size(), kTimeLength + 1);
    EXPECT_GE(time_micros(log.substr(0, kTimeLength)), 0) << log;
    const LossLine loss = parse_loss_line(log.substr(kTimeLength + 1));
    ASSERT_GT(loss.length, 0u) << log;
    EXPECT_EQ(loss.count, 0);
    EXPECT_EQ(log.substr(kTimeLength + 1 + loss.length + kTimeLength + 1), "after\n");
}

// A burst of numbered lines, "1\n" to "200000\n", through a pipe as fast
// as it goes; between its halves `change` is done to PATH, which the
// held descriptor still reads.  The tool's exit status.
class Burst {
public:
    static constexpr int kLines = 200000;

    static std::string lines(int first, int last)
    {
        std::string text;
        for (int i = first; i <= last; ++i) {
            text += std::to_string(i) + "\n";
        }
        return text;
    }

    // The numbers of the whole lines in text that are numbers.
    static std::vector<int> numbers(const std::string &text)
    {
        std::vector<int> found;
        std::size_t at = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos;
             at = end + 1, end = text.find('\n', at)) {
            const std::string line = text.substr(at, end - at);
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                found.push_back(std::stoi(line));
            }
        }
        return found;
    }
};

// rm PATH mid-burst: every line is in the removed file before the removal,
// in the fresh PATH, or counted in the loss line at the head of the fresh
// PATH (the lines written into the removed file after the removal).
TEST_F(SuperviseTest, PathRemovedDuringABurstCountsEveryLineNotKept)
{
    Child child = start_ready({path_, "3", "100M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, Burst::lines(1, Burst::kLines / 2)));
    const int held = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::thread rest([&] {
        write_all(child.input, Burst::lines(Burst::kLines / 2 + 1, Burst::kLines));
        close(child.input);
    });
    ASSERT_EQ(unlink(path_.c_str()), 0);
    struct stat removal {};  // what it held at the removal, or a little more
    ASSERT_EQ(fstat(held, &removal), 0);
    rest.join();
    const int status = wait_exit(child.pid);
    std::string removed;
    char buffer[65536];
    for (ssize_t got; (got = read(held, buffer, sizeof buffer)) > 0;) {
        removed.append(buffer, static_cast<std::size_t>(got));
    }
    close(held);

    const std::string fresh = read_file(path_);
    const LossLine loss = parse_loss_line(fresh);
    ASSERT_GT(loss.length, 0u) << fresh.substr(0, 200);
    const long long kept_before =
        static_cast<long long>(Burst::numbers(removed.substr(0, static_cast<std::size_t>(removal.st_size))).size());
    const long long after_removal =
        static_cast<long long>(Burst::numbers(removed).size()) - kept_before;
    const long long in_fresh = static_cast<long long>(Burst::numbers(fresh).size());
    EXPECT_GE(loss.count, after_removal);
    EXPECT_GE(kept_before + loss.count + in_fresh, Burst::kLines);
    // No more than one read's lines besides are counted.
    EXPECT_LE(loss.count, after_removal + 65536 / 2) << loss.count;
    EXPECT_EQ(status, loss.count > 0 ? kExitFailed : 0) << err();
}

// mv PATH mid-burst, then SIGHUP, as a rotation by hand: the moved file
// keeps its lines, the rest go to a fresh PATH, and nothing is said lost.
TEST_F(SuperviseTest, PathMovedDuringABurstLosesNothingAndSaysNoLoss)
{
    Child child = start_ready({path_, "3", "100M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, Burst::lines(1, Burst::kLines / 2)));
    std::thread rest([&] {
        write_all(child.input, Burst::lines(Burst::kLines / 2 + 1, Burst::kLines));
        close(child.input);
    });
    const std::string moved = path_ + ".old";
    ASSERT_EQ(rename(path_.c_str(), moved.c_str()), 0);
    kill(child.pid, SIGHUP);
    rest.join();
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
    const std::vector<int> kept = Burst::numbers(read_file(moved) + read_file(path_));
    std::vector<int> all(Burst::kLines);
    for (int i = 0; i < Burst::kLines; ++i) {
        all[static_cast<std::size_t>(i)] = i + 1;
    }
    EXPECT_TRUE(kept == all) << kept.size() << " lines kept";
    EXPECT_EQ(read_file(path_).find("lost"), std::string::npos);
    EXPECT_EQ(err().find("lost"), std::string::npos) << err();
}

TEST_F(SuperviseTest, WrapThatCannotMakePathAgainRecoversOnceTheFolderIsBack)
{
    use_folder();
    constexpr int kFiles = 5;
    Child child = start({path_, std::to_string(kFiles), "1"});  // a wrap after every record
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "first\n"));
    ASSERT_TRUE(wait_for_content(numbered(path_, 1), "first\n"));
    remove_folder();
    // The next wrap cannot make PATH: the log has no file from then on.
    ASSERT_TRUE(write_all(child.input, "second\n"));
    ASSERT_TRUE(eventually([&] {
        return err().find("a line was not written") != std::string::npos ||
               err().find("lost its file") != std::string::npos;
    }));
    ASSERT_TRUE(write_all(child.input, "third\n"));
    ASSERT_TRUE(eventually([&] { return err().find("lost its file") != std::string::npos; }))
        << err();
    // The removal's event may have found the loss already: the two lines
    // must meet no folder before it is made again.
    ASSERT_TRUE(wait_until_read(child.input));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
    ASSERT_TRUE(eventually([&] { return log_text(kFiles).find(" lost since ") != std::string::npos; }))
        << err();
    ASSERT_TRUE(write_all(child.input, "fourth\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), kExitFailed);

    const std::string text = log_text(kFiles);
    const LossLine loss = parse_loss_line(text);
    ASSERT_GT(loss.length, 0u) << text;
    EXPECT_EQ(loss.count, 2);
    EXPECT_EQ(loss.reason, "No such file or directory");
    EXPECT_EQ(text.substr(loss.length), "fourth\n");
    EXPECT_NE(err().find(path_ + ": 2 of 4 lines not written"), std::string::npos) << err();
}

TEST_F(SuperviseTest, LogStillLostAtTheEndIsReported)
{
    use_folder();
    Child child = start({path_, "1", "1"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "first\n"));
    ASSERT_TRUE(wait_for_content(numbered(path_, 1), "first\n"));
    remove_folder();
    write_all(child.input, "second\n");
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), kExitFailed);
    EXPECT_NE(err().find("1 of 2 lines not written; the log was not open at the end"),
              std::string::npos)
        << err();
    EXPECT_FALSE(exists(folder_));
}

// ---- Idle ----------------------------------------------------------------

TEST_F(SuperviseTest, IdleCommandMakesNoSystemCallFor4Seconds)
{
    Child child = start({path_, "3", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "a line\n"));
    ASSERT_TRUE(wait_for_content(path_, "a line\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settled in its wait
    const long long before = context_switches(child.pid);
    if (before < 0) {
        GTEST_SKIP() << "no context switch counts in /proc";
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(context_switches(child.pid), before) << "the idle command woke up";
    // Events still come: the lock file removed while idle is made again.
    ASSERT_EQ(std::remove((path_ + ".lock").c_str()), 0);
    ASSERT_TRUE(eventually([&] { return exists(path_ + ".lock"); }));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0);
}

}  // namespace

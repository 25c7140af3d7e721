// SPDX-License-Identifier: MIT
// What a reopen after a lost file takes and refuses: a FIFO or a link put
// at PATH meanwhile (each time, not only the first), a device or FIFO log
// that comes back through a link, and a PATH that ends inside a line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tool_runner.h"

using namespace tool_test;

namespace {

// A stuck open (a FIFO with no reader) must not hold the command longer.
constexpr auto kNotStuck = std::chrono::seconds(30);
constexpr auto kLookPause = std::chrono::milliseconds(1100);  // past the next look

int count_of(const std::string &text, const std::string &part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

bool touch(const std::string &name, const std::string &text = "")
{
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && write_all(fd, text);
    return fd >= 0 && close(fd) == 0 && written;
}

bool append_file(const std::string &name, const std::string &text)
{
    const int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool written = fd >= 0 && write_all(fd, text);
    return fd >= 0 && close(fd) == 0 && written;
}

class ReopenTest : public ToolTest {
protected:
    std::string err() const { return read_file(err_file_); }
    bool err_says(const std::string &text, int times = 1) const
    {
        return eventually([&] { return count_of(err(), text) >= times; });
    }
};

TEST_F(ReopenTest, FifoPutAtPathWhileTheLogIsLostIsRefusedAndReadingGoesOn)
{
    Child child = start_ready({path_, "1", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "first\n"));
    ASSERT_TRUE(wait_for_content(path_, "first\n"));
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);  // no reader: an open for writing would hang
    kill(child.pid, SIGHUP);
    EXPECT_TRUE(err_says("PATH is now something other than a regular file; it is not opened"));
    ASSERT_TRUE(write_all(child.input, "second\nthird\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid, kNotStuck), kExitFailed) << err();
    EXPECT_NE(err().find("2 of 3 lines not written"), std::string::npos) << err();
    struct stat info {};
    ASSERT_EQ(lstat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(ReopenTest, EveryLinkPlantedAtPathInOneRunIsRefusedAndReported)
{
    const std::string victim = dir_.file("victim");
    ASSERT_TRUE(touch(victim, "the victim's own text\n"));
    Child child = start_ready({path_, "1", "1M"});
    ASSERT_GT(child.pid, 0);
    std::string logged;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("link " + std::to_string(round));
        const std::string line = "line " + std::to_string(round) + "\n";
        ASSERT_TRUE(write_all(child.input, line));
        ASSERT_TRUE(wait_for_text(path_, line));
        // The link takes PATH's place in one step: a PATH that is merely
        // removed is made again at once.
        const std::string planted = path_ + ".planted";
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
        ASSERT_EQ(std::rename(planted.c_str(), path_.c_str()), 0);
        kill(child.pid, SIGHUP);
        EXPECT_TRUE(err_says("PATH is now a symbolic link; it is not opened", round)) << err();
        ASSERT_TRUE(write_all(child.input, "lost\n"));
        std::this_thread::sleep_for(kLookPause);
        ASSERT_EQ(std::remove(path_.c_str()), 0);  // the link goes: the log opens again
        kill(child.pid, SIGHUP);
        ASSERT_TRUE(wait_for_text(path_, "line lost since"));
    }
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), kExitFailed) << err();
    EXPECT_EQ(count_of(err(), "PATH is now a symbolic link"), 2) << err();
    EXPECT_EQ(read_file(victim), "the victim's own text\n");
}

TEST_F(ReopenTest, FifoLogNeverComesBackThroughALinkPlantedAtPath)
{
    // The log is a FIFO the test reads; another FIFO, also read, is where
    // a link planted at PATH would lead.
    const std::string other = dir_.file("other");
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
    const int log_reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int other_reader = open(other.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(log_reader, 0);
    ASSERT_GE(other_reader, 0);
    Child child = start_ready({path_, "1", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "to the fifo\n"));
    char buffer[256];
    ASSERT_TRUE(eventually([&] { return read(log_reader, buffer, sizeof buffer) > 0; }));
    // The FIFO goes: the next look after a second finds the log lost.
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    std::this_thread::sleep_for(kLookPause);
    ASSERT_TRUE(write_all(child.input, "after the fifo went\n"));
    ASSERT_TRUE(err_says("the log lost its file")) << err();
    ASSERT_EQ(symlink(other.c_str(), path_.c_str()), 0);
    for (int i = 0; i < 3; ++i) {
        kill(child.pid, SIGHUP);
        ASSERT_TRUE(write_all(child.input, "must not reach the other fifo\n"));
        std::this_thread::sleep_for(kLookPause);
    }
    close(child.input);
    wait_exit(child.pid, kNotStuck);
    EXPECT_LT(read(other_reader, buffer, sizeof buffer), 1) << "the log came back through the link";
    close(log_reader);
    close(other_reader);
}

TEST_F(ReopenTest, ReopenOnAPathEndingInsideALinePutsTheLossLineOnALineOfItsOwn)
{
    Child child = start_ready({path_, "1", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "first\n"));
    ASSERT_TRUE(wait_for_content(path_, "first\n"));
    // The log's file moved aside and a dangling link at PATH: the log is
    // lost (no fresh PATH can be made), and a line read meanwhile too.
    const std::string aside = path_ + ".aside";
    ASSERT_EQ(rename(path_.c_str(), aside.c_str()), 0);
    ASSERT_EQ(symlink(dir_.file("nowhere").c_str(), path_.c_str()), 0);
    kill(child.pid, SIGHUP);
    ASSERT_TRUE(err_says("the log lost its file"));
    ASSERT_TRUE(write_all(child.input, "lost\n"));
    ASSERT_TRUE(wait_until_read(child.input));
    // Then the file it had comes back, ending inside a line.
    ASSERT_TRUE(append_file(aside, "someone's unfinished"));
    ASSERT_EQ(rename(aside.c_str(), path_.c_str()), 0);
    kill(child.pid, SIGHUP);
    ASSERT_TRUE(wait_for_text(path_, "lost since"));
    ASSERT_TRUE(write_all(child.input, "after\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), kExitFailed) << err();
    const std::string log = read_file(path_);
    const std::string head = "first\nsomeone's unfinished\nwraplog: 1 line lost since ";
    EXPECT_EQ(log.rfind(head, 0), 0u) << log;
    EXPECT_EQ(log.substr(log.size() - 6), "after\n") << log;
    EXPECT_EQ(count_of(log, "\n"), 4) << log;
}

// The command works in the folder it opened at start; a relative PATH in
// a subfolder still finds that folder by its name, from where the command
// started, once it was removed and made again.
TEST_F(ReopenTest, RelativePathFindsItsFolderMadeAgain)
{
    const std::string logs = dir_.file("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    path_ = logs + "/app.log";
    Child child = spawn_tool({"logs/app.log", "1", "1M"}, out_file_, err_file_, -1, dir_.path());
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "first\n"));
    ASSERT_TRUE(wait_for_content(path_, "first\n"));
    for (const std::string &name : {path_, path_ + ".lock"}) {
        ASSERT_EQ(std::remove(name.c_str()), 0);
    }
    ASSERT_EQ(rmdir(logs.c_str()), 0);
    std::this_thread::sleep_for(kLookPause);
    ASSERT_TRUE(write_all(child.input, "lost\n"));
    ASSERT_TRUE(err_says("the log lost its file"));
    ASSERT_TRUE(wait_until_read(child.input));  // "lost" is counted before the folder comes back
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    kill(child.pid, SIGHUP);
    ASSERT_TRUE(wait_for_text(path_, "lost since"));
    ASSERT_TRUE(write_all(child.input, "after\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), kExitFailed) << err();
    EXPECT_TRUE(exists(path_ + ".lock"));
    const std::string log = read_file(path_);
    EXPECT_EQ(log.rfind("wraplog: 1 line lost since ", 0), 0u) << log;
    EXPECT_EQ(log.substr(log.size() - 6), "after\n") << log;
}

// A PATH made again in place of a lost one takes the mode and owner of
// the file it replaces, whatever the umask: a 0600 log stays 0600.  An
// empty file of the writer's own at PATH (logrotate's "create") is taken.
TEST_F(ReopenTest, FreshPathKeepsTheLostFilesModeAndAnEmptyOneOfTheWritersIsTaken)
{
    // {umask, mode}: a 0600 log stays 0600; a mode the umask would cut is kept.
    const std::pair<mode_t, mode_t> cases[] = {{022, 0600}, {027, 0660}};
    Child child;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second);
        if (child.pid > 0) {
            close(child.input);
            ASSERT_EQ(wait_exit(child.pid), 0) << err();
        }
        std::remove(path_.c_str());
        const mode_t old_umask = umask(c.first);
        child = start_ready({path_, "3", "1M"});
        umask(old_umask);
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(write_all(child.input, "first\n"));
        ASSERT_TRUE(wait_for_content(path_, "first\n"));
        ASSERT_EQ(chmod(path_.c_str(), c.second), 0);
        ASSERT_EQ(std::remove(path_.c_str()), 0);
        kill(child.pid, SIGHUP);
        ASSERT_TRUE(write_all(child.input, "second\n"));
        ASSERT_TRUE(wait_for_text(path_, "second\n"));
        struct stat info {};
        ASSERT_EQ(stat(path_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.second);
        EXPECT_EQ(info.st_uid, geteuid());
    }

    const std::string moved = path_ + ".old";
    ASSERT_EQ(rename(path_.c_str(), moved.c_str()), 0);
    ASSERT_TRUE(touch(path_));
    kill(child.pid, SIGHUP);
    ASSERT_TRUE(write_all(child.input, "third\n"));
    ASSERT_TRUE(wait_for_text(path_, "third\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
    const std::string old = read_file(moved);
    EXPECT_EQ(old.substr(old.size() - 7), "second\n") << old;
    const std::string fresh = read_file(path_);
    EXPECT_EQ(fresh.find("second"), std::string::npos) << fresh;
    EXPECT_EQ(fresh.substr(fresh.size() - 6), "third\n") << fresh;
}

// A rotation by hand (mv PATH, then SIGHUP) loses nothing: stderr says
// the log was moved and a fresh PATH started, and no loss line is written.
TEST_F(ReopenTest, PathMovedThenHangupStartsAFreshPathWithNoLossLine)
{
    Child child = start_ready({path_, "3", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "before\n"));
    ASSERT_TRUE(wait_for_content(path_, "before\n"));
    const std::string moved = path_ + ".old";
    ASSERT_EQ(rename(path_.c_str(), moved.c_str()), 0);
    kill(child.pid, SIGHUP);
    ASSERT_TRUE(err_says("the log was moved; a fresh " + path_ + " started"));
    ASSERT_TRUE(write_all(child.input, "after\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
    EXPECT_EQ(read_file(moved), "before\n");
    EXPECT_EQ(read_file(path_), "after\n");
    EXPECT_EQ(err().find("lost"), std::string::npos) << err();
}

// The log's folder moved away and made again (mv logs old; mkdir logs),
// then SIGHUP: the log and its lock go on in the new folder, so a second
// wraplog there is refused, and the old folder gets no more lines.
TEST_F(ReopenTest, FolderMovedAndMadeAgainThenHangupTakesTheLogAndTheLock)
{
    const std::string logs = dir_.file("logs");
    const std::string old = dir_.file("old");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    path_ = logs + "/app.log";
    Child child = start_ready({path_, "3", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "first\n"));
    ASSERT_TRUE(wait_for_content(path_, "first\n"));
    ASSERT_EQ(rename(logs.c_str(), old.c_str()), 0);
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    kill(child.pid, SIGHUP);
    ASSERT_TRUE(err_says("its folder was made again"));
    ASSERT_TRUE(write_all(child.input, "after\n"));
    ASSERT_TRUE(wait_for_text(path_, "after\n"));
    const Result rival = run({path_, "3", "1M"}, "rival\n");
    EXPECT_EQ(rival.status, kExitFailed) << rival.err;
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
    EXPECT_EQ(read_file(old + "/app.log"), "first\n");
    EXPECT_EQ(read_file(path_), "after\n");
}

}  // namespace

// SPDX-License-Identifier: MIT
// The wraplog command in a folder that another user can write: that user
// (a child running as uid 65534) plants links at PATH and PATH.lock, or
// tries to hold the lock; the victim is a root-owned 0600 file in another
// folder of the test's own.  Also the warning about such folders.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"

using namespace tool_test;

namespace {

constexpr char kVictimText[] = "root's own data\n";
constexpr mode_t kShared = 01777;
constexpr mode_t kPrivate = 0600;
constexpr uid_t kOtherUid = 65534;
constexpr auto kPastTheLook = std::chrono::milliseconds(1100);

// Runs a command as the unprivileged user; its exit status.
int as_other_user(const std::vector<std::string> &command)
{
    std::vector<std::string> words = {"setpriv", "--reuid", "65534", "--regid", "65534",
                                      "--clear-groups"};
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "setpriv", nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SecurityTest : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        // Found out by trying, as the tests need it: a file given to the
        // other user, and a child that becomes it.  Both fail for a user
        // that is not root and in a namespace that maps only root.
        const std::string probe = dir_.file("probe");
        const int made = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivate);
        ASSERT_GE(made, 0);
        const int given = fchown(made, kOtherUid, kOtherUid) == 0 ? 0 : errno;
        close(made);
        std::remove(probe.c_str());
        if (given != 0) {
            GTEST_SKIP() << "cannot give a file to uid 65534 here: " << std::strerror(given);
        }
        if (as_other_user({"true"}) != 0) {
            GTEST_SKIP() << "setpriv cannot run a command as uid 65534 here";
        }
        // The other user reaches the shared folder, not the victim's.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
        ASSERT_EQ(chmod(shared_.c_str(), kShared), 0);
        ASSERT_EQ(mkdir(private_.c_str(), 0700), 0);
        const int fd = open(victim_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivate);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, kVictimText));
        close(fd);
        path_ = shared_ + "/app.log";
    }

    void expect_victim_untouched() const
    {
        EXPECT_EQ(read_file(victim_), kVictimText);
        struct stat info {};
        ASSERT_EQ(stat(victim_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, kPrivate);
        EXPECT_FALSE(exists(private_ + "/planted"));
    }

    std::string err() const { return read_file(err_file_); }

    std::string shared_ = dir_.file("shared");
    std::string private_ = dir_.file("private");
    std::string victim_ = private_ + "/victim";
};

TEST_F(SecurityTest, LinkAtPathBeforeTheStartIsNotFollowed)
{
    for (const std::string &target : {victim_, private_ + "/planted"}) {
        SCOPED_TRACE(target);
        std::remove(path_.c_str());
        ASSERT_EQ(as_other_user({"ln", "-s", target, path_}), 0);
        const Result result = run({path_, "3", "1K"}, "a line\n");
        EXPECT_EQ(result.status, kExitFailed);
        EXPECT_NE(result.err.find("symbolic link"), std::string::npos) << result.err;
        expect_victim_untouched();
    }
}

TEST_F(SecurityTest, LinkPlantedWhileTheLogIsLostIsNotFollowed)
{
    Child child = start_ready({path_, "3", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "one\n"));
    ASSERT_TRUE(wait_for_content(path_, "one\n"));
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    ASSERT_EQ(as_other_user({"ln", "-s", victim_, path_}), 0);
    std::this_thread::sleep_for(kPastTheLook);
    ASSERT_TRUE(write_all(child.input, "two\n"));
    ASSERT_TRUE(eventually([&] { return err().find("PATH is now a symbolic link") != std::string::npos; }))
        << err();
    std::this_thread::sleep_for(kPastTheLook);  // reopens are tried, and refused
    expect_victim_untouched();
    // The owner takes the link away: the log opens again.
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return exists(path_); }));
    ASSERT_TRUE(write_all(child.input, "three\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), kExitFailed);
    expect_victim_untouched();
    const std::string log = read_file(path_);
    EXPECT_NE(log.find("1 line lost since "), std::string::npos) << log;
    EXPECT_NE(log.find("three\n"), std::string::npos) << log;
}

TEST_F(SecurityTest, LinkAtTheLockIsNotFollowed)
{
    for (const std::string &target : {victim_, private_ + "/planted"}) {
        SCOPED_TRACE(target);
        std::remove((path_ + ".lock").c_str());
        ASSERT_EQ(as_other_user({"ln", "-s", target, path_ + ".lock"}), 0);
        const Result result = run({path_, "3", "1K"}, "a line\n");
        EXPECT_EQ(result.status, kExitFailed);
        // Refused as a link, or by the kernel's guard of links in sticky folders.
        EXPECT_NE(result.err.find("cannot lock log"), std::string::npos) << result.err;
        expect_victim_untouched();
    }
}

TEST_F(SecurityTest, OtherUsersCannotHoldTheLock)
{
    const std::string lock = path_ + ".lock";
    // As an older release left it: readable by all.
    const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
    ASSERT_EQ(run({path_, "3", "1K"}, "one\n").status, 0);
    struct stat info {};
    ASSERT_EQ(lstat(lock.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, kPrivate);
    EXPECT_NE(as_other_user({"flock", "-n", lock, "true"}), 0) << "the other user took the lock";
    std::remove(lock.c_str());
    ASSERT_EQ(run({path_, "3", "1K"}, "two\n").status, 0);
    ASSERT_EQ(lstat(lock.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, kPrivate);
    EXPECT_NE(as_other_user({"flock", "-n", lock, "true"}), 0);
    // A lock file of another user is not taken as ours.
    std::remove(lock.c_str());
    ASSERT_EQ(as_other_user({"touch", lock}), 0);
    const Result result = run({path_, "3", "1K"}, "three\n");
    EXPECT_EQ(result.status, kExitFailed);
    EXPECT_NE(result.err.find("belongs to another user"), std::string::npos) << result.err;
}

struct FolderCase {
    mode_t mode;
    bool warned;
};

TEST_F(SecurityTest, AFolderOthersCanWriteIsWarnedAboutOnce)
{
    for (const FolderCase &c : {FolderCase{01777, true}, FolderCase{0777, true},
                                FolderCase{0775, true}, FolderCase{0755, false},
                                FolderCase{0700, false}}) {
        SCOPED_TRACE(std::to_string(c.mode));
        ASSERT_EQ(chmod(shared_.c_str(), c.mode), 0);
        const Result result = run({path_, "3", "1K"}, "a line\n");
        EXPECT_EQ(result.status, 0) << result.err;  // nothing is refused
        const std::string warning = "can be written by other users";
        EXPECT_EQ(result.err.find(warning) != std::string::npos, c.warned) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), c.warned ? 1 : 0);
    }
}

}  // namespace

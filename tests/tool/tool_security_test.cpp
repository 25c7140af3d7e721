// SPDX-License-Identifier: MIT
// The wraplog command in a folder that another user can write: that user
// (a child running as uid 65534) plants links at PATH and PATH.lock, or
// tries to hold the lock; swaps PATH for a file or FIFO of its own, links
// one file at every name, or moves the folder and puts a link in its
// place.  The victim is a root-owned 0600 file in another folder of the
// test's own.  Also the warning about such folders.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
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
        const std::string closed = wraplog_test::closed_to_others_above(dir_.path());
        if (!closed.empty()) {
            GTEST_SKIP() << "uid 65534 cannot reach the test's folder: " << closed
                         << " is closed to others";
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
    // The other user's link takes PATH's place in one step: a PATH that is
    // merely removed is made again at once.
    const std::string planted = path_ + ".planted";
    ASSERT_EQ(as_other_user({"ln", "-s", victim_, planted}), 0);
    ASSERT_EQ(std::rename(planted.c_str(), path_.c_str()), 0);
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
    // A lock file of another user is not taken as ours; the log goes on without it.
    std::remove(lock.c_str());
    ASSERT_EQ(as_other_user({"touch", lock}), 0);
    const Result result = run({path_, "3", "1K"}, "three\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find(lock + " cannot be used: it belongs to user 65534"),
              std::string::npos)
        << result.err;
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

// ---- The reopen and the folder's names, attacked -------------------------
//
// The log's folder is the other user's own (0755), or its parent is, so
// that it can replace, link and rename what is there; the victim is a
// root 0600 file in the test's private folder.  The one-step attacks run
// through setpriv; the raced ones run in a forked child that becomes uid
// 65534 as setpriv does (setgroups, setresgid, setresuid) and races for
// a bounded time.

namespace attack {

constexpr auto kRaceFor = std::chrono::milliseconds(1500);
constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
constexpr unsigned kExchange = 2;   // RENAME_EXCHANGE

int rename2(const std::string &from, const std::string &to, unsigned flags)
{
    return static_cast<int>(
        syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

// A child that is uid 65534 and runs race for its time; race's result
// (a count of what it got) comes back as the exit status, 0 for none.
class RacingChild {
public:
    explicit RacingChild(const std::function<int()> &race)
    {
        pid_ = fork();
        if (pid_ == 0) {
            const bool became = setgroups(0, nullptr) == 0 && setresgid(kOtherUid, kOtherUid,
                                                                         kOtherUid) == 0 &&
                                setresuid(kOtherUid, kOtherUid, kOtherUid) == 0;
            _exit(became ? (race() > 0 ? 1 : 0) : 2);
        }
    }
    RacingChild(const RacingChild &) = delete;
    RacingChild &operator=(const RacingChild &) = delete;
    ~RacingChild() { finish(); }

    // 0: it got nothing; 1: it got something; 2: it could not become the user.
    int finish()
    {
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            result_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
        }
        return result_;
    }

private:
    pid_t pid_ = -1;
    int result_ = -1;
};

// All a descriptor's file holds, read from its start.
std::string read_file_at(int fd)
{
    std::string text;
    char buffer[4096];
    off_t at = 0;
    for (ssize_t got = 0; (got = pread(fd, buffer, sizeof buffer, at)) > 0; at += got) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

bool racing(const std::chrono::steady_clock::time_point &start)
{
    return std::chrono::steady_clock::now() - start < kRaceFor;
}

}  // namespace attack

class ReopenAttack : public SecurityTest {
protected:
    void SetUp() override
    {
        SecurityTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(mkdir(theirs_.c_str(), 0755), 0);
        ASSERT_EQ(chown(theirs_.c_str(), kOtherUid, kOtherUid), 0);
        private_before_ = names_in(private_);
    }

    // The victim as it was: bytes, owner, mode, and its folder holds
    // nothing new.
    void expect_victim_intact() const
    {
        expect_victim_untouched();
        struct stat info {};
        ASSERT_EQ(stat(victim_.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, getuid());
        EXPECT_EQ(names_in(private_), private_before_) << "a file was made in the victim's folder";
    }

    // While the other user races: numbered lines, per_round at a time with
    // a pause between, and every tenth round a rotate or hang-up request
    // in turn, so each reopen and wrap window opens again and again.
    void feed_while_racing(const Child &child, int per_round, std::chrono::milliseconds pause)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; attack::racing(start); ++n) {
            ASSERT_TRUE(write_all(child.input, numbered_lines(n * per_round, per_round, 40)));
            if (n % 10 == 0) {
                kill(child.pid, n % 20 == 0 ? SIGALRM : SIGHUP);
            }
            std::this_thread::sleep_for(pause);
        }
    }

    // The command still reads and writes: a line sent now reaches the log
    // once whatever was planted is taken away, and it ends when told.
    void expect_alive_and_ending(Child &child)
    {
        EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), 0) << "the command ended";
        ASSERT_TRUE(write_all(child.input, "after the attack\n"));
        close(child.input);
        EXPECT_EQ(wait_exit(child.pid), kExitFailed) << err();  // lines were counted lost
    }

    // Every regular file in the folder within the bound of max_size.
    static void expect_bounded(const std::string &folder, off_t max_size)
    {
        constexpr off_t kPast = static_cast<off_t>(kRecordMax) + 64;  // a record and a notice
        for (const std::string &name : names_in(folder)) {
            struct stat info {};
            const std::string file = folder + "/" + name;
            if (lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                EXPECT_LE(info.st_size, max_size + kPast) << name << " grew past the bound";
            }
        }
    }

    std::size_t count_in_err(const std::string &text) const
    {
        const std::string all = err();
        std::size_t count = 0;
        for (std::size_t at = all.find(text); at != std::string::npos;
             at = all.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    static std::set<std::string> names_in(const std::string &folder)
    {
        std::set<std::string> names;
        DIR *dir = opendir(folder.c_str());
        if (dir == nullptr) {
            return names;
        }
        for (dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(dir);
        return names;
    }

    std::string theirs_ = dir_.file("theirs");  // a folder of the other user
    std::set<std::string> private_before_;
};

struct SwapCase {
    const char *name;
    const char *plant;  // the other user's shell commands, in the log's folder
    const char *said;   // the reopen's line on stderr
    const char *left;   // what the planted file holds afterwards
};

// Row 1: the folder's owner swaps PATH for a file of its own, which it
// keeps under a second name, or one that holds text already (another
// daemon's log, moved there).  An empty file of its own with one name is
// what logrotate's "create" leaves, and is taken (ReopenTest).
TEST_F(ReopenAttack, FileSwappedInByTheFoldersOwnerIsNotWritten)
{
    const std::vector<SwapCase> cases = {
        {"kept under a second name", ": >m; chmod 666 m; ln m keep; mv -f m app.log",
         "PATH is now a file with more than one name; it is not opened", ""},
        {"a file of text with one name",
         "echo 'their own text' >m; chmod 666 m; mv -f m app.log",
         "PATH is now a file of text the log did not write; it is not opened",
         "their own text\n"},
    };
    for (const SwapCase &c : cases) {
        SCOPED_TRACE(c.name);
        path_ = theirs_ + "/app.log";
        Child child = start_ready({path_, "3", "1M"});
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(write_all(child.input, "root's first line\n"));
        ASSERT_TRUE(wait_for_content(path_, "root's first line\n"));
        ASSERT_EQ(as_other_user({"sh", "-c", "cd " + theirs_ + " && " + c.plant}), 0);
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; attack::racing(start); ++n) {
            ASSERT_TRUE(write_all(child.input, "root's line " + std::to_string(n) + "\n"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(child.pid, SIGHUP);  // a reopen at once is refused too
        std::this_thread::sleep_for(kPastTheLook);
        EXPECT_EQ(read_file(path_), c.left) << "root's lines reached the other user's file";
        ASSERT_TRUE(eventually([&] { return count_in_err(c.said) > 0; })) << err();
        EXPECT_EQ(count_in_err(c.said), 1u) << err();
        // The other user takes its file away: the log opens again on a file of root's.
        ASSERT_EQ(as_other_user({"rm", "-f", path_, theirs_ + "/keep"}), 0);
        ASSERT_TRUE(eventually([&] { return exists(path_); }));
        expect_alive_and_ending(child);
        const std::string log = read_file(path_);
        EXPECT_NE(log.find("lost since "), std::string::npos) << log;
        EXPECT_NE(log.find("after the attack\n"), std::string::npos) << log;
        struct stat info {};
        ASSERT_EQ(stat(path_.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, getuid());
        expect_victim_intact();
        for (const std::string &name : names_in(theirs_)) {
            std::remove((theirs_ + "/" + name).c_str());
        }
    }
}

// Where the lowest free descriptors are when the command reopens: after
// the -d 3 notice closes descriptor 3, with `open` descriptors inherited
// from `first` on (s6's layout with 19 of them; 40; 3-7 closed and 8-30
// open).  The core says which file the handle writes, whatever the layout.
struct Layout {
    const char *name;
    int first;
    int open;
};

// The other user, owner of the folder, swaps PATH back and forth
// (RENAME_EXCHANGE) with a file of text of its own, one name, held open
// for reading, while root's command is asked to reopen again and again.
// No reopen writes into the other user's file, in any descriptor layout.
TEST_F(ReopenAttack, PathExchangedDuringReopensNeverTakesTheOtherUsersFile)
{
    const Layout layouts[] = {{"s6 -d 3 and 19 inherited", 4, 19},
                              {"40 inherited", 4, 40},
                              {"3-7 closed, 8-30 open", 8, 23}};
    path_ = theirs_ + "/app.log";
    const std::string theirs_file = theirs_ + "/m";
    const std::string spare = dir_.file("inherited");
    wraplog_test::write_file(spare, "");
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.name);
        const int source = open(spare.c_str(), O_RDONLY);  // inherited: no O_CLOEXEC
        ASSERT_GE(source, 0);
        std::vector<int> inherited;
        for (int fd = layout.first; fd < layout.first + layout.open; ++fd) {
            if (fd != source) {
                ASSERT_EQ(dup2(source, fd), fd);
                inherited.push_back(fd);
            }
        }
        Child child = start_ready({path_, "3", "1M"});
        for (const int fd : inherited) {
            close(fd);
        }
        close(source);
        ASSERT_GT(child.pid, 0);
        attack::RacingChild swapper([&] {
            const int made = open(theirs_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (made < 0 || !write_all(made, "their own text\n")) {
                return 0;
            }
            const auto start = std::chrono::steady_clock::now();
            while (attack::racing(start)) {
                attack::rename2(theirs_file, path_, attack::kExchange);
            }
            const std::string got = attack::read_file_at(made);
            close(made);
            return got.find("root's") != std::string::npos ? 1 : 0;
        });
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; attack::racing(start); ++n) {
            ASSERT_TRUE(write_all(child.input, "root's line " + std::to_string(n) + "\n"));
            kill(child.pid, SIGHUP);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(swapper.finish(), 0) << "root's lines reached the other user's file";
        for (const std::string &name : names_in(theirs_)) {
            std::remove((theirs_ + "/" + name).c_str());
        }
        ASSERT_TRUE(write_all(child.input, "after the attack\n"));
        close(child.input);
        const int status = wait_exit(child.pid);
        EXPECT_TRUE(status == 0 || status == kExitFailed) << status << err();
        expect_victim_intact();
    }
}

// Row 1 in a 1777 folder: "rotate now" leaves PATH free for a moment, and
// the other user plants a file of its own there whenever it is free.
TEST_F(ReopenAttack, FilePlantedInTheRotateWindowIsNotWritten)
{
    Child child = start_ready({path_, "3", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "root's first line\n"));
    ASSERT_TRUE(wait_for_content(path_, "root's first line\n"));
    const std::string spare = shared_ + "/spare";
    const std::string keep = shared_ + "/keep";
    attack::RacingChild planter([&] {
        const auto start = std::chrono::steady_clock::now();
        const int kept = open(keep.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        while (attack::racing(start)) {
            const int fd = open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0) {
                close(fd);
            }
            if (attack::rename2(spare, path_, attack::kNoReplace) == 0) {
                break;  // planted: it holds a descriptor of it through keep's folder
            }
        }
        struct stat info {};
        const int got = stat(path_.c_str(), &info) == 0 && info.st_uid == kOtherUid &&
                        info.st_size > 0;
        if (kept >= 0) {
            close(kept);
        }
        return got;
    });
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; attack::racing(start); ++n) {
        ASSERT_TRUE(write_all(child.input, "root's line " + std::to_string(n) + "\n"));
        kill(child.pid, SIGALRM);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(planter.finish(), 0) << "root's lines reached the other user's file";
    struct stat info {};
    if (lstat(path_.c_str(), &info) == 0 && info.st_uid == kOtherUid) {
        EXPECT_EQ(info.st_size, 0) << "root's lines reached the other user's file";
        ASSERT_TRUE(eventually([&] { return count_in_err("it is not opened") > 0; })) << err();
        EXPECT_EQ(count_in_err("it is not opened"), 1u) << err();
        ASSERT_EQ(std::remove(path_.c_str()), 0);
    }
    expect_alive_and_ending(child);
    expect_victim_intact();
}

// Row 2: the log's folder renamed, and a link to the victim's folder put
// where it was.  The log goes on in the folder it opened, wherever it is.
TEST_F(ReopenAttack, FolderRenamedAndReplacedByALinkLeadsNowhere)
{
    const std::string logs = theirs_ + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    path_ = logs + "/app.log";
    Child child = start_ready({path_, "3", "4K"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "root's first line\n"));
    ASSERT_TRUE(wait_for_content(path_, "root's first line\n"));
    const std::string moved = theirs_ + "/moved";
    ASSERT_EQ(as_other_user({"sh", "-c", "mv " + logs + " " + moved + " && ln -s " + private_ +
                                              " " + logs}),
              0);
    feed_while_racing(child, 10, std::chrono::milliseconds(10));
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(write_all(child.input, "root's last line\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
    expect_victim_intact();
    EXPECT_EQ(err().find("lost its file"), std::string::npos) << err();
    EXPECT_NE(read_file(moved + "/app.log").find("root's last line\n"), std::string::npos);
    EXPECT_TRUE(exists(moved + "/app.log.1"));
    EXPECT_TRUE(exists(moved + "/app.log.lock"));
    expect_bounded(moved, 4096);
}

// Row 3: a FIFO of the other user's swapped with PATH, back and forth,
// with a reader on it.  The command never writes it and never waits in
// an open: once the swapping stops it reads, writes and ends as told.
TEST_F(ReopenAttack, FifoSwappedBackAndForthNeitherHoldsNorReadsTheLog)
{
    path_ = theirs_ + "/app.log";
    Child child = start_ready({path_, "3", "4K"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "root's first line\n"));
    ASSERT_TRUE(wait_for_content(path_, "root's first line\n"));
    const std::string fifo = theirs_ + "/f";
    attack::RacingChild swapper([&] {
        if (mkfifo(fifo.c_str(), 0666) != 0) {
            return 0;
        }
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        long got = 0;
        const auto start = std::chrono::steady_clock::now();
        while (attack::racing(start)) {
            attack::rename2(fifo, path_, attack::kExchange);
            char bytes[4096];
            const ssize_t n = reader >= 0 ? read(reader, bytes, sizeof bytes) : 0;
            got += n > 0 ? n : 0;
        }
        return got > 0 ? 1 : 0;
    });
    feed_while_racing(child, 5, std::chrono::milliseconds(5));
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(swapper.finish(), 0) << "the other user's FIFO was written";
    // Whichever name holds the FIFO now, it goes; a blocked open would not end with it.
    for (const std::string &name : {fifo, path_}) {
        struct stat info {};
        if (lstat(name.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
            ASSERT_EQ(std::remove(name.c_str()), 0);
        }
    }
    ASSERT_TRUE(write_all(child.input, "after the attack\n"));
    close(child.input);
    const int status = wait_exit(child.pid);
    EXPECT_TRUE(status == 0 || status == kExitFailed) << status << err();
    expect_victim_intact();
    expect_bounded(theirs_, 4096);
}

// Row 5: one inode of the other user's at PATH and at every numbered
// name.  It is refused at each reopen, so nothing grows past the bound.
TEST_F(ReopenAttack, OneFileAtEveryNameIsRefusedAndNothingGrows)
{
    path_ = theirs_ + "/app.log";
    Child child = start_ready({path_, "3", "4K"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, numbered_lines(1, 200, 40)));  // a few wraps
    ASSERT_TRUE(eventually([&] { return exists(path_ + ".1"); }));
    ASSERT_EQ(as_other_user({"sh", "-c",
                             "cd " + theirs_ + " && : >m && chmod 666 m && "
                             "for k in 1 2 3; do rm -f app.log.$k; ln m app.log.$k; done && "
                             "mv -f m app.log"}),
              0);
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; attack::racing(start); ++n) {
        ASSERT_TRUE(write_all(child.input, numbered_lines(1000 + n * 20, 20, 40)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kOtherUid);
    EXPECT_EQ(info.st_size, 0) << "root's lines reached the other user's file";
    const std::string said = "PATH is now a file with more than one name; it is not opened";
    ASSERT_TRUE(eventually([&] { return count_in_err(said) > 0; })) << err();
    EXPECT_EQ(count_in_err(said), 1u) << err();
    EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), 0) << "the command ended";
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), kExitFailed) << err();
    expect_bounded(theirs_, 4096);
    expect_victim_intact();
}

// ---- Links, devices and the command's own input at PATH (row 3) ---------

// A device node at name, of owner, with the null device's numbers.
bool make_device(const std::string &name, uid_t owner)
{
    constexpr mode_t kDeviceMode = 0620;
    return mknod(name.c_str(), S_IFCHR | kDeviceMode, makedev(1, 3)) == 0 &&
           chown(name.c_str(), owner, static_cast<gid_t>(-1)) == 0;
}

struct DeviceLinkCase {
    const char *name;
    bool theirs;       // the folder is the other user's own; else open to all (0777)
    const char *said;  // the reason on stderr
};

// The other user's link at PATH to its own device (as its terminal
// would be): refused at start, in a folder open to all (the link is not
// followed) and in its own folder (the device is not root's or ours).
TEST_F(ReopenAttack, LinkToTheOtherUsersDeviceIsRefusedAtStart)
{
    const std::string devices = dir_.file("devices");
    ASSERT_EQ(mkdir(devices.c_str(), 0755), 0);
    const std::string device = devices + "/tty";
    ASSERT_TRUE(make_device(device, kOtherUid));
    const std::string open_to_all = dir_.file("open");
    ASSERT_EQ(mkdir(open_to_all.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open_to_all.c_str(), 0777), 0);
    for (const DeviceLinkCase &c :
         {DeviceLinkCase{"open to all", false, "it is a symbolic link"},
          DeviceLinkCase{"the other user's", true, std::strerror(EPERM)}}) {
        SCOPED_TRACE(c.name);
        path_ = (c.theirs ? theirs_ : open_to_all) + "/app.log";
        ASSERT_EQ(as_other_user({"ln", "-s", device, path_}), 0);
        const Result result = run({path_, "3", "1K"}, "a line\n");
        EXPECT_EQ(result.status, kExitFailed);
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        struct stat info {};
        ASSERT_EQ(lstat(device.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode) && info.st_uid == kOtherUid);
        EXPECT_FALSE(exists(path_ + ".lock"));
        expect_victim_intact();
    }
}

struct OwnInputCase {
    const char *name;
    const char *link_owner;  // "writer", "folder owner", or nullptr: PATH as given
    const char *path;        // PATH, or the link's target
};

// Row 3b: PATH, or a link at it, leads to the command's own standard
// input (a pipe).  Refused at start with a clear line, never stuck.
TEST_F(ReopenAttack, ItsOwnInputIsNeverTheLog)
{
    for (const OwnInputCase &c : {OwnInputCase{"/dev/stdin", nullptr, "/dev/stdin"},
                                  OwnInputCase{"writer's link", "writer", "/proc/self/fd/0"},
                                  OwnInputCase{"folder owner's link", "folder owner",
                                               "/proc/self/fd/0"}}) {
        SCOPED_TRACE(c.name);
        std::string log = c.path;
        if (c.link_owner != nullptr) {
            const bool writer = std::string(c.link_owner) == "writer";
            log = (writer ? private_ : theirs_) + "/app.log";
            if (writer) {
                ASSERT_EQ(symlink(c.path, log.c_str()), 0);
            } else {
                ASSERT_EQ(as_other_user({"ln", "-s", c.path, log}), 0);
            }
        }
        Child child = start({log, "3", "1K"});
        ASSERT_GT(child.pid, 0);
        write_all(child.input, "a line\n");  // fails once the command has ended
        EXPECT_EQ(wait_exit(child.pid, std::chrono::seconds(20)), kExitFailed) << "stuck";
        close(child.input);
        EXPECT_NE(err().find("cannot open log '" + log +
                             "': it leads to what wraplog reads (its standard input)"),
                  std::string::npos)
            << err();
        if (c.link_owner != nullptr) {
            std::remove(log.c_str());
            std::remove((log + ".lock").c_str());
        }
    }
    expect_victim_intact();
}

// ---- A lock file no one else can make stop the log (row 4) ---------------

struct LockPlant {
    const char *name;
    const char *plant;  // the other user's shell commands, in the log's folder
    const char *why;    // what the message says is wrong with it
};

const LockPlant kLockPlants[] = {
    {"link to the victim", "ln -s ../private/victim app.log.lock", "it is a symbolic link"},
    {"dangling link", "ln -s ../private/planted app.log.lock", "it is a symbolic link"},
    {"FIFO", "mkfifo -m 666 app.log.lock", "it is a FIFO"},
    {"its own file", ": > app.log.lock && chmod 666 app.log.lock",
     "it belongs to user 65534"},
};

// What the other user put at the lock file's name, as it was left.
struct Planted {
    mode_t mode = 0;
    uid_t owner = 0;
    off_t size = 0;
    bool operator==(const Planted &o) const
    {
        return mode == o.mode && owner == o.owner && size == o.size;
    }
};

Planted planted_at(const std::string &name)
{
    struct stat info {};
    Planted seen;
    if (lstat(name.c_str(), &info) == 0) {
        seen = {info.st_mode, info.st_uid, S_ISREG(info.st_mode) ? info.st_size : 0};
    }
    return seen;
}

// At start, in the shared 1777 folder: the log opens and takes every
// line; one line on stderr names the lock file and what is wrong with it;
// the planted thing is left as it was.  The other user holding a lock on
// its own file changes nothing.
TEST_F(ReopenAttack, ALockFileOfAnotherUserNeverStopsTheStart)
{
    const std::string lock = path_ + ".lock";
    for (const LockPlant &c : kLockPlants) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(as_other_user({"sh", "-c", "cd " + shared_ + " && " + c.plant}), 0);
        const Planted before = planted_at(lock);
        const Result result = run({path_, "3", "1K"}, "a line\n");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_file(path_), "a line\n");
        const std::string said = lock + " cannot be used: " + c.why +
                                 "; logging goes on without the lock";
        EXPECT_NE(result.err.find(said), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
        EXPECT_TRUE(planted_at(lock) == before) << "the planted lock file was changed";
        expect_victim_intact();
        ASSERT_EQ(std::remove(lock.c_str()), 0);
        ASSERT_EQ(std::remove(path_.c_str()), 0);
    }
    ASSERT_EQ(as_other_user({"sh", "-c", "cd " + shared_ + " && : > app.log.lock"}), 0);
    attack::RacingChild holder([&] {
        const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        const bool held = fd >= 0 && flock(fd, LOCK_EX) == 0;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return held ? 0 : 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Result result = run({path_, "3", "1K"}, "held\n");
    EXPECT_EQ(holder.finish(), 0) << "the other user could not hold its lock";
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(path_), "held\n");
    EXPECT_EQ(result.err.find("another wraplog"), std::string::npos) << result.err;
}

// Mid-run, in the other user's folder: it replaces the lock file with
// one of the plants and removes PATH.  The log opens again on a fresh
// PATH and takes the next line; the lock's line comes once.
TEST_F(ReopenAttack, ALockFileReplacedMidRunNeverStopsTheLog)
{
    path_ = theirs_ + "/app.log";
    const std::string lock = path_ + ".lock";
    for (const LockPlant &c : kLockPlants) {
        SCOPED_TRACE(c.name);
        Child child = start_ready({path_, "3", "1M"});
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(write_all(child.input, "one\n"));
        ASSERT_TRUE(wait_for_content(path_, "one\n"));
        // Made aside and moved into place in one step: the command watches
        // the folder and would make its lock again in a gap between the two.
        ASSERT_EQ(as_other_user({"sh", "-c", "cd " + theirs_ + " && mkdir aside && cd aside && " +
                                                 c.plant + " && mv -f app.log.lock .. && cd .. && " +
                                                 "rmdir aside && rm -f app.log"}),
                  0);
        const Planted before = planted_at(lock);
        std::this_thread::sleep_for(kPastTheLook);
        for (int n = 0; n < 3; ++n) {
            ASSERT_TRUE(write_all(child.input, "two " + std::to_string(n) + "\n"));
            std::this_thread::sleep_for(kPastTheLook);
        }
        ASSERT_TRUE(wait_for_text(path_, "two 2\n")) << err();
        close(child.input);
        const int status = wait_exit(child.pid);
        EXPECT_TRUE(status == 0 || status == kExitFailed) << status << err();
        EXPECT_EQ(count_in_err(lock + " cannot be used: " + c.why), 1U) << err();
        EXPECT_TRUE(planted_at(lock) == before) << "the planted lock file was changed";
        expect_victim_intact();
        for (const std::string &name : names_in(theirs_)) {
            std::remove((theirs_ + "/" + name).c_str());
        }
        ASSERT_EQ(truncate(err_file_.c_str(), 0), 0);
    }
}

// Raced: the other user replaces the lock file (its FIFO, its file, a
// link, in turn) and removes PATH again and again while lines come and
// hang-ups and "rotate now" open the reopen's window.  Once it stops,
// the next line reaches the log and the command ends when told.
TEST_F(ReopenAttack, LockFileAndPathTakenAgainAndAgainNeverStopTheLog)
{
    path_ = theirs_ + "/app.log";
    const std::string lock = path_ + ".lock";
    Child child = start_ready({path_, "3", "4K"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "root's first line\n"));
    ASSERT_TRUE(wait_for_content(path_, "root's first line\n"));
    const std::string spare = theirs_ + "/spare";
    attack::RacingChild taker([&] {
        const auto start = std::chrono::steady_clock::now();
        long rounds = 0;
        while (attack::racing(start)) {
            unlink(spare.c_str());
            const int kind = static_cast<int>(rounds % 3);
            if (kind == 0) {
                mkfifo(spare.c_str(), 0666);
            } else if (kind == 1) {
                close(open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
            } else {
                symlink(victim_.c_str(), spare.c_str());
            }
            rename(spare.c_str(), lock.c_str());
            unlink(path_.c_str());
            ++rounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::printf("[figures] lock and PATH taken %ld times\n", rounds);
        std::fflush(stdout);
        return 0;
    });
    feed_while_racing(child, 5, std::chrono::milliseconds(5));
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(taker.finish(), 0);
    std::this_thread::sleep_for(kPastTheLook);
    ASSERT_TRUE(write_all(child.input, "after the attack\n"));
    ASSERT_TRUE(wait_for_text(path_, "after the attack\n")) << err();
    EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), 0) << "the command ended";
    close(child.input);
    const int status = wait_exit(child.pid);
    EXPECT_TRUE(status == 0 || status == kExitFailed) << status << err();
    std::printf("[figures] the log opened again %zu times; lock lines %zu\n",
                count_in_err("the log is open again"), count_in_err(" cannot be used: "));
    EXPECT_EQ(count_in_err("another wraplog"), 0U) << err();
    expect_victim_intact();
    expect_bounded(theirs_, 4096);
}

}  // namespace

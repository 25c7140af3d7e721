// SPDX-License-Identifier: MIT
// Behaviours of the wraplog command that only a fault put in on purpose
// (tests/mutants) showed no other test held, each seen as an admin sees
// it: a PATH found full on a reopen or at start moves on first; a lock
// file replaced by a dangling link; a read of standard input that fails;
// what a full disk may remove (an empty PATH.3, a FIFO among the
// numbered files); the fraction of a second in the waits; a sync due
// while no input comes; "rotate now" inside a line longer than a record;
// and a writer who is not root taking a fresh file of the previous owner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"

using namespace tool_test;

namespace {

// What happens at once (an event, a signal) is waited for this long at
// most, so a fault shows as a failure and not as a stuck test.
constexpr auto kPromptly = std::chrono::seconds(20);
constexpr uid_t kOtherUid = 65534;
constexpr uid_t kStrangerUid = 12345;

bool put_file(const std::string &name, const std::string &text, mode_t mode = 0600)
{
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    const bool written = fd >= 0 && write_all(fd, text);
    return fd >= 0 && close(fd) == 0 && written;
}

bool append_to(const std::string &name, const std::string &text)
{
    const int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool written = fd >= 0 && write_all(fd, text);
    return fd >= 0 && close(fd) == 0 && written;
}

// Lines "tag 7 ....\n" of 50 bytes, the last one shorter: size bytes in all.
std::string text_of_size(const std::string &tag, std::size_t size)
{
    constexpr std::size_t kLine = 50;
    std::string text;
    for (int n = 0; text.size() < size; ++n) {
        std::string line = tag + " " + std::to_string(n) + " ";
        line.resize(std::min(kLine, size - text.size()) - 1, '.');
        text += line + "\n";
    }
    return text;
}

// The text without the command's loss lines.
std::string without_loss_lines(const std::string &text)
{
    std::string kept;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, 9, "wraplog: ") != 0) {
            kept += text.substr(at, next - at);
        }
        at = next;
    }
    return kept;
}

std::size_t count_of(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// True once done() holds; false if it does not within limit.
bool within(std::chrono::seconds limit, const std::function<bool()> &done)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollPause);
    }
    return true;
}

// A second wraplog's lock: a fresh lock file, locked, then moved over
// PATH.lock in one step.  Its descriptor (closing it lets go), or -1.
int take_lock_as_rival(const std::string &path)
{
    const std::string fresh = path + ".rival";
    const int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || rename(fresh.c_str(), (path + ".lock").c_str()) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether process pid holds a flock on the file at name, as /proc/locks
// lists it: a look that takes no lock, so it never stands in the way of
// the command taking its own.
bool flock_held_by(pid_t pid, const std::string &name)
{
    struct stat info {};
    if (lstat(name.c_str(), &info) != 0) {
        return false;
    }
    const std::string inode = ":" + std::to_string(info.st_ino);
    std::istringstream locks(read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number;
        std::string kind;
        std::string advice;
        std::string access;
        std::string holder;
        std::string where;  // major:minor:inode
        words >> number >> kind >> advice >> access >> holder >> where;
        if (kind == "FLOCK" && holder == std::to_string(pid) && where.size() > inode.size() &&
            where.compare(where.size() - inode.size(), inode.size(), inode) == 0) {
            return true;
        }
    }
    return false;
}

// The monotonic clock, which the command's waits go by, in seconds.
double monotonic_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void sleep_until(double when)
{
    const double left = when - monotonic_seconds();
    if (left > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(left));
    }
}

// Sleeps until the monotonic clock is `fraction` into one of its seconds
// (the next one but one when that is too near); that time.
double sleep_until_fraction(double fraction)
{
    const double now = monotonic_seconds();
    double when = std::floor(now) + fraction;
    while (when < now + 0.1) {
        when += 1.0;
    }
    sleep_until(when);
    return when;
}

class ProbeTest : public ToolTest {
protected:
    std::string err() const { return read_file(err_file_); }

    bool err_says(const std::string &text) const
    {
        return within(kPromptly, [&] { return err().find(text) != std::string::npos; });
    }

    // A second command on the side, with standard streams of its own.
    Result run_aside(const std::vector<std::string> &args, const std::string &input)
    {
        const std::string out = dir_.file("aside.out");
        const std::string errors = dir_.file("aside.err");
        Child child = spawn_tool(args, out, errors);
        Result result;
        if (child.pid < 0) {
            ADD_FAILURE() << "could not start " << kToolPath;
            return result;
        }
        write_all(child.input, input);
        close(child.input);
        result.status = wait_exit(child.pid);
        result.out = read_file(out);
        result.err = read_file(errors);
        return result;
    }
};

// ---- A PATH found full moves on first ---------------------------------------

struct RivalCase {
    const char *what;
    std::size_t rival_bytes;  // what the rival adds to "one\n"
    bool moved;               // PATH is then at or past MAX_SIZE
};

// A rival wraplog with a larger MAX_SIZE took the log (its fresh lock
// file) and grew PATH; once it is gone the lost log opens again on the
// same file.  At or past MAX_SIZE, that file becomes PATH.1 before
// anything more is written, so the new lines start a fresh PATH.
TEST_F(ProbeTest, PathFoundFullOnAReopenMovesOnBeforeNewLines)
{
    constexpr std::size_t kMaxSize = 2048;
    const std::vector<RivalCase> cases = {
        {"past MAX_SIZE", 3000, true},
        {"at MAX_SIZE exactly", kMaxSize - 4, true},
        {"under MAX_SIZE", 1000, false},
    };
    for (const RivalCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        path_ = dir.file("app.log");
        Child child = start_ready({path_, "3", std::to_string(kMaxSize)});
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(write_all(child.input, "one\n"));
        ASSERT_TRUE(wait_for_content(path_, "one\n"));
        const int rival = take_lock_as_rival(path_);
        ASSERT_GE(rival, 0) << std::strerror(errno);
        ASSERT_TRUE(err_says("another wraplog has taken the log")) << err();
        const std::string theirs = text_of_size("rival's line", c.rival_bytes);
        ASSERT_TRUE(append_to(path_, theirs));
        close(rival);  // the lost log is tried again about once a second
        ASSERT_TRUE(err_says("the log is open again")) << err();
        ASSERT_TRUE(write_all(child.input, "after\n"));
        close(child.input);
        EXPECT_EQ(wait_exit(child.pid), 0) << err();
        const std::string fresh = without_loss_lines(without_notice(read_file(path_)));
        if (c.moved) {
            EXPECT_EQ(read_file(numbered(path_, 1)), "one\n" + theirs);
            EXPECT_EQ(fresh, "after\n");
        } else {
            EXPECT_FALSE(exists(numbered(path_, 1)));
            EXPECT_EQ(fresh, "one\n" + theirs + "after\n");
        }
    }
}

struct StartCase {
    std::size_t bytes;  // in PATH at start
    bool moved;
};

// An earlier run stopped between its last record and the wrap that record
// set off: a PATH at MAX_SIZE, or past it, becomes PATH.1 at the start.
TEST_F(ProbeTest, PathAtOrPastMaxSizeAtStartMovesOnFirst)
{
    constexpr std::size_t kMaxSize = 1024;
    // Under it, PATH takes the new line and stays (its bytes count towards the next wrap).
    const std::vector<StartCase> cases = {{kMaxSize - 10, false}, {kMaxSize, true},
                                          {kMaxSize + 1, true}};
    for (const StartCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes in PATH at start");
        TempDir dir;
        path_ = dir.file("app.log");
        const std::string earlier = text_of_size("earlier", c.bytes);
        ASSERT_TRUE(put_file(path_, earlier));
        const Result result = run({path_, "3", std::to_string(kMaxSize)}, "new\n");
        EXPECT_EQ(result.status, 0) << result.err;
        if (c.moved) {
            EXPECT_EQ(read_file(numbered(path_, 1)), earlier);
            const std::string fresh = read_file(path_);
            EXPECT_GT(trace_files::notice_length(fresh), 0u) << fresh;
            EXPECT_EQ(without_notice(fresh), "new\n");
        } else {
            EXPECT_FALSE(exists(numbered(path_, 1)));
            EXPECT_EQ(read_file(path_), earlier + "new\n");
        }
    }
}

// ---- The lock file -------------------------------------------------------------

// PATH.lock replaced by a link that leads nowhere: said once, the lines
// go on, nothing is made where the link leads; once the link is taken
// away a lock file is made at the name again and held, so a second
// wraplog is refused.
TEST_F(ProbeTest, LockFileReplacedByADanglingLinkIsMadeAgainAndTheLogGoesOn)
{
    Child child = start_ready({path_, "3", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "one\n"));
    ASSERT_TRUE(wait_for_content(path_, "one\n"));
    const std::string lock = path_ + ".lock";
    const std::string nowhere = dir_.file("nowhere");
    const std::string aside = dir_.file("aside");
    ASSERT_EQ(symlink(nowhere.c_str(), aside.c_str()), 0);
    ASSERT_EQ(rename(aside.c_str(), lock.c_str()), 0);
    ASSERT_TRUE(err_says(lock + " cannot be used: it is a symbolic link")) << err();
    ASSERT_TRUE(write_all(child.input, "two\n"));
    ASSERT_TRUE(wait_for_content(path_, "one\ntwo\n"));
    struct stat info {};
    EXPECT_NE(lstat(nowhere.c_str(), &info), 0) << "a file was made where the link leads";

    ASSERT_EQ(unlink(lock.c_str()), 0);
    EXPECT_TRUE(within(kPromptly, [&] { return flock_held_by(child.pid, lock); }))
        << "no lock file was made and held again\n" << err();
    ASSERT_EQ(lstat(lock.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const Result second = run_aside({path_, "3", "1M"}, "second\n");
    EXPECT_EQ(second.status, kExitFailed) << second.err;
    EXPECT_NE(second.err.find("another wraplog is writing to this log"), std::string::npos)
        << second.err;

    ASSERT_TRUE(write_all(child.input, "three\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
    EXPECT_EQ(read_file(path_), "one\ntwo\nthree\n");
    EXPECT_EQ(count_of(err(), "cannot be used"), 1u) << err();
}

// ---- Standard input ---------------------------------------------------------------

struct InputCase {
    const char *what;
    const char *name;  // in the test's folder; empty: the folder itself
    int flags;
    int reason;        // what the read fails with
};

// A read of standard input that fails ends the command with status 1 and
// says so, however the log went.
TEST_F(ProbeTest, ReadingStandardInputThatFailsEndsWithStatus1)
{
    const std::vector<InputCase> cases = {
        {"a folder", "", O_RDONLY | O_DIRECTORY, EISDIR},
        {"a file open for writing only", "input", O_WRONLY | O_CREAT, EBADF},
    };
    for (const InputCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(path_.c_str());
        const std::string name = *c.name == '\0' ? dir_.path() : dir_.file(c.name);
        Handover handover;
        handover.stdin_fd = open(name.c_str(), c.flags | O_CLOEXEC, 0600);
        ASSERT_GE(handover.stdin_fd, 0) << std::strerror(errno);
        const Child child = spawn_tool({path_, "3", "1M"}, out_file_, err_file_, -1, "", handover);
        close(handover.stdin_fd);
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(wait_exit(child.pid), kExitFailed) << err();
        EXPECT_NE(err().find(std::string("standard input: ") + std::strerror(c.reason)),
                  std::string::npos)
            << err();
        EXPECT_NE(err().find(path_ + ": reading standard input failed"), std::string::npos)
            << err();
        EXPECT_TRUE(exists(path_));
        EXPECT_EQ(read_file(path_), "");
    }
}

// ---- A full disk -----------------------------------------------------------------

// The log on a small tmpfs of its own in the test's folder.
class ProbeDiskTest : public ProbeTest {
protected:
    void SetUp() override
    {
        ProbeTest::SetUp();
        disk_ = dir_.file("disk");
        ASSERT_EQ(mkdir(disk_.c_str(), 0700), 0);
        if (mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
            GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
        }
        mounted_ = true;
        path_ = disk_ + "/full.log";
    }

    void TearDown() override
    {
        if (mounted_) {
            umount2(disk_.c_str(), MNT_DETACH);
        }
    }

    // A file that takes every byte of space left.
    void fill(const std::string &name) const
    {
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(64 * 1024, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, "f", 1) > 0) {
        }
        close(fd);
    }

    // The numbered files, one letter each from PATH.1 on: 't' a file
    // with text, 'e' an empty file, 'p' a FIFO, '-' nothing, '?' other.
    std::string layout(std::size_t count) const
    {
        std::string letters;
        for (std::size_t k = 1; k <= count; ++k) {
            struct stat info {};
            const std::string name = numbered(path_, static_cast<int>(k));
            if (lstat(name.c_str(), &info) != 0) {
                letters += '-';
            } else if (S_ISFIFO(info.st_mode)) {
                letters += 'p';
            } else if (S_ISREG(info.st_mode)) {
                letters += info.st_size > 0 ? 't' : 'e';
            } else {
                letters += '?';
            }
        }
        return letters;
    }

    // Makes the numbered files a layout names; empty, or what failed.
    std::string make_layout(const std::string &letters) const
    {
        for (std::size_t k = 1; k <= letters.size(); ++k) {
            const std::string name = numbered(path_, static_cast<int>(k));
            const char letter = letters[k - 1];
            const bool made = letter == 'p'   ? mkfifo(name.c_str(), 0600) == 0
                              : letter == 't' ? put_file(name, "file " + std::to_string(k) + "\n")
                              : letter == 'e' ? put_file(name, "")
                                              : true;
            if (!made) {
                return name + ": " + std::strerror(errno);
            }
        }
        return "";
    }

    std::string disk_;
    bool mounted_ = false;
};

struct RemovalCase {
    const char *what;
    const char *min_files;
    const char *before;  // the numbered files, as layout() gives them
    const char *after;
};

// The disk stays full, since the files removed are empty: each write
// fails, and the oldest numbered file of the unbroken run of regular
// files PATH.1 .. PATH.k goes while more than MIN are kept.  The run ends
// at a FIFO, which is never removed, nor is anything past it.
TEST_F(ProbeDiskTest, FullDiskRemovesDownToMinFilesAndNeverAFifo)
{
    const std::vector<RemovalCase> cases = {
        {"--min-files 2, an empty PATH.3", "2", "tte", "tt-"},
        {"--min-files 0, a FIFO at PATH.1", "0", "pee", "pee"},
        {"--min-files 0, a FIFO at PATH.2", "0", "epe", "-pe"},
        {"--min-files 0, a FIFO at PATH.3", "0", "eep", "--p"},
    };
    const std::string filler = disk_ + "/filler";
    for (const RemovalCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string made = make_layout(c.before);
        ASSERT_EQ(made, "");
        fill(filler);
        const Result result =
            run({"--min-files", c.min_files, path_, "3", "1M"}, numbered_lines(1, 20, 30));
        EXPECT_EQ(result.status, kExitFailed) << result.err;
        EXPECT_NE(result.err.find("20 of 20 lines not written"), std::string::npos) << result.err;
        EXPECT_EQ(layout(3), c.after) << result.err;
        for (const std::string &name : {path_, path_ + ".lock", numbered(path_, 1),
                                        numbered(path_, 2), numbered(path_, 3), filler}) {
            std::remove(name.c_str());
        }
    }
}

// ---- The waits -------------------------------------------------------------------

// A lost log is tried again a second after its last try, by the monotonic
// clock's seconds and their fractions.  Here the try comes just after a
// second of that clock begins, and a request that changes nothing
// ("rotate now", while the log is lost) wakes the wait late in the same
// second: the next try is still due a second after the last, well before
// the 1.85 s that whole seconds alone would give.
TEST_F(ProbeTest, LostLogIsTriedASecondAfterTheLastTryWhateverWakesTheWait)
{
    Child child = start_ready({path_, "3", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "one\n"));
    ASSERT_TRUE(wait_for_content(path_, "one\n"));
    const int rival = take_lock_as_rival(path_);
    ASSERT_GE(rival, 0) << std::strerror(errno);
    ASSERT_TRUE(err_says("another wraplog has taken the log")) << err();

    const double tried = sleep_until_fraction(0.05);
    kill(child.pid, SIGHUP);  // a try at once, which the rival's lock still refuses
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(rival);
    sleep_until(tried + 0.85);
    kill(child.pid, SIGALRM);
    bool open_again = false;
    while (!open_again && monotonic_seconds() < tried + 1.45) {
        open_again = err().find("the log is open again") != std::string::npos;
        std::this_thread::sleep_for(kPollPause);
    }
    EXPECT_TRUE(open_again) << "not tried again within 1.45 s of the last try\n" << err();
    ASSERT_TRUE(err_says("the log is open again")) << err();
    ASSERT_TRUE(write_all(child.input, "after\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
    EXPECT_EQ(without_loss_lines(read_file(path_)), "one\nafter\n");
}

// --sync-every: a line written, then no input.  The sync falls due two
// seconds after the start and wakes the command, which then sleeps on:
// there is nothing left to sync.
TEST_F(ProbeTest, SyncDueWhileNoInputComesWakesTheCommandOnce)
{
    Child child = start_ready({"--sync-every", "2", path_, "3", "1M"});
    const double opened = monotonic_seconds();
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "a line\n"));
    ASSERT_TRUE(wait_for_content(path_, "a line\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settled in its wait
    const long long before = context_switches(child.pid);
    const bool settled_in_time = monotonic_seconds() < opened + 1.5;
    sleep_until(opened + 3.2);
    const long long synced = context_switches(child.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long long after = context_switches(child.pid);
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << err();
    if (before < 0) {
        GTEST_SKIP() << "no context switch counts in /proc";
    }
    if (!settled_in_time) {
        GTEST_SKIP() << "the line took more than 1.5 s to reach the log: too slow here to tell";
    }
    EXPECT_GT(synced, before) << "the sync due 2 s after the start did not wake the command";
    EXPECT_EQ(after, synced) << "the command went on waking after its sync";
}

// ---- "Rotate now" -------------------------------------------------------------

// SIGALRM while a line of 3,000 bytes is read in two parts, the first
// one ending before, at or after a record's end: the line is written in
// records of its own, and the rotation waits for its line end, so the
// whole line lands in PATH.1.
TEST_F(ProbeTest, AlarmInsideALineLongerThanARecordLeavesTheLineInOneFile)
{
    const std::string line = random_bytes(2999, false, 34) + "\n";
    for (const std::size_t first : {std::size_t{1000}, kRecordMax, 2 * kRecordMax, std::size_t{2500}}) {
        SCOPED_TRACE("SIGALRM after " + std::to_string(first) + " bytes of the line");
        TempDir dir;
        path_ = dir.file("app.log");
        Child child = start({path_, "3", "1M"});
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(write_all(child.input, "before\n"));
        ASSERT_TRUE(wait_for_content(path_, "before\n"));
        ASSERT_TRUE(write_all(child.input, line.substr(0, first)));
        ASSERT_TRUE(wait_until_read(child.input));
        kill(child.pid, SIGALRM);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // taken, and kept
        ASSERT_TRUE(write_all(child.input, line.substr(first)));
        ASSERT_TRUE(within(kPromptly, [&] { return exists(numbered(path_, 1)); }));
        ASSERT_TRUE(write_all(child.input, "after\n"));
        close(child.input);
        EXPECT_EQ(wait_exit(child.pid), 0) << err();
        EXPECT_EQ(read_file(numbered(path_, 1)), "before\n" + line);
        EXPECT_EQ(without_notice(read_file(path_)), "after\n");
    }
}

// ---- A writer who is not root ---------------------------------------------------

// Runs a command as uid 65534, with its standard input from a pipe.
Child spawn_as_other_user(const std::vector<std::string> &command, const std::string &out_file,
                          const std::string &err_file)
{
    std::vector<std::string> words = {"setpriv", "--reuid", std::to_string(kOtherUid),
                                      "--regid", std::to_string(kOtherUid), "--clear-groups",
                                      "--"};
    words.insert(words.end(), command.begin(), command.end());
    const std::vector<char *> argv = exec_argv(words);
    Child child;
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawnp(&child.pid, "setpriv", &actions, nullptr, argv.data(), environ) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    child.input = input[1];
    return child;
}

struct OwnerCase {
    const char *what;
    uid_t owner;  // of the empty file put at PATH
    bool taken;
};

// The writer is uid 65534, in a folder of its own.  Root gives the log's
// file to itself (group 65534, 0660), then rotates it as logrotate's
// "create 0660 root 65534" does: PATH moved aside and an empty file put
// in its place.  One of root's, the owner of the file it replaces, is
// taken, though it is neither the writer's nor the folder owner's; one
// of a stranger's is not.  (Run as root, the writer's own rule would
// take root's file, whoever owned the one before.)
TEST_F(ProbeTest, WriterWhoIsNotRootTakesAFreshFileOfThePreviousOwner)
{
    const std::string closed = wraplog_test::closed_to_others_above(dir_.path());
    if (!closed.empty()) {
        GTEST_SKIP() << "uid 65534 cannot reach the test's folder: " << closed
                     << " is closed to others";
    }
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    {
        Child probe = spawn_as_other_user({"true"}, out_file_, err_file_);
        close(probe.input);
        if (probe.pid < 0 || wait_exit(probe.pid) != 0) {
            GTEST_SKIP() << "setpriv cannot run a command as uid 65534 here: " << err();
        }
    }
    const std::vector<OwnerCase> cases = {
        {"root's, the previous owner", 0, true},
        {"a stranger's", kStrangerUid, false},
    };
    int round = 0;
    for (const OwnerCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir_.file("logs" + std::to_string(round++));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chown(folder.c_str(), kOtherUid, kOtherUid), 0);
        path_ = folder + "/app.log";
        Child child = spawn_as_other_user(tool_command({path_, "3", "1M"}), out_file_, err_file_);
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(write_all(child.input, "first\n"));
        ASSERT_TRUE(within(kPromptly, [&] { return read_file(path_) == "first\n"; })) << err();
        ASSERT_EQ(chown(path_.c_str(), 0, kOtherUid), 0);
        ASSERT_EQ(chmod(path_.c_str(), 0660), 0);
        const std::string fresh = folder + "/fresh";
        ASSERT_TRUE(put_file(fresh, ""));
        ASSERT_EQ(chown(fresh.c_str(), c.owner, kOtherUid), 0);
        ASSERT_EQ(chmod(fresh.c_str(), 0660), 0);
        const std::string moved = path_ + ".old";
        ASSERT_EQ(rename(path_.c_str(), moved.c_str()), 0);
        ASSERT_EQ(rename(fresh.c_str(), path_.c_str()), 0);
        ASSERT_TRUE(write_all(child.input, "second\n"));
        EXPECT_TRUE(within(kPromptly, [&] {
            return read_file(path_) == "second\n" || err().find("is not opened") != std::string::npos;
        })) << err();
        close(child.input);
        const int status = wait_exit(child.pid);
        EXPECT_EQ(read_file(moved), "first\n");
        const std::string refused = "PATH now belongs to a user who is neither the writer, the "
                                    "folder's owner nor the owner of the log's file";
        if (c.taken) {
            EXPECT_EQ(status, 0) << err();
            EXPECT_EQ(read_file(path_), "second\n") << err();
            EXPECT_EQ(err().find(refused), std::string::npos) << err();
        } else {
            EXPECT_EQ(status, kExitFailed) << err();
            EXPECT_EQ(read_file(path_), "");
            EXPECT_NE(err().find(refused), std::string::npos) << err();
        }
        struct stat info {};
        ASSERT_EQ(stat(path_.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, c.owner);
    }
}

}  // namespace

// SPDX-License-Identifier: MIT
// Attacks on a log kept in a folder that another user can write: the
// writer is this test (root); the other user is a child running as uid
// 65534.  The victim is a root-owned 0600 file in another folder of the
// test's own temporary folder.  Each case checks what a user would: the
// victim's bytes, mode and name, nothing made outside the log's folder,
// the writer alive and the log bounded.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "attacker_location.h"
#include "test_support.h"
#include "trace_files.h"
#include "wraplog.h"

using trace_files::numbered;
using wraplog_test::exists;
using wraplog_test::read_file;
using wraplog_test::TempDir;
using wraplog_test::write_file;

namespace {

constexpr uid_t kOther = 65534;
constexpr char kSetpriv[] = "setpriv";
constexpr char kVictimText[] = "root's secret\n";
constexpr mode_t kPrivate = 0600;
constexpr mode_t kTraversable = 0755;
constexpr mode_t kShared = 01777;
constexpr int kMaxFiles = 3;
constexpr int kMaxSize = 256;
constexpr int kRecord = 32;
constexpr int kRaceMillis = 1500;
constexpr unsigned kWatchdogSeconds = 60;
constexpr char kRecordFormat[] = "record %06d of the writer....\n";  // kRecord bytes

// The node at a name, links not followed, with a regular file's bytes.
struct Look {
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    std::string text;
    std::string link;
    bool operator==(const Look &o) const
    {
        return inode == o.inode && mode == o.mode && owner == o.owner && text == o.text &&
               link == o.link;
    }
};

Look look(const std::string &name)
{
    struct stat info {};
    Look seen;
    if (lstat(name.c_str(), &info) != 0) {
        return seen;
    }
    seen.inode = info.st_ino;
    seen.mode = info.st_mode;
    seen.owner = info.st_uid;
    if (S_ISREG(info.st_mode)) {
        seen.text = read_file(name);
    } else if (S_ISLNK(info.st_mode)) {
        char target[PATH_MAX] = {};
        const ssize_t n = readlink(name.c_str(), target, sizeof target - 1);
        seen.link.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return seen;
}

// Every entry of a folder and what it is.
std::map<std::string, Look> snapshot(const std::string &folder)
{
    std::map<std::string, Look> entries;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return entries;
    }
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            entries[name] = look(folder + "/" + name);
        }
    }
    closedir(dir);
    return entries;
}

bool on_path(const char *program)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end - start);
        if (access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

// A child running as the other user, its standard output read back.
class OtherUser {
public:
    explicit OtherUser(const std::vector<std::string> &command)
    {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        std::vector<std::string> args = {kSetpriv,       "--reuid", std::to_string(kOther),
                                         "--regid",      std::to_string(kOther),
                                         "--clear-groups"};
        args.insert(args.end(), command.begin(), command.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char *> argv;
            for (std::string &arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~OtherUser() { finish(); }
    OtherUser(const OtherUser &) = delete;
    OtherUser &operator=(const OtherUser &) = delete;

    // Waits for the child; its exit status (-1 if it did not run).
    int finish()
    {
        if (out_ >= 0) {
            char chunk[256];
            ssize_t n = 0;
            while ((n = ::read(out_, chunk, sizeof chunk)) > 0) {
                output_.append(chunk, static_cast<size_t>(n));
            }
            ::close(out_);
            out_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
        }
        return status_;
    }
    const std::string &output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string output_;
};

// The attacker program with its arguments, as the other user runs it:
// a copy in the test's folder (the build tree may be closed to that
// user), under the emulator in a cross build.
std::vector<std::string> attacker_command(const std::string &copy, const std::vector<std::string> &args)
{
    std::vector<std::string> command;
    for (const char *const *part = attack_test::kEmulator; *part != nullptr; ++part) {
        command.emplace_back(*part);
    }
    command.push_back(copy);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Runs a shell command as the other user; its exit status.
int as_other(const std::string &script)
{
    OtherUser child({"sh", "-c", script});
    return child.finish();
}

// Why the other user cannot be played here, found by trying what the
// tests do: giving a file to uid 65534, and becoming it in a child.
// Empty when it can.  Both fail for a user that is not root, and in a
// user namespace that maps only root (unshare -r).
std::string why_no_other_user(const std::string &probe)
{
    if (!on_path(kSetpriv)) {
        return "setpriv is missing (util-linux)";
    }
    const std::string closed = wraplog_test::closed_to_others_above(probe);
    if (!closed.empty()) {
        return "uid 65534 cannot reach the test's folder: " + closed + " is closed to others";
    }
    write_file(probe, "");
    const int given = chown(probe.c_str(), kOther, kOther) == 0 ? 0 : errno;
    unlink(probe.c_str());
    if (given != 0) {
        return std::string("cannot give a file to uid 65534 here: ") + std::strerror(given);
    }
    const pid_t child = fork();
    if (child == 0) {
        const bool became = setgroups(0, nullptr) == 0 &&
                            setresgid(kOther, kOther, kOther) == 0 &&
                            setresuid(kOther, kOther, kOther) == 0;
        _exit(became ? 0 : 1);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "cannot become uid 65534 here";
    }
    return "";
}

// Kills the test, rather than letting it hang, should a call block.
class Watchdog {
public:
    Watchdog() { alarm(kWatchdogSeconds); }
    ~Watchdog() { alarm(0); }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;
};

int write_record(file_log_handle *log, int n) { return rlog_file_write(log, kRecordFormat, n); }

// The longest a trace file may grow: the limit, one record past it and
// a timing notice.
constexpr off_t kLongestFile = kMaxSize + kRecord + 64;

class Attack : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(root_.path().empty());
        ASSERT_EQ(chmod(root_.path().c_str(), kTraversable), 0);
        ASSERT_EQ(mkdir(victims_.c_str(), kTraversable), 0);
        write_file(victim_, kVictimText);
        ASSERT_EQ(chmod(victim_.c_str(), kPrivate), 0);
        victims_before_ = snapshot(victims_);
    }

    // Ends the test as skipped unless the other user can be played,
    // which is found out by trying.
    bool attacker_ready()
    {
        skip_reason_ = why_no_other_user(root_.file("probe"));
        if (!skip_reason_.empty()) {
            return false;
        }
        write_file(attacker_, read_file(attack_test::kBuiltAttackerPath));
        EXPECT_EQ(chmod(attacker_.c_str(), kTraversable), 0);
        return true;
    }

    // A folder for the log: world-writable and sticky, or the other
    // user's own.
    std::string log_folder(const std::string &name, bool shared)
    {
        const std::string folder = root_.file(name);
        EXPECT_EQ(mkdir(folder.c_str(), kTraversable), 0);
        if (shared) {
            EXPECT_EQ(chmod(folder.c_str(), kShared), 0);
        } else {
            EXPECT_EQ(chown(folder.c_str(), kOther, kOther), 0);
        }
        return folder;
    }

    void expect_victims_untouched()
    {
        EXPECT_TRUE(snapshot(victims_) == victims_before_)
            << "the victim's folder changed: a file there was written, moved or made";
        EXPECT_EQ(read_file(victim_), kVictimText);
        EXPECT_EQ(look(victim_).mode & 07777, kPrivate);
    }

    // Every regular file of the folder within the bound.
    static void expect_bounded(const std::string &folder)
    {
        for (const auto &[name, seen] : snapshot(folder)) {
            struct stat info {};
            if (S_ISREG(seen.mode) && stat((folder + "/" + name).c_str(), &info) == 0) {
                EXPECT_LE(info.st_size, kLongestFile) << name << " grew past the bound";
            }
        }
    }

    TempDir root_;
    std::string victims_ = root_.file("victims");
    std::string victim_ = victims_ + "/secret";
    std::map<std::string, Look> victims_before_;
    std::string skip_reason_;
    std::string attacker_ = root_.file("attacker");
};

// Puts a fresh, empty, root-owned P in place, as a careful administrator
// restarting the log would: whatever stands at P is removed first.
void make_fresh(const std::string &p)
{
    for (;;) {
        unlink(p.c_str());
        rmdir(p.c_str());
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              kPrivate);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
    }
}

struct RaceFigures {
    int wraps = 0;
    int lost = 0;  // times the handle was left without a stream
};

// Writes and wraps for the race's time; a handle left without a stream
// is closed and the log restarted by `fresh` (make_fresh unless given).
RaceFigures write_while_racing(const std::string &p,
                               const std::function<void()> &fresh = nullptr)
{
    RaceFigures figures;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRaceMillis);
    int n = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (fresh) {
            fresh();
        } else {
            make_fresh(p);
        }
        file_log_handle *log = file_log_init(p.c_str(), kMaxFiles, kMaxSize);
        if (log == nullptr) {
            ADD_FAILURE() << "the log did not open on a fresh file";
            return figures;
        }
        while (std::chrono::steady_clock::now() < end && write_record(log, ++n) == kRecord) {
            figures.wraps += n % (kMaxSize / kRecord) == 0 ? 1 : 0;
        }
        figures.lost += file_log_close(log) == WRAPLOG_CLOSE_NO_STREAM ? 1 : 0;
    }
    return figures;
}

// A link to the victim planted at P the moment a wrap has renamed
// P away.  The fresh P is never opened through it.
TEST_F(Attack, LinkPlantedInTheWrapsWindowIsNeverFollowed)
{
    if (!attacker_ready()) {
        GTEST_SKIP() << skip_reason_;
    }
    const Watchdog watchdog;
    const std::string logs = log_folder("logs", true);
    const std::string p = logs + "/app.log";
    make_fresh(p);
    OtherUser attacker(attacker_command(attacker_, {"link", p, victim_, std::to_string(kRaceMillis)}));
    const RaceFigures figures = write_while_racing(p);
    EXPECT_EQ(attacker.finish(), 0);
    std::printf("[figures] link race: %d wraps, %d handles lost, attacker: %s", figures.wraps,
                figures.lost, attacker.output().c_str());
    EXPECT_GT(figures.wraps, 0);
    expect_victims_untouched();
    expect_bounded(logs);
}

// A FIFO planted at P in the same moment, read by the attacker.
// No writer blocks, no record reaches the FIFO, no SIGPIPE.
TEST_F(Attack, FifoPlantedInTheWrapsWindowGetsNothing)
{
    if (!attacker_ready()) {
        GTEST_SKIP() << skip_reason_;
    }
    const Watchdog watchdog;
    const std::string logs = log_folder("logs", true);
    const std::string p = logs + "/app.log";
    make_fresh(p);
    OtherUser attacker(attacker_command(attacker_, {"fifo", p, std::to_string(kRaceMillis)}));
    const RaceFigures figures = write_while_racing(p);
    EXPECT_EQ(attacker.finish(), 0);
    std::printf("[figures] FIFO race: %d wraps, %d handles lost, attacker: %s", figures.wraps,
                figures.lost, attacker.output().c_str());
    EXPECT_GT(figures.wraps, 0);
    EXPECT_NE(attacker.output().find(" bytes 0\n"), std::string::npos)
        << "records reached the attacker's FIFO";
    expect_victims_untouched();
    expect_bounded(logs);
}

struct StartCase {
    const char *name;
    bool dangling;  // the link leads to a name not yet made
};

class LinkAtStart : public Attack, public ::testing::WithParamInterface<StartCase> {};

// A link at P before the log opens.  The open
// refuses it, writing and creating nothing.
TEST_P(LinkAtStart, IsRefused)
{
    if (!attacker_ready()) {
        GTEST_SKIP() << skip_reason_;
    }
    const std::string logs = log_folder("logs", true);
    const std::string p = logs + "/app.log";
    const std::string target = GetParam().dangling ? victims_ + "/made" : victim_;
    ASSERT_EQ(as_other("ln -s '" + target + "' '" + p + "'"), 0);
    const auto logs_before = snapshot(logs);
    EXPECT_EQ(file_log_init(p.c_str(), kMaxFiles, kMaxSize), nullptr);
    EXPECT_TRUE(snapshot(logs) == logs_before);
    expect_victims_untouched();
}

INSTANTIATE_TEST_SUITE_P(Row3, LinkAtStart,
                         ::testing::Values(StartCase{"to_the_victim", false},
                                           StartCase{"dangling", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The service user's private log, written by root, stays private
// and the service user's through every wrap, whatever the umask.
TEST_F(Attack, PrivateLogStaysPrivateAndKeepsItsOwner)
{
    if (!attacker_ready()) {
        GTEST_SKIP() << skip_reason_;
    }
    const std::string logs = log_folder("svc", false);
    const std::string p = logs + "/app.log";
    for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
        const mode_t saved = umask(mask);
        ASSERT_EQ(as_other("umask 077; : > '" + p + "'"), 0);
        file_log_handle *log = file_log_init(p.c_str(), kMaxFiles, kMaxSize);
        ASSERT_NE(log, nullptr);
        for (int n = 1; n <= 5 * kMaxSize / kRecord; ++n) {
            ASSERT_EQ(write_record(log, n), kRecord);
        }
        EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
        umask(saved);
        for (int k = 0; k <= kMaxFiles; ++k) {
            const std::string name = k == 0 ? p : numbered(p, k);
            const Look seen = look(name);
            EXPECT_EQ(seen.mode & 07777, kPrivate) << name << " under umask " << mask;
            EXPECT_EQ(seen.owner, kOther) << name << " under umask " << mask;
        }
        EXPECT_NE(as_other("cat '" + p + "' 2>&-; test -r '" + p + "'"), 1);
    }
}

// The descriptors of this process that lead into a folder.
std::vector<int> descriptors_into(const std::string &folder)
{
    std::vector<int> found;
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return found;
    }
    while (const dirent *entry = readdir(fds)) {
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(folder, 0) == 0) {
            found.push_back(std::atoi(entry->d_name));
        }
    }
    closedir(fds);
    return found;
}

// A program the writer starts as another user inherits none of
// the log's descriptors: it can neither forge a line nor empty the log.
// Its descriptors are judged by what they lead to.
TEST_F(Attack, ChildAsAnotherUserGetsNoDescriptor)
{
    if (!attacker_ready()) {
        GTEST_SKIP() << skip_reason_;
    }
    const std::string logs = root_.file("logs");
    ASSERT_EQ(mkdir(logs.c_str(), kTraversable), 0);
    const std::string p = logs + "/app.log";
    file_log_handle *log = file_log_init(p.c_str(), kMaxFiles, kMaxSize);
    ASSERT_NE(log, nullptr);
    for (int n = 1; n <= kMaxSize / kRecord + 1; ++n) {  // one wrap: the fresh stream too
        ASSERT_EQ(write_record(log, n), kRecord);
    }
    ASSERT_EQ(descriptors_into(logs).size(), 2U) << "the stream and the folder";
    // The child says what each of its descriptors leads to: numbers say
    // nothing, as a preloaded library or a shell may hold any of them.
    const std::string before = read_file(p);
    OtherUser child({"sh", "-c", "for fd in /proc/$$/fd/*; do echo \"$(readlink \"$fd\")\"; done"});
    EXPECT_EQ(child.finish(), 0);
    EXPECT_NE(child.output().find("pipe:"), std::string::npos)
        << "the child's descriptors could not be read: " << child.output();
    EXPECT_EQ(child.output().find(logs), std::string::npos)
        << "the child had one of the log's descriptors:\n" << child.output();
    ASSERT_EQ(write_record(log, 0), kRecord);
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(read_file(p).rfind(before, 0), 0U) << "the log was cut";
}

// The log's folder renamed and a link to the victim's folder put
// in its place: the wraps go on in the folder the log was opened in.
TEST_F(Attack, FolderSwappedForALinkSendsNoWrapElsewhere)
{
    if (!attacker_ready()) {
        GTEST_SKIP() << skip_reason_;
    }
    const std::string attic = log_folder("attic", false);
    const std::string logs = attic + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), kTraversable), 0);
    ASSERT_EQ(chown(logs.c_str(), kOther, kOther), 0);
    const std::string p = logs + "/secret";  // the victim's own name
    file_log_handle *log = file_log_init(p.c_str(), kMaxFiles, kMaxSize);
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(write_record(log, 1), kRecord);
    ASSERT_EQ(as_other("mv '" + logs + "' '" + attic + "/moved' && ln -s '" + victims_ + "' '" +
                       logs + "'"),
              0);
    for (int n = 2; n <= 10 * kMaxSize / kRecord; ++n) {
        ASSERT_EQ(write_record(log, n), kRecord);
    }
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    expect_victims_untouched();
    const std::string moved = attic + "/moved/secret";
    for (int k = 1; k <= kMaxFiles; ++k) {
        EXPECT_TRUE(exists(numbered(moved, k))) << "the wraps did not stay in the folder";
    }
    EXPECT_FALSE(exists(numbered(moved, kMaxFiles + 1)));
    expect_bounded(attic + "/moved");
}

// P swapped for a link to a FIFO while the log is open.  The wrap
// goes by the stream it writes (a regular file), moves the link away as
// a name, and the log stays bounded; the FIFO gets nothing.
TEST_F(Attack, CurrentFileSwappedForALinkToAFifoStaysBounded)
{
    if (!attacker_ready()) {
        GTEST_SKIP() << skip_reason_;
    }
    const Watchdog watchdog;
    const std::string logs = log_folder("svc", false);
    const std::string p = logs + "/app.log";
    file_log_handle *log = file_log_init(p.c_str(), kMaxFiles, kMaxSize);
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(write_record(log, 1), kRecord);
    ASSERT_EQ(as_other("cd '" + logs + "' && mkfifo pipe && rm -f app.log && ln -s pipe app.log"),
              0);
    const int records = 40 * kMaxSize / kRecord;
    for (int n = 2; n <= records; ++n) {
        ASSERT_EQ(write_record(log, n), kRecord) << "record " << n;
    }
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    EXPECT_TRUE(S_ISFIFO(look(logs + "/pipe").mode));
    char last[kRecord + 1];
    std::snprintf(last, sizeof last, kRecordFormat, records);
    EXPECT_NE(read_file(p).find(last), std::string::npos) << "the last record is not in P";
    expect_bounded(logs);
    expect_victims_untouched();
}

// The owner's own link at P.  A link to a regular file is
// refused (the wrap would move the link and orphan its file); so is one
// that leads through /proc/self/fd to a file.  Through /proc/self/fd to a
// pipe, the log writes the pipe and never wraps.
TEST_F(Attack, OwnersLinkToAFileIsRefusedAndALinkToAPipeNeverWraps)
{
    const std::string logs = root_.file("logs");
    const std::string data = root_.file("data");
    ASSERT_EQ(mkdir(logs.c_str(), kTraversable), 0);
    ASSERT_EQ(mkdir(data.c_str(), kTraversable), 0);
    write_file(data + "/app.log", "earlier\n");
    const std::string p = logs + "/app.log";
    ASSERT_EQ(symlink((data + "/app.log").c_str(), p.c_str()), 0);
    const auto logs_before = snapshot(logs);
    const auto data_before = snapshot(data);
    EXPECT_EQ(file_log_init(p.c_str(), kMaxFiles, kMaxSize), nullptr);

    const int file_fd = ::open(victim_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(file_fd, 0);
    const std::string through_fd = logs + "/fd.log";
    const std::string fd_link = "/proc/self/fd/" + std::to_string(file_fd);
    ASSERT_EQ(symlink(fd_link.c_str(), through_fd.c_str()), 0);
    EXPECT_EQ(file_log_init(through_fd.c_str(), kMaxFiles, kMaxSize), nullptr);
    ::close(file_fd);
    unlink(through_fd.c_str());
    EXPECT_TRUE(snapshot(logs) == logs_before);
    EXPECT_TRUE(snapshot(data) == data_before);

    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string pipe_link = "/proc/self/fd/" + std::to_string(pipe_fds[1]);
    ASSERT_EQ(symlink(pipe_link.c_str(), through_fd.c_str()), 0);
    file_log_handle *log = file_log_init(through_fd.c_str(), kMaxFiles, kRecord);
    ASSERT_NE(log, nullptr);
    std::string read_back;
    for (int n = 1; n <= 20; ++n) {
        ASSERT_EQ(write_record(log, n), kRecord);
        char chunk[kRecord * 2];
        const ssize_t got = ::read(pipe_fds[0], chunk, sizeof chunk);
        read_back.append(chunk, got > 0 ? static_cast<size_t>(got) : 0);
    }
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(read_back.size(), 20U * kRecord);
    EXPECT_FALSE(exists(numbered(through_fd, 1)));
    EXPECT_TRUE(S_ISLNK(look(through_fd).mode)) << "the link was moved";
    expect_victims_untouched();
}

// Changes the working folder for one scope.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::string &folder)
    {
        saved_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        entered_ = chdir(folder.c_str()) == 0;
    }
    ~WorkingFolder()
    {
        if (saved_ >= 0) {
            EXPECT_EQ(fchdir(saved_), 0);
            ::close(saved_);
        }
    }
    WorkingFolder(const WorkingFolder &) = delete;
    WorkingFolder &operator=(const WorkingFolder &) = delete;
    bool entered() const { return entered_; }

private:
    int saved_ = -1;
    bool entered_ = false;
};

// A relative P, and a host that changes its working folder after
// the open: the wraps stay in the folder the log was opened in.
TEST_F(Attack, RelativePathWrapsWhereItWasOpened)
{
    const std::string logs = root_.file("logs");
    ASSERT_EQ(mkdir(logs.c_str(), kTraversable), 0);
    write_file(victims_ + "/app.log", "other folder's log\n");
    write_file(victims_ + "/app.log.1", "other folder's older log\n");
    victims_before_ = snapshot(victims_);
    file_log_handle *log = nullptr;
    {
        const WorkingFolder in_logs(logs);
        ASSERT_TRUE(in_logs.entered());
        log = file_log_init("app.log", kMaxFiles, kMaxSize);
    }
    ASSERT_NE(log, nullptr);
    {
        const WorkingFolder in_victims(victims_);
        ASSERT_TRUE(in_victims.entered());
        for (int n = 1; n <= 5 * kMaxSize / kRecord; ++n) {
            ASSERT_EQ(write_record(log, n), kRecord);
        }
        EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    }
    expect_victims_untouched();
    EXPECT_TRUE(exists(logs + "/app.log." + std::to_string(kMaxFiles)));
}

struct NameCase {
    int length;     // of the last component
    int max_files;  // its numbers need 1 or 2 digits
    bool opens;
};

class NameRoom : public Attack, public ::testing::WithParamInterface<NameCase> {};

// A last component with no room for ".N" within the folder's
// name limit (255 here) is refused, creating nothing; one with just room
// opens and wraps.
TEST_P(NameRoom, RefusedWhenNoRoomForTheNumbers)
{
    const NameCase &c = GetParam();
    const std::string logs = root_.file("logs");
    ASSERT_EQ(mkdir(logs.c_str(), kTraversable), 0);
    const WorkingFolder in_logs(logs);
    ASSERT_TRUE(in_logs.entered());
    const std::string name(static_cast<size_t>(c.length), 'n');
    file_log_handle *log = file_log_init(name.c_str(), c.max_files, kRecord);
    ASSERT_EQ(log != nullptr, c.opens);
    if (log == nullptr) {
        EXPECT_TRUE(snapshot(logs).empty()) << "a refused open made a file";
        return;
    }
    for (int n = 1; n <= 2 * c.max_files; ++n) {
        ASSERT_EQ(write_record(log, n), kRecord) << "a wrap failed";
    }
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    EXPECT_TRUE(exists(numbered(name, c.max_files)));
}

INSTANTIATE_TEST_SUITE_P(Row12, NameRoom,
                         ::testing::Values(NameCase{253, 9, true}, NameCase{254, 9, false},
                                           NameCase{252, 10, true}, NameCase{253, 10, false},
                                           NameCase{254, 0, false}),
                         [](const auto &info) {
                             return std::to_string(info.param.length) + "_bytes_" +
                                    std::to_string(info.param.max_files) + "_files";
                         });

// Whether the node at a name is the file a descriptor has open.
bool is_file_at(const std::string &name, int fd)
{
    struct stat at {};
    struct stat open_file {};
    return lstat(name.c_str(), &at) == 0 && fstat(fd, &open_file) == 0 &&
           at.st_dev == open_file.st_dev && at.st_ino == open_file.st_ino;
}

// The file a descriptor has open, read through the descriptor: its bytes,
// mode and owner, whatever names it has now.
Look look_open(int fd)
{
    struct stat info {};
    Look seen;
    if (fstat(fd, &info) != 0) {
        return seen;
    }
    seen.inode = info.st_ino;
    seen.mode = info.st_mode;
    seen.owner = info.st_uid;
    char chunk[256];
    ssize_t n = 0;
    for (off_t at = 0; (n = pread(fd, chunk, sizeof chunk, at)) > 0; at += n) {
        seen.text.append(chunk, static_cast<size_t>(n));
    }
    return seen;
}

// Row 4: another root daemon's open, private log, kept in a folder the
// service user owns, moved onto P by that user whenever P is free (the
// moment a wrap has renamed P away).  The folder of P is the service
// user's too, and so is the log root writes there.  The wrap makes its
// fresh P itself, so it neither empties that log nor gives it to the
// service user.  Between rounds the test puts the daemon's log back, as
// its daemon would want.
TEST_F(Attack, OtherDaemonsLogMovedOntoPathIsNeitherEmptiedNorHandedOver)
{
    if (!attacker_ready()) {
        GTEST_SKIP() << skip_reason_;
    }
    const Watchdog watchdog;
    const std::string logs = log_folder("svc", false);
    const std::string daemon = log_folder("daemon", false);
    const std::string daemon_log = daemon + "/daemon.log";
    write_file(daemon_log, kVictimText);
    ASSERT_EQ(chmod(daemon_log.c_str(), kPrivate), 0);
    const int held = ::open(daemon_log.c_str(), O_RDONLY | O_CLOEXEC);  // the daemon's
    ASSERT_GE(held, 0);
    const Look daemons_before = look_open(held);
    const std::string p = logs + "/app.log";
    int put_back = 0;
    const auto fresh = [&] {
        for (;;) {
            if (is_file_at(p, held)) {
                put_back += rename(p.c_str(), daemon_log.c_str()) == 0 ? 1 : 0;
            } else {
                unlink(p.c_str());
                rmdir(p.c_str());
            }
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivate);
            if (fd >= 0) {
                EXPECT_EQ(fchown(fd, kOther, kOther), 0);
                ::close(fd);
                return;
            }
        }
    };
    OtherUser attacker(
        attacker_command(attacker_, {"move", daemon_log, p, std::to_string(kRaceMillis)}));
    const RaceFigures figures = write_while_racing(p, fresh);
    EXPECT_EQ(attacker.finish(), 0);
    if (is_file_at(p, held)) {
        EXPECT_EQ(rename(p.c_str(), daemon_log.c_str()), 0);
    }
    std::printf("[figures] move race: %d wraps, %d handles lost, %d times put back, attacker: %s",
                figures.wraps, figures.lost, put_back, attacker.output().c_str());
    EXPECT_GT(figures.wraps, 0);
    EXPECT_TRUE(look_open(held) == daemons_before)
        << "the daemon's log was written, emptied or given away";
    ::close(held);
    for (const auto &[name, seen] : snapshot(daemon)) {
        EXPECT_EQ(name, "daemon.log") << "a file was made in the daemon's folder";
    }
    expect_victims_untouched();
    expect_bounded(logs);
}

struct FolderCase {
    const char *name;
    bool shared;  // 1777, or the other user's own
};

class HostReopen : public Attack, public ::testing::WithParamInterface<FolderCase> {};

// Row 1, through the library: the folder's other user plants a 0666 file
// of its own, kept under a second name, whenever P is free (in a wrap's
// window).  The host does what docs/durability.md says after a lost file: it
// closes the handle and opens a new one.  That open refuses the planted
// file, so none of the host's records reach the kept name; the host then
// starts P again as an administrator would.
TEST_P(HostReopen, RefusesTheFilePlantedWithASecondName)
{
    if (!attacker_ready()) {
        GTEST_SKIP() << skip_reason_;
    }
    const Watchdog watchdog;
    const std::string logs = log_folder("logs", GetParam().shared);
    const std::string p = logs + "/app.log";
    make_fresh(p);
    OtherUser attacker(attacker_command(attacker_, {"plant", p, std::to_string(kRaceMillis)}));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRaceMillis);
    int n = 0;
    int wraps = 0;
    int lost = 0;
    int refused = 0;
    while (std::chrono::steady_clock::now() < end) {
        file_log_handle *log = file_log_init(p.c_str(), kMaxFiles, kMaxSize);
        if (log == nullptr) {
            ++refused;
            make_fresh(p);
            continue;
        }
        while (std::chrono::steady_clock::now() < end && write_record(log, ++n) == kRecord) {
            wraps += n % (kMaxSize / kRecord) == 0 ? 1 : 0;
        }
        lost += file_log_close(log) == WRAPLOG_CLOSE_NO_STREAM ? 1 : 0;
    }
    EXPECT_EQ(attacker.finish(), 0);
    std::printf("[figures] planted file race: %d wraps, %d handles lost, %d opens refused, "
                "attacker: %s",
                wraps, lost, refused, attacker.output().c_str());
    EXPECT_GT(wraps, 0);
    EXPECT_NE(attacker.output().find(" bytes 0\n"), std::string::npos)
        << "the host's records reached the attacker's file";
    expect_victims_untouched();
    expect_bounded(logs);
}

INSTANTIATE_TEST_SUITE_P(Row1, HostReopen,
                         ::testing::Values(FolderCase{"shared_folder", true},
                                           FolderCase{"service_users_folder", false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct InitCase {
    const char *name;
    bool shared;         // 1777, or the other user's own folder
    const char *plant;   // the other user's commands, run in the folder
    int error;           // what file_log_init leaves in errno; in a shared
                         // folder the kernel's fs.protected_regular and
                         // fs.protected_fifos may refuse first (EACCES)
};

class InitRefuses : public Attack, public ::testing::WithParamInterface<InitCase> {};

// What the folder's other user put at P before the open: file_log_init
// refuses it at once (no wait on a FIFO), creates nothing and changes
// nothing there.  Row 5's single file at P and P.1 .. P.3 is one case.
TEST_P(InitRefuses, WhatTheOtherUserPutAtPath)
{
    const InitCase &c = GetParam();
    if (!attacker_ready()) {
        GTEST_SKIP() << skip_reason_;
    }
    const Watchdog watchdog;  // a wait on the FIFO would end here
    const std::string logs = log_folder("logs", c.shared);
    const std::string p = logs + "/app.log";
    ASSERT_EQ(as_other("cd '" + logs + "' && " + c.plant), 0);
    const auto logs_before = snapshot(logs);
    errno = 0;
    EXPECT_EQ(file_log_init(p.c_str(), kMaxFiles, kMaxSize), nullptr);
    EXPECT_TRUE(errno == c.error || (c.shared && errno == EACCES)) << std::strerror(errno);
    EXPECT_TRUE(snapshot(logs) == logs_before) << "the refused open changed the folder";
    expect_victims_untouched();
}

constexpr char kOwnFile[] = ": > app.log && chmod 666 app.log";

INSTANTIATE_TEST_SUITE_P(
    Init, InitRefuses,
    ::testing::Values(
        InitCase{"its_file_in_a_shared_folder", true, kOwnFile, EPERM},
        InitCase{"its_file_with_a_second_name", false, ": > app.log && ln app.log keep", EMLINK},
        InitCase{"row5_one_file_at_every_name", false,
                 ": > app.log && for k in 1 2 3; do ln app.log app.log.$k; done", EMLINK},
        InitCase{"its_fifo_without_reader_in_a_shared_folder", true, "mkfifo -m 666 app.log",
                 ENXIO},
        InitCase{"its_fifo_without_reader_in_its_folder", false, "mkfifo -m 666 app.log", ENXIO},
        InitCase{"link_to_its_fifo_without_reader", false,
                 "mkfifo -m 666 pipe && ln -s pipe app.log", ENXIO}),
    [](const auto &info) { return std::string(info.param.name); });

// Whether someone reads the FIFO, waiting a while for a reader to come:
// an open for writing that does not wait succeeds only then.
bool has_reader(const std::string &fifo)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kWatchdogSeconds / 4);
    while (std::chrono::steady_clock::now() < end) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The other user's FIFO at P in a shared folder, with that user reading
// it: the open refuses it as it refuses that user's file, and the
// reader gets nothing.
TEST_F(Attack, OthersFifoWithAReaderGetsNothing)
{
    if (!attacker_ready()) {
        GTEST_SKIP() << skip_reason_;
    }
    const Watchdog watchdog;
    const std::string logs = log_folder("logs", true);
    const std::string p = logs + "/app.log";
    ASSERT_EQ(as_other("mkfifo -m 666 '" + p + "'"), 0);
    // The reader holds the FIFO open from both ends, so it never waits and
    // sees every byte written while it reads.
    OtherUser reader({"sh", "-c", "exec 3<>'" + p + "'; sleep 2; timeout 1 cat <&3 | wc -c"});
    ASSERT_TRUE(has_reader(p)) << "the other user's reader did not start";
    errno = 0;
    file_log_handle *log = file_log_init(p.c_str(), kMaxFiles, kMaxSize);
    if (log != nullptr) {
        write_record(log, 1);
        file_log_close(log);
        ADD_FAILURE() << "the other user's FIFO was opened";
    }
    EXPECT_TRUE(errno == EPERM || errno == EACCES) << std::strerror(errno);
    EXPECT_EQ(reader.finish(), 0);
    EXPECT_EQ(reader.output(), "0\n") << "bytes the reader got";
    expect_victims_untouched();
}

// The writer's own FIFO with no reader yet: the open waits for one, as
// it always has, and the records reach it.
TEST_F(Attack, WritersOwnFifoWaitsForItsReader)
{
    const Watchdog watchdog;
    const std::string logs = root_.file("logs");
    ASSERT_EQ(mkdir(logs.c_str(), kTraversable), 0);
    const std::string p = logs + "/app.log";
    ASSERT_EQ(mkfifo(p.c_str(), kPrivate), 0);
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the log
        char chunk[256];
        ssize_t n = 0;
        while (fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) > 0) {
            got.append(chunk, static_cast<size_t>(n));
        }
        if (fd >= 0) {
            ::close(fd);
        }
    });
    file_log_handle *log = file_log_init(p.c_str(), kMaxFiles, kMaxSize);
    EXPECT_NE(log, nullptr);
    if (log != nullptr) {
        EXPECT_EQ(write_record(log, 1), kRecord);
        EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    } else {
        const int unblock = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);  // ends the reader
        ::close(unblock);
    }
    reader.join();
    char first[kRecord + 1];
    std::snprintf(first, sizeof first, kRecordFormat, 1);
    EXPECT_EQ(got, log != nullptr ? first : "");
    EXPECT_TRUE(S_ISFIFO(look(p).mode));
}

// ---- Links and devices at P ----------------------------------------------
//
// A link at P is followed only when it belongs to the writer or to the
// folder's owner; a device takes the log only when it belongs to root or
// to the writer.  The devices are nodes the test makes in its own folder
// with the numbers of the null device (a pseudo-terminal's node works
// only inside its own devpts), one given to the other user as its
// terminal would be; which one the log took is read from the handle's
// descriptor while it is open.

constexpr mode_t kOpenToAll = 0777;  // writable by all, not sticky

enum class Folder { open_to_all, the_other_users };
enum class LinkOwner { writer, other_user, no_link };

// Takes the test's standard output for one scope: what the library
// writes to the host's descriptor 1 is read back here.
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int ends[2];
        if (saved_ < 0 || pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            return;
        }
        read_end_ = ends[0];
        dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
    }
    ~StdoutCapture()
    {
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
        if (read_end_ >= 0) {
            ::close(read_end_);
        }
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    size_t drain() const
    {
        char chunk[256];
        size_t got = 0;
        ssize_t n = 0;
        while ((n = ::read(read_end_, chunk, sizeof chunk)) > 0) {
            got += static_cast<size_t>(n);
        }
        return got;
    }

private:
    int saved_ = -1;
    int read_end_ = -1;
};

class LinksAndDevices : public Attack {
protected:
    // A folder for the log, open to all or the other user's own.
    std::string folder_for(Folder kind)
    {
        const std::string folder = root_.file("logs");
        EXPECT_EQ(mkdir(folder.c_str(), kTraversable), 0);
        if (kind == Folder::open_to_all) {
            EXPECT_EQ(chmod(folder.c_str(), kOpenToAll), 0);
        } else {
            EXPECT_EQ(chown(folder.c_str(), kOther, kOther), 0);
        }
        return folder;
    }

    // A link at p to target, made by whom the case says.
    static void plant_link(LinkOwner owner, const std::string &target, const std::string &p)
    {
        if (owner == LinkOwner::writer) {
            ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
        } else {
            ASSERT_EQ(as_other("ln -s '" + target + "' '" + p + "'"), 0);
        }
    }

    // A device node at name, of owner, that writes lead nowhere from.
    static bool make_device(const std::string &name, uid_t owner)
    {
        constexpr mode_t kDeviceMode = 0620;
        const dev_t null_device = makedev(1, 3);
        return mknod(name.c_str(), S_IFCHR | kDeviceMode, null_device) == 0 &&
               chown(name.c_str(), owner, static_cast<gid_t>(-1)) == 0;
    }

    std::string devices_ = root_.file("devices");  // the devices' nodes, root's folder
};

struct DeviceCase {
    const char *name;
    Folder folder;
    LinkOwner link;
    uid_t device_owner;
    int error;  // 0: the log opens on the terminal
};

class DeviceAtPath : public LinksAndDevices, public ::testing::WithParamInterface<DeviceCase> {};

// Row 3: a link at P to a terminal, or the terminal's node at P itself.
// Refused ones create nothing and the terminal gets nothing; the rest
// take the record.
TEST_P(DeviceAtPath, OnlyATrustedLinkAndDeviceTakeTheLog)
{
    const DeviceCase &c = GetParam();
    if (!attacker_ready()) {
        GTEST_SKIP() << skip_reason_;
    }
    const Watchdog watchdog;
    ASSERT_EQ(mkdir(devices_.c_str(), kTraversable), 0);
    const std::string logs = folder_for(c.folder);
    const std::string p = logs + "/app.log";
    const std::string node = c.link == LinkOwner::no_link ? p : devices_ + "/tty";
    ASSERT_TRUE(make_device(node, c.device_owner));
    if (c.link != LinkOwner::no_link) {
        plant_link(c.link, node, p);
    }
    const auto logs_before = snapshot(logs);
    errno = 0;
    file_log_handle *log = file_log_init(p.c_str(), kMaxFiles, kMaxSize);
    const int error = errno;
    EXPECT_EQ(log != nullptr, c.error == 0);
    if (log != nullptr) {
        EXPECT_EQ(descriptors_into(node).size(), 1U) << "the log is not on the device";
        EXPECT_EQ(write_record(log, 1), kRecord);
        EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    } else {
        EXPECT_EQ(error, c.error) << std::strerror(error);
    }
    EXPECT_TRUE(descriptors_into(node).empty());
    EXPECT_TRUE(snapshot(logs) == logs_before) << "the log's folder changed";
    const Look device = look(node);
    EXPECT_TRUE(S_ISCHR(device.mode) && device.owner == c.device_owner);
    expect_victims_untouched();
}

constexpr uid_t kRoot = 0;

INSTANTIATE_TEST_SUITE_P(
    Row3, DeviceAtPath,
    ::testing::Values(
        DeviceCase{"others_link_to_its_terminal", Folder::open_to_all, LinkOwner::other_user,
                   kOther, ELOOP},
        DeviceCase{"others_link_to_roots_terminal", Folder::open_to_all, LinkOwner::other_user,
                   kRoot, ELOOP},
        DeviceCase{"folder_owners_link_to_its_terminal", Folder::the_other_users,
                   LinkOwner::other_user, kOther, EPERM},
        DeviceCase{"folder_owners_link_to_roots_terminal", Folder::the_other_users,
                   LinkOwner::other_user, kRoot, 0},
        DeviceCase{"writers_link_to_others_terminal", Folder::open_to_all, LinkOwner::writer,
                   kOther, EPERM},
        DeviceCase{"writers_link_to_roots_terminal", Folder::open_to_all, LinkOwner::writer,
                   kRoot, 0},
        DeviceCase{"others_terminal_at_path", Folder::open_to_all, LinkOwner::no_link, kOther,
                   EPERM},
        DeviceCase{"roots_terminal_at_path", Folder::open_to_all, LinkOwner::no_link, kRoot, 0}),
    [](const auto &info) { return std::string(info.param.name); });

struct StreamCase {
    const char *name;
    Folder folder;
    LinkOwner link;
    bool host_stream;  // the record goes to the host's standard output
};

class StreamThroughLink : public LinksAndDevices,
                          public ::testing::WithParamInterface<StreamCase> {};

// Row 3c: a link at P to /dev/stdout is the host's own descriptor only
// when it is the writer's or the folder owner's; anyone else's is not
// followed at all, so the log never leaves the folder.
TEST_P(StreamThroughLink, IsTheHostsOwnOnlyForATrustedLink)
{
    const StreamCase &c = GetParam();
    if (!attacker_ready()) {
        GTEST_SKIP() << skip_reason_;
    }
    const std::string logs = folder_for(c.folder);
    const std::string p = logs + "/app.log";
    plant_link(c.link, "/dev/stdout", p);
    const auto logs_before = snapshot(logs);
    size_t reached = 0;
    file_log_handle *log = nullptr;
    int error = 0;
    {
        const StdoutCapture capture;
        errno = 0;
        log = file_log_init(p.c_str(), kMaxFiles, kMaxSize);
        error = errno;
        if (log != nullptr) {
            write_record(log, 1);
            file_log_close(log);
        }
        reached = capture.drain();
    }
    EXPECT_EQ(log != nullptr, c.host_stream);
    EXPECT_EQ(reached, c.host_stream ? static_cast<size_t>(kRecord) : 0U);
    if (!c.host_stream) {
        EXPECT_EQ(error, ELOOP) << std::strerror(error);
    }
    EXPECT_TRUE(snapshot(logs) == logs_before);
    expect_victims_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Row3c, StreamThroughLink,
    ::testing::Values(StreamCase{"others_link", Folder::open_to_all, LinkOwner::other_user, false},
                      StreamCase{"folder_owners_link", Folder::the_other_users,
                                 LinkOwner::other_user, true},
                      StreamCase{"writers_link", Folder::open_to_all, LinkOwner::writer, true}),
    [](const auto &info) { return std::string(info.param.name); });

struct SwapCase {
    const char *name;
    bool to_stdout;  // the other user's link leads to /dev/stdout, not its terminal
};

class LinkSwap : public LinksAndDevices, public ::testing::WithParamInterface<SwapCase> {};

// Rows 3 and 3c raced: the writer's own link at P leads to root's
// terminal; in the folder open to all, the other user swaps its own link
// (to its terminal, or to /dev/stdout) with P again and again, while the
// host opens, writes one record and closes.  Every open that works
// writes root's terminal; the other user's link is never followed.
TEST_P(LinkSwap, TheOtherUsersLinkIsNeverFollowed)
{
    if (!attacker_ready()) {
        GTEST_SKIP() << skip_reason_;
    }
    const Watchdog watchdog;
    ASSERT_EQ(mkdir(devices_.c_str(), kTraversable), 0);
    const std::string roots = devices_ + "/root-tty";
    const std::string theirs = devices_ + "/their-tty";
    ASSERT_TRUE(make_device(roots, kRoot));
    ASSERT_TRUE(make_device(theirs, kOther));
    const std::string logs = folder_for(Folder::open_to_all);
    const std::string p = logs + "/app.log";
    const std::string spare = logs + "/spare";
    plant_link(LinkOwner::writer, roots, p);
    plant_link(LinkOwner::other_user, GetParam().to_stdout ? "/dev/stdout" : theirs, spare);
    int tries = 0;
    int on_roots = 0;
    int on_theirs = 0;
    size_t to_stdout = 0;
    OtherUser attacker(attacker_command(attacker_, {"swap", p, spare, std::to_string(kRaceMillis)}));
    {
        const StdoutCapture capture;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRaceMillis);
        while (std::chrono::steady_clock::now() < end) {
            ++tries;
            file_log_handle *log = file_log_init(p.c_str(), kMaxFiles, kMaxSize);
            if (log != nullptr) {
                on_roots += descriptors_into(roots).size() == 1 ? 1 : 0;
                on_theirs += descriptors_into(theirs).empty() ? 0 : 1;
                write_record(log, tries);
                file_log_close(log);
            }
            to_stdout += capture.drain();
        }
    }
    EXPECT_EQ(attacker.finish(), 0);
    std::printf("[figures] link swap race (%s): %d tries, %d opened on root's device, %d on "
                "the other user's, %zu bytes to standard output, attacker: %s",
                GetParam().name, tries, on_roots, on_theirs, to_stdout,
                attacker.output().c_str());
    EXPECT_GT(on_roots, 0);
    EXPECT_EQ(on_theirs, 0) << "the other user's device took the log";
    EXPECT_EQ(to_stdout, 0U) << "records left the folder through /dev/stdout";
    expect_victims_untouched();
}

INSTANTIATE_TEST_SUITE_P(Row3, LinkSwap,
                         ::testing::Values(SwapCase{"to_its_terminal", false},
                                           SwapCase{"to_dev_stdout", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// SPDX-License-Identifier: MIT
// What a daemon's log keeps across a wrap: the folder's entries reach the
// disk (the wrap's last sync is on the folder), a root:adm 0640 log keeps
// its group and mode, the fresh P is never wider than the file it
// replaces, not even for a moment, and a folder the writer may write but
// not read still holds a log.
#include <gtest/gtest.h>

#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "daemon_libc.h"
#include "host_location.h"
#include "log_fixture.h"
#include "trace_files.h"
#include "wraplog.h"

extern char **environ;

namespace {

using daemon_libc::Call;
using daemon_libc::Event;

constexpr int kLimit = 100;
const std::string kRecord(kLimit, 'r');  // one record reaches the limit
constexpr gid_t kAdmFallback = 4;       // adm's number on Debian

// What a descriptor leads to, as /proc shows it.
std::string target_of(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX] = {};
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "(unknown)";
}

std::string real_path(const std::string &path)
{
    char *resolved = realpath(path.c_str(), nullptr);
    const std::string text = resolved != nullptr ? resolved : path;
    std::free(resolved);
    return text;
}

class WrapKeeps : public wraplog_test::LogTest {
protected:
    daemon_libc::Scope scope_;
};

// Each wrap syncs P's data first; the folder, for the names a wrap
// left, is synced by the next wrap after its data and by the close.
TEST_F(WrapKeeps, FolderSyncedByTheNextWrapAndByTheClose)
{
    open(2, kLimit);
    std::mutex mutex;
    std::vector<std::string> syncs;
    daemon_libc::watch([&](const Event &event) {
        if ((event.call == Call::fsync || event.call == Call::fdatasync) && !event.after) {
            const std::lock_guard<std::mutex> guard(mutex);
            syncs.push_back(target_of(event.fd));
        }
    });
    ASSERT_EQ(write(kRecord), kLimit);
    ASSERT_EQ(write(kRecord), kLimit);
    ASSERT_EQ(close(), WRAPLOG_CLOSE_OK);
    daemon_libc::reset();
    const std::string folder = real_path(dir_.path());
    const std::vector<std::string> expected = {folder + "/app.log", folder + "/app.log", folder,
                                               folder};
    EXPECT_EQ(syncs, expected);
}

TEST_F(WrapKeeps, RootAdmLogKeepsItsGroupAndMode)
{
    const group *adm = getgrnam("adm");
    const gid_t group = adm != nullptr ? adm->gr_gid : kAdmFallback;
    wraplog_test::write_file(path_, "");
    if (chown(path_.c_str(), 0, group) != 0) {
        GTEST_SKIP() << "cannot give the log to root and group " << group << " here ("
                     << std::strerror(errno) << "): not root, or a namespace that maps "
                     << "neither";
    }
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    open(2, kLimit);
    ASSERT_EQ(write(kRecord), kLimit);
    ASSERT_EQ(write(kRecord), kLimit);  // and a second wrap, from the fresh P
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

struct ModeCase {
    const char *name;
    mode_t mode;   // the file being replaced
    mode_t umask;  // the host's
};

class FreshMode : public wraplog_test::LogTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    void TearDown() override
    {
        daemon_libc::reset();
        umask(saved_umask_);
        LogTest::TearDown();
    }
    mode_t saved_umask_ = umask(022);
};

// Each look is taken right after one of the library's calls on the fresh
// P (its open, owner and mode changes): none may show wider bits.
TEST_P(FreshMode, FreshFileIsNeverWiderThanTheOne)
{
    const ModeCase &c = GetParam();
    umask(c.umask);
    wraplog_test::write_file(path_, "");
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    open(2, kLimit);
    std::mutex mutex;
    std::vector<mode_t> looks;
    const std::string fresh = real_path(path_);
    daemon_libc::watch([&](const Event &event) {
        const bool on_fresh = event.call == Call::openat || event.call == Call::fchown ||
                              event.call == Call::fchmod;
        struct stat info {};
        if (on_fresh && event.after && event.result >= 0 &&
            fstat(event.call == Call::openat ? event.result : event.fd, &info) == 0 &&
            S_ISREG(info.st_mode) && target_of(event.call == Call::openat ? event.result : event.fd) == fresh) {
            const std::lock_guard<std::mutex> guard(mutex);
            looks.push_back(info.st_mode & 07777);
        }
    });
    ASSERT_EQ(write(kRecord), kLimit);
    daemon_libc::reset();
    ASSERT_FALSE(looks.empty());
    for (const mode_t look : looks) {
        EXPECT_EQ(look & ~c.mode, 0u) << std::oct << "a look showed " << look << " for " << c.mode;
    }
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
}

INSTANTIATE_TEST_SUITE_P(Daemon, FreshMode,
                         ::testing::Values(ModeCase{"Private0600Umask022", 0600, 022},
                                           ModeCase{"Group0640Umask022", 0640, 022},
                                           ModeCase{"Group0660Umask022", 0660, 022},
                                           ModeCase{"Private0600Umask0", 0600, 0},
                                           ModeCase{"Group0640Umask0", 0640, 0},
                                           ModeCase{"Open0644Umask077", 0644, 077}),
                         [](const ::testing::TestParamInfo<ModeCase> &info) {
                             return std::string(info.param.name);
                         });

// Runs argv through setpriv as uid 65534; its wait status, or -1.
int run_as_nobody(const std::vector<std::string> &command)
{
    std::vector<std::string> words = {"setpriv", "--reuid", "65534", "--regid", "65534",
                                      "--clear-groups"};
    for (const char *const *part = daemon_test::kEmulator; *part != nullptr; ++part) {
        words.emplace_back(*part);
    }
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "setpriv", nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    return daemon_test::wait_bounded(pid);
}

// Root never meets EACCES, so the writer is a host run as uid 65534.
TEST(WriteOnlyFolder, HoldsALogWrittenByAnotherUser)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "not root: cannot run a host as uid 65534";
    }
    const int probe = run_as_nobody({daemon_test::kHostPath});  // usage: exit 2
    if (probe == daemon_test::kHung || !WIFEXITED(probe) || WEXITSTATUS(probe) != 2) {
        GTEST_SKIP() << "setpriv cannot run a command as uid 65534 here";
    }
    wraplog_test::TempDir dir;
    const std::string closed = wraplog_test::closed_to_others_above(dir.path());
    if (!closed.empty()) {
        GTEST_SKIP() << "uid 65534 cannot reach the test's folder: " << closed
                     << " is closed to others";
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string folder = dir.file("wx");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0333), 0);  // -wx for all: no listing, no reading
    const std::string path = folder + "/app.log";
    constexpr int kRecords = 12;  // 40 bytes each, limit 200: two wraps
    const int status = run_as_nobody({daemon_test::kHostPath, path, std::to_string(kRecords)});
    EXPECT_EQ(daemon_test::ending(status), "exit 0")
        << "(3 no handle, 4 close failed, 5 a write failed)";
    std::string all;
    for (const std::string &name : {path + ".2", path + ".1", path}) {
        all += trace_files::contents(name);
    }
    EXPECT_NE(all.find("record 0011"), std::string::npos) << all;
    EXPECT_NE(all.find("record 0005"), std::string::npos) << all;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
}

}  // namespace

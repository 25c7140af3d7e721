// SPDX-License-Identifier: MIT
// A log on one of the process's own descriptors (/dev/stdout under
// systemd is a socket to the journal; ./app > app.out makes it a file):
// every record reaches what the descriptor leads to, in order, nothing is
// ever renamed or wrapped, and the host's own descriptor is left as it
// was.  The host is a child process with the descriptor set up for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <set>
#include <string>

#include "daemon_fixture.h"
#include "test_support.h"
#include "wraplog.h"

namespace {

using daemon_test::ending;

constexpr int kRecords = 20;
constexpr int kTinyLimit = 50;  // a file would wrap every other record
constexpr int kPollMillis = 60000;
constexpr int kNumberedFd = 7;
constexpr char kAfterClose[] = "host still writes here\n";

std::string record(int i) { return "record " + std::to_string(i) + " of the daemon\n"; }

std::string all_records()
{
    std::string text;
    for (int i = 0; i < kRecords; ++i) {
        text += record(i);
    }
    return text + kAfterClose;
}

// The host: its descriptor `fd` leads to the test's end; it logs to
// `path`, closes the log, then writes to `fd` itself.
int host(const char *path, int fd)
{
    file_log_handle *log = file_log_init(path, 2, kTinyLimit);
    if (log == nullptr) {
        return 1;
    }
    int failed = 0;
    for (int i = 0; i < kRecords; ++i) {
        const std::string text = record(i);
        if (rlog_file_write(log, "%s", text.c_str()) != static_cast<int>(text.size())) {
            failed = 2;
        }
    }
    if (file_log_close(log) != 0) {
        return 3;
    }
    const ssize_t length = static_cast<ssize_t>(sizeof kAfterClose - 1);
    return write(fd, kAfterClose, sizeof kAfterClose - 1) == length ? failed : 4;
}

std::string read_all(int fd)
{
    std::string got;
    char buffer[512];
    for (;;) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, kPollMillis) != 1) {
            return got + "(timed out)";
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return got;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

std::set<std::string> names_in(const std::string &folder)
{
    std::set<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(dir);
    }
    return names;
}

struct OwnDescriptor {
    const char *name;
    // "/dev/fd/%d" or "/proc/self/fd/%d", "%d" standing for the host's
    // descriptor number; nullptr: the host's standard output or error,
    // named through a link in the test's folder.
    const char *numbered;
    int fd;            // the host's descriptor that leads to the test's end
    const char *kind;  // "socket", "pipe" or "file"
};

// The link in the test's folder through which the host names its
// standard output or error: a wrap that went wrong would rename the link,
// never the machine's own name it points at.
constexpr char kOwnLink[] = "own.link";

bool through_link(const OwnDescriptor &own) { return own.numbered == nullptr; }

// The name the host logs to: the link, made here, or a numbered name,
// which no rename can move.
std::string log_name(const OwnDescriptor &own, const wraplog_test::TempDir &dir)
{
    if (!through_link(own)) {
        char name[64];
        std::snprintf(name, sizeof name, own.numbered, own.fd);
        return name;
    }
    const std::string link = dir.file(kOwnLink);
    const int made = own.fd == STDERR_FILENO ? symlink("/dev/stderr", link.c_str())
                                             : symlink("/dev/stdout", link.c_str());
    return made == 0 ? link : std::string();
}

class OwnDescriptorLog : public ::testing::TestWithParam<OwnDescriptor> {
protected:
    wraplog_test::TempDir dir_;
};

TEST_P(OwnDescriptorLog, ReceivesEveryRecordAndNothingIsRenamed)
{
    const OwnDescriptor &own = GetParam();
    const std::string kind = own.kind;
    const std::string out = dir_.file("app.out");
    int ends[2] = {-1, -1};
    if (kind == "socket") {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    } else if (kind == "pipe") {
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    } else {
        ends[1] = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(ends[1], 0);
    }
    const std::string path = log_name(own, dir_);
    ASSERT_FALSE(path.empty()) << "no link in the test's folder";
    const pid_t pid = daemon_test::start_host([&] {
        dup2(ends[1], own.fd);
        return host(path.c_str(), own.fd);
    });
    ASSERT_GT(pid, 0);
    close(ends[1]);
    std::string got;
    if (ends[0] >= 0) {
        got = read_all(ends[0]);
        close(ends[0]);
    }
    const int status = daemon_test::wait_bounded(pid);
    if (kind == "file") {
        got = wraplog_test::read_file(out);
    }
    EXPECT_EQ(ending(status), "exit 0") << "(1 no handle, 2 a write failed, 3 close, 4 "
                                           "the host's own descriptor no longer works)";
    EXPECT_EQ(got, all_records());
    std::set<std::string> names;
    if (kind == "file") {
        names.insert("app.out");
    }
    if (through_link(own)) {
        names.insert(kOwnLink);
    }
    EXPECT_EQ(names_in(dir_.path()), names);
    EXPECT_FALSE(wraplog_test::exists(path + ".1"));  // looked at, never made
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, OwnDescriptorLog,
    ::testing::Values(OwnDescriptor{"StdoutSocketToAJournal", nullptr, STDOUT_FILENO, "socket"},
                      OwnDescriptor{"StdoutPipe", nullptr, STDOUT_FILENO, "pipe"},
                      OwnDescriptor{"StdoutRegularFile", nullptr, STDOUT_FILENO, "file"},
                      OwnDescriptor{"StderrPipe", nullptr, STDERR_FILENO, "pipe"},
                      OwnDescriptor{"DevFdSocket", "/dev/fd/%d", kNumberedFd, "socket"},
                      OwnDescriptor{"ProcSelfFdRegularFile", "/proc/self/fd/%d", kNumberedFd, "file"}),
    [](const ::testing::TestParamInfo<OwnDescriptor> &info) {
        return std::string(info.param.name);
    });

// Descriptors no record could go through: closed, or open for reading.
TEST(OwnDescriptor, ClosedOrReadOnlyDescriptorGivesNoHandle)
{
    wraplog_test::TempDir dir;
    const std::string name = dir.file("input");
    wraplog_test::write_file(name, "input\n");
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string path = "/dev/fd/" + std::to_string(fd);
    EXPECT_EQ(file_log_init(path.c_str(), 1, kTinyLimit), nullptr) << "read-only";
    close(fd);
    EXPECT_EQ(file_log_init(path.c_str(), 1, kTinyLimit), nullptr) << "closed";
    EXPECT_EQ(wraplog_test::read_file(name), "input\n");
}

}  // namespace

// SPDX-License-Identifier: MIT
// A reader that goes away and a file size limit, with the default
// dispositions: the write returns 0, the host lives, nothing of its
// signals is changed, and once the reader is back (or the limit raised)
// the next write works.  Each host is a child process, told each step
// over a pipe, so a signal that killed it would show as its ending.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "daemon_fixture.h"
#include "test_support.h"
#include "wraplog.h"

namespace {

using daemon_test::ending;
using daemon_test::run_host;

constexpr int kNoWrap = 1 << 24;
constexpr int kPollMillis = 60000;
constexpr char kFirst[] = "first record\n";
constexpr char kLost[] = "record nobody reads\n";
constexpr char kAgain[] = "record after the reader is back\n";

// What the host's results were, as bits of its exit code.
enum Failure {
    kFirstFailed = 1,
    kLostNotZero = 2,
    kAgainFailed = 4,
    kSignalTouched = 8,
    kNoHandle = 16,
    kStepLost = 32,
};

int length(const char *text) { return static_cast<int>(std::strlen(text)); }

bool send_step(int fd) { return write(fd, "s", 1) == 1; }

bool await_step(int fd)
{
    char step = 0;
    pollfd wait{fd, POLLIN, 0};
    return poll(&wait, 1, kPollMillis) == 1 && read(fd, &step, 1) == 1;
}

// Reads exactly `text` from fd, within the poll limit.
std::string read_text(int fd, std::size_t size)
{
    std::string got;
    char buffer[256];
    while (got.size() < size) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, kPollMillis) != 1) {
            break;
        }
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, size - got.size()));
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// The host's side: write, wait for the reader to go, write, wait for it
// to come back (when it does), write.  `to_test` and `from_test` are its
// ends of the two step pipes.
int host(const std::string &path, bool reader_returns, int to_test, int from_test)
{
    daemon_test::default_signals();
    file_log_handle *log = file_log_init(path.c_str(), 1, kNoWrap);
    if (log == nullptr) {
        return kNoHandle;
    }
    int failures = 0;
    if (rlog_file_write(log, "%s", kFirst) != length(kFirst)) {
        failures |= kFirstFailed;
    }
    if (!send_step(to_test) || !await_step(from_test)) {
        return failures | kStepLost;
    }
    if (rlog_file_write(log, "%s", kLost) != 0) {
        failures |= kLostNotZero;
    }
    if (!daemon_test::signal_untouched(SIGPIPE)) {
        failures |= kSignalTouched;
    }
    if (!send_step(to_test)) {
        return failures | kStepLost;
    }
    if (reader_returns) {
        if (!await_step(from_test)) {
            return failures | kStepLost;
        }
        if (rlog_file_write(log, "%s", kAgain) != length(kAgain)) {
            failures |= kAgainFailed;
        }
    }
    file_log_close(log);  // a record the reader never took may fail it
    return failures;
}

// Where the host's log goes, and how its reader goes away.
struct Reader {
    const char *name;
    const char *kind;  // "fifo", "pipe" or "socket"
    bool returns;      // a FIFO's reader can open it again
};

class GoneReader : public ::testing::TestWithParam<Reader> {
protected:
    wraplog_test::TempDir dir_;
};

TEST_P(GoneReader, WriteReturnsZeroAndTheHostLives)
{
    const Reader &reader = GetParam();
    const std::string kind = reader.kind;
    int to_test[2];
    int from_test[2];
    ASSERT_EQ(pipe(to_test), 0);
    ASSERT_EQ(pipe(from_test), 0);
    std::string path;
    int read_end = -1;
    int write_end = -1;  // the host's standard output, for a pipe or socket
    const std::string fifo = dir_.file("app.fifo");
    if (kind == "fifo") {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        read_end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        path = fifo;
    } else {
        int ends[2];
        ASSERT_EQ(kind == "pipe" ? pipe(ends) : socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        read_end = ends[0];
        write_end = ends[1];
        // As in ./app | head -n 1, through a link in the test's folder, so
        // that nothing could ever rename the machine's own /dev/stdout.
        path = dir_.file("stdout.link");
        ASSERT_EQ(symlink("/dev/stdout", path.c_str()), 0);
    }
    ASSERT_GE(read_end, 0);
    const pid_t pid = daemon_test::start_host([&] {
        if (write_end >= 0) {
            dup2(write_end, STDOUT_FILENO);
            close(write_end);
        }
        close(read_end);
        close(to_test[0]);
        close(from_test[1]);
        return host(path, reader.returns, to_test[1], from_test[0]);
    });
    ASSERT_GT(pid, 0);
    close(to_test[1]);
    close(from_test[0]);
    if (write_end >= 0) {
        close(write_end);
    }
    // The first record reaches the reader, which then goes away.
    EXPECT_TRUE(await_step(to_test[0]));
    EXPECT_EQ(read_text(read_end, std::strlen(kFirst)), kFirst);
    close(read_end);
    read_end = -1;
    send_step(from_test[1]);
    EXPECT_TRUE(await_step(to_test[0]));  // the host has written to nobody
    if (reader.returns) {
        read_end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        send_step(from_test[1]);
        EXPECT_EQ(read_text(read_end, std::strlen(kAgain)), kAgain);
    }
    const int status = daemon_test::wait_bounded(pid);
    if (read_end >= 0) {
        close(read_end);
    }
    close(to_test[0]);
    close(from_test[1]);
    EXPECT_EQ(ending(status), "exit 0")
        << "(exit bits: 1 first write, 2 write to nobody not 0, 4 write after "
           "the reader came back, 8 SIGPIPE changed, 16 no handle, 32 a step lost)";
}

INSTANTIATE_TEST_SUITE_P(Daemon, GoneReader,
                         ::testing::Values(Reader{"FifoWhoseReaderExitsAndComesBack", "fifo", true},
                                           Reader{"StdoutPipeWhoseReaderExits", "pipe", false},
                                           Reader{"StdoutSocketWhosePeerCloses", "socket", false}),
                         [](const ::testing::TestParamInfo<Reader> &info) {
                             return std::string(info.param.name);
                         });

// Under a file size limit of 100 bytes: the record that passes it
// returns 0 and the host lives; with the limit raised the next works.
TEST(FileSizeLimit, WritePastTheLimitReturnsZeroAndTheHostLives)
{
    wraplog_test::TempDir dir;
    const std::string path = dir.file("app.log");
    constexpr rlim_t kLimit = 100;
    const std::string record(60, 'r');
    const int status = run_host([&] {
        daemon_test::default_signals();
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit lowered{kLimit, limit.rlim_max};
        if (setrlimit(RLIMIT_FSIZE, &lowered) != 0) {
            return daemon_test::kHostFailed;
        }
        file_log_handle *log = file_log_init(path.c_str(), 1, kNoWrap);
        if (log == nullptr) {
            return static_cast<int>(kNoHandle);
        }
        int failures = 0;
        if (rlog_file_write(log, "%s\n", record.c_str()) != 61) {
            failures |= kFirstFailed;
        }
        if (rlog_file_write(log, "%s\n", record.c_str()) != 0) {
            failures |= kLostNotZero;
        }
        if (!daemon_test::signal_untouched(SIGXFSZ)) {
            failures |= kSignalTouched;
        }
        setrlimit(RLIMIT_FSIZE, &limit);  // room again
        if (rlog_file_write(log, "%s", kAgain) != length(kAgain)) {
            failures |= kAgainFailed;
        }
        file_log_close(log);
        return failures;
    });
    EXPECT_EQ(ending(status), "exit 0")
        << "(exit bits: 1 first write, 2 write past the limit not 0, 4 write "
           "after the limit was raised, 8 SIGXFSZ changed, 16 no handle)";
    const std::string text = wraplog_test::read_file(path);
    EXPECT_EQ(text.substr(0, 61), record + "\n");
    EXPECT_EQ(text.size() < std::strlen(kAgain) ? "" : text.substr(text.size() - std::strlen(kAgain)),
              kAgain);
}

}  // namespace

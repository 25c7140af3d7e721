// SPDX-License-Identifier: MIT
// Every record whole or absent, as a host sees it: records cut at the
// length limit or by a NUL keep their line end; a signal without
// SA_RESTART loses no record on a pipe; a child that leaves by exit()
// repeats nothing; a child's writes never wrap the parent's files; a log
// on a disk that stays full pushes no history out; a log that never
// wraps groups its records; a close sees the calls in flight.  Then the
// probes of the log's descriptor and signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../src/wraplog_internal.h"
#include "daemon_fixture.h"
#include "daemon_libc.h"
#include "test_support.h"
#include "threads.h"
#include "wraplog.h"

namespace {

using wraplog_test::read_file;
using wraplog_test::TempDir;

// How often each line of the text appears.
std::map<std::string, int> line_counts(const std::string &text)
{
    std::map<std::string, int> counts;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        ++counts[line];
    }
    return counts;
}

// Every file of the log, newest last.
std::string all_files(const std::string &path, int max_files)
{
    std::string text;
    for (int k = max_files; k >= 1; --k) {
        const std::string name = path + "." + std::to_string(k);
        if (wraplog_test::exists(name)) {
            text += read_file(name);
        }
    }
    return text + read_file(path);
}

// ---- Row 1: a cut record keeps its line end ------------------------------

struct CutCase {
    const char *name;
    std::string first;  // what the host formats first, with "%s" (NULs kept)
    std::string file;   // what the file holds after it and "next\n"
};

void PrintTo(const CutCase &c, std::ostream *out) { *out << c.name; }

class CutRecord : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutRecord, KeepsItsLineEndAndTheNextStartsALine)
{
    const CutCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("app.log");
    file_log_handle *log = file_log_init(path.c_str(), 1, INT_MAX);
    ASSERT_NE(log, nullptr);
    // "%.*s%c%s" writes the text around a NUL the format makes, when any.
    const size_t nul = c.first.find('\0');
    int n = 0;
    if (nul == std::string::npos) {
        n = rlog_file_write(log, "%s", c.first.c_str());
    } else {
        n = rlog_file_write(log, "%.*s%c%s", static_cast<int>(nul), c.first.c_str(), 0,
                            c.first.c_str() + nul + 1);
    }
    EXPECT_EQ(n, static_cast<int>(c.first.size())) << "the result is the full length";
    EXPECT_EQ(rlog_file_write(log, "next\n"), 5);
    ASSERT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(read_file(path), c.file);
}

const std::string kLong(1099, 'x');
const std::string kFull(1023, 'y');

INSTANTIATE_TEST_SUITE_P(
    Row1, CutRecord,
    ::testing::Values(
        CutCase{"LongerThanTheLimit", kLong + "\n", std::string(1023, 'x') + "\nnext\n"},
        CutCase{"NulBeforeTheLineEnd", std::string("a\0b\n", 4), "a\nnext\n"},
        CutCase{"NulRightAfterALineEnd", std::string("a\n\0b\n", 5), "a\nnext\n"},
        CutCase{"ExactlyTheLimit", kFull + "\n", kFull + "\nnext\n"},
        CutCase{"LongWithoutALineEnd", kLong, std::string(1024, 'x') + "next\n"},
        CutCase{"NulFirst", std::string("\0abc\n", 5), "next\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Row 3: a signal without SA_RESTART on a pipe ------------------------

void on_signal(int) {}

TEST(SignalOnPipe, EveryRecordArrivesOnceAndReturnsItsLength)
{
    for (const int threads : {4, 16}) {
        TempDir dir;
        const std::string path = dir.file("pipe");
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        file_log_handle *log = file_log_init(path.c_str(), 0, 0);
        ASSERT_NE(log, nullptr);
        fcntl(reader, F_SETFL, 0);
        struct sigaction action {};
        action.sa_handler = on_signal;  // no SA_RESTART
        struct sigaction saved {};
        ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

        constexpr int kRecords = 2000;
        std::string received;
        std::thread drain([&] {
            char buffer[512];
            for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) != 0;) {
                if (got > 0) {
                    received.append(buffer, static_cast<size_t>(got));
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
            }
        });
        std::atomic<int> wrong{0};
        std::atomic<int> finished{0};
        std::atomic<bool> done{false};
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kRecords / threads; ++i) {
                    const std::string text =
                        "t" + std::to_string(t) + " r" + std::to_string(i) + std::string(40, '.') + "\n";
                    if (rlog_file_write(log, "%s", text.c_str()) != static_cast<int>(text.size())) {
                        ++wrong;
                    }
                }
                ++finished;
                while (!done.load()) {  // signals go to live threads only
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        std::vector<pthread_t> ids;
        for (auto &writer : writers) {
            ids.push_back(writer.native_handle());
        }
        std::thread signaller([&] {
            while (finished.load() < threads) {
                for (const pthread_t id : ids) {
                    pthread_kill(id, SIGUSR1);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        signaller.join();
        done.store(true);
        for (auto &writer : writers) {
            writer.join();
        }
        ASSERT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
        drain.join();
        close(reader);
        sigaction(SIGUSR1, &saved, nullptr);
        EXPECT_EQ(wrong.load(), 0) << threads << " threads";
        const std::map<std::string, int> counts = line_counts(received);
        int lines = 0;
        for (const auto &entry : counts) {
            EXPECT_EQ(entry.second, 1) << entry.first;
            lines += entry.second;
        }
        EXPECT_EQ(lines, (kRecords / threads) * threads) << threads << " threads";
    }
}

// ---- Rows 4 and 5: forked children ---------------------------------------

// Leaves as exit() does.  Under a sanitizer a forked child's exit
// reports the parent's threads or their blocks as leaks; there the part of
// exit that matters here, the flush of every stdio stream, is done by
// hand.
[[noreturn]] void leave_as_exit_does(int status)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    std::fflush(nullptr);
    _exit(status);
#else
    exit(status);
#endif
}

struct ForkCase {
    const char *name;
    int threads;
    bool child_logs;  // the child logs one line, else it never touches the handle
    int max_size;     // small: the parent's files wrap often
};

void PrintTo(const ForkCase &c, std::ostream *out) { *out << c.name; }

class ForkedChild : public ::testing::TestWithParam<ForkCase> {};

// Parent threads write numbered records while the main thread forks
// children that leave by exit(); every parent record that returned its
// length is in the files exactly once, every child line returned its
// length, and only the parent ever wrapped (nothing is lost, with every
// numbered file kept).
TEST_P(ForkedChild, ParentRecordsAppearOnceAndTheFilesStayTheParents)
{
    const ForkCase &c = GetParam();
    constexpr int kMaxFiles = 10000;
    constexpr int kForks = 40;
    constexpr int kRecords = 200;  // at least, each
    TempDir dir;
    const std::string path = dir.file("app.log");
    file_log_handle *log = file_log_init(path.c_str(), kMaxFiles, c.max_size);
    ASSERT_NE(log, nullptr);
    std::vector<std::vector<int>> results(static_cast<size_t>(c.threads));
    std::vector<std::thread> writers;
    std::atomic<bool> forks_done{false};
    for (int t = 0; t < c.threads; ++t) {
        writers.emplace_back([&, t] {
            // Until the last fork, and so alive at each (a finished thread
            // not yet joined is a thread leak to a sanitizer in the child).
            for (int i = 0; i < kRecords || !forks_done.load(); ++i) {
                results[static_cast<size_t>(t)].push_back(
                    rlog_file_write(log, "parent %d record %d\n", t, i));
            }
        });
    }
    int children_failed = 0;
    for (int f = 0; f < kForks; ++f) {
        const pid_t pid = fork();
        if (pid == 0) {
            int status = 0;
            if (c.child_logs) {
                status = rlog_file_write(log, "child %d\n", f) > 0 ? 0 : 1;
            }
            leave_as_exit_does(status);  // not _exit: the host's usual way out
        }
        ASSERT_GT(pid, 0);
        const int status = daemon_test::wait_bounded(pid);
        children_failed += daemon_test::exited_zero(status) ? 0 : 1;
    }
    forks_done.store(true);
    for (auto &writer : writers) {
        writer.join();
    }
    ASSERT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(children_failed, 0);
    const std::map<std::string, int> counts = line_counts(all_files(path, kMaxFiles));
    for (int t = 0; t < c.threads; ++t) {
        for (size_t i = 0; i < results[static_cast<size_t>(t)].size(); ++i) {
            const std::string line =
                "parent " + std::to_string(t) + " record " + std::to_string(i);
            const int returned = results[static_cast<size_t>(t)][i];
            const auto found = counts.find(line);
            const int times = found == counts.end() ? 0 : found->second;
            ASSERT_EQ(times, returned > 0 ? 1 : 0) << line << " returned " << returned;
            ASSERT_GT(returned, 0) << line;
        }
    }
    if (c.child_logs) {
        for (int f = 0; f < kForks; ++f) {
            const auto found = counts.find("child " + std::to_string(f));
            EXPECT_TRUE(found != counts.end() && found->second == 1) << "child " << f;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows4And5, ForkedChild,
    ::testing::Values(ForkCase{"ExitRepeatsNothing4", 4, false, INT_MAX},
                      ForkCase{"ExitRepeatsNothing16", 16, false, INT_MAX},
                      ForkCase{"ChildNeverWraps4", 4, true, 4096},
                      ForkCase{"ChildNeverWraps16", 16, true, 4096}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Row 6: a disk that stays full ---------------------------------------

// Nothing can be written for a long while; the numbered files keep the
// history: none of them is empty or holds only a notice, but for at most
// one, made when every numbered file was kept, to free the oldest one's
// room.
TEST(FullDiskStays, PushesNoHistoryOut)
{
    for (const int before : {1, 5}) {  // wraps before the disk fills: 3 files kept or not
        TempDir dir;
        const std::string path = dir.file("app.log");
        file_log_handle *log = file_log_init(path.c_str(), 3, 100);
        ASSERT_NE(log, nullptr);
        for (int i = 0; i < before * 2; ++i) {
            ASSERT_EQ(rlog_file_write(log, "before %02d %s\n", i, std::string(39, 'b').c_str()), 50);
        }
        {
            wraplog_test::FileSizeLimit limit(0);
            ASSERT_TRUE(limit.active());
            for (int i = 0; i < 200; ++i) {
                EXPECT_EQ(rlog_file_write(log, "failed %03d %s\n", i, std::string(37, 'f').c_str()), 0);
            }
        }
        ASSERT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
        int empty = 0;
        for (int k = 1; k <= 3; ++k) {
            const std::string name = path + "." + std::to_string(k);
            if (!wraplog_test::exists(name)) {
                continue;
            }
            const std::string text = read_file(name);
            empty += text.find("before") == std::string::npos ? 1 : 0;
            EXPECT_EQ(text.find("failed"), std::string::npos) << name;
        }
        EXPECT_LE(empty, before == 5 ? 1 : 0) << before << " wraps before";
    }
}

// ---- Row 7: a log that never wraps groups --------------------------------

TEST(NeverWraps, GroupsWithMaxSizeZero)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    const std::string name = "/dev/fd/" + std::to_string(pipe_fds[1]);
    for (const int max_size : {0, 1}) {
        file_log_handle *log = file_log_init(name.c_str(), 0, max_size);
        ASSERT_NE(log, nullptr);
        daemon_libc::Scope scope;
        std::atomic<int> writes{0};
        daemon_libc::watch([&](const daemon_libc::Event &event) {
            if (event.call == daemon_libc::Call::write && !event.after) {
                ++writes;
            }
        });
        pthread_mutex_lock(&log->lock);  // the first leads and waits; the others queue
        std::vector<std::unique_ptr<daemon_test::Writer>> writers;
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(daemon_test::start_asleep(writers, log, "record " + std::to_string(i) + "\n"));
        }
        pthread_mutex_unlock(&log->lock);
        daemon_test::join_all(writers);
        EXPECT_EQ(writes.load(), 1) << "max_size " << max_size;
        for (const auto &writer : writers) {
            EXPECT_EQ(writer->result.load(), 9);
        }
        ASSERT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
        char buffer[256];
        EXPECT_EQ(read(pipe_fds[0], buffer, sizeof buffer), 36);
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// ---- Row 8: a close while calls are in flight ----------------------------

TEST(CloseInFlight, SeesACallStillFormatting)
{
    TempDir dir;
    const std::string path = dir.file("app.log");
    file_log_handle *log = file_log_init(path.c_str(), 1, INT_MAX);
    ASSERT_NE(log, nullptr);
    const std::string huge(64 * 1024 * 1024, 'h');  // tens of milliseconds to format
    std::atomic<bool> entered{false};
    std::thread writer([&] {
        entered.store(true);
        rlog_file_write(log, "%s%s%s\n", huge.c_str(), huge.c_str(), huge.c_str());
    });
    while (!entered.load()) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_BUSY);
    writer.join();
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
}

// ---- Probes --------------------------------------------------------------

TEST(Probe, FifoDescriptorBlocksAfterTheOpen)
{
    TempDir dir;
    const std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    file_log_handle *log = file_log_init(path.c_str(), 1, 100);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(fcntl(log->fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    close(reader);
}

TEST(Probe, OwnDescriptorDuplicateIsAboveTwoAndCloseOnExec)
{
    TempDir dir;
    // A link of the test's own to the host's standard output: the log
    // takes a duplicate of descriptor 1 and never opens the device.
    const std::string out = dir.file("out");
    ASSERT_EQ(symlink("/dev/stdout", out.c_str()), 0);
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);  // a daemon that starts with standard input closed
    file_log_handle *log = file_log_init(out.c_str(), 0, 0);
    dup2(saved, 0);
    close(saved);
    ASSERT_NE(log, nullptr);
    EXPECT_GT(log->fd, 2);
    EXPECT_NE(fcntl(log->fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
}

TEST(Probe, PendingSigpipeStaysPending)
{
    TempDir dir;
    const std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    file_log_handle *log = file_log_init(path.c_str(), 1, 100);
    ASSERT_NE(log, nullptr);
    close(reader);  // the reader goes away
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGPIPE);
    sigset_t saved;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &only, &saved), 0);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);  // the host's own, pending
    EXPECT_EQ(rlog_file_write(log, "lost\n"), 0);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_TRUE(sigismember(&pending, SIGPIPE));
    const timespec no_wait{};
    sigtimedwait(&only, nullptr, &no_wait);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
}

TEST(Probe, MaxFilesZeroNeverReplacesASpecialFileAtPath1)
{
    TempDir dir;
    const std::string path = dir.file("app.log");
    const std::string first = path + ".1";
    ASSERT_EQ(mkfifo(first.c_str(), 0600), 0);
    file_log_handle *log = file_log_init(path.c_str(), 0, 10);
    ASSERT_NE(log, nullptr);
    for (int i = 0; i < 5; ++i) {
        rlog_file_write(log, "record %d of twenty\n", i);
    }
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    struct stat info {};
    ASSERT_EQ(lstat(first.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

}  // namespace

// SPDX-License-Identifier: MIT
// The --tee copy against readers that are slow, that stop reading, or
// whose pipe does not block; stop and hangup signals in the middle of a
// copy; and standard streams the command was started without.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"

using namespace tool_test;

namespace {

// A stopped copy ends the command long before this; a hang is a failure.
constexpr auto kStopWait = std::chrono::seconds(20);
constexpr std::size_t kSlowReadSize = 1000;
constexpr auto kSlowReadPause = std::chrono::milliseconds(1);
constexpr int kHangups = 12;
constexpr std::size_t kCopyBytes = 400 * 1024;
// Lets the command reach the write or wait it blocks in.
constexpr auto kSettle = std::chrono::milliseconds(200);
// An idle command uses almost no CPU; one that spins uses all it gets.
constexpr auto kIdleWindow = std::chrono::seconds(1);
constexpr double kIdleCpuShare = 0.3;
constexpr int kStatUtimeField = 14;  // fields of /proc/PID/stat, from 1
constexpr int kStatFirstAfterName = 3;

const char kFirstLine[] = "first line\n";

// The exit status as wait_exit gives it, or -1 (the command then killed)
// when it has not ended within kStopWait.
int wait_stopped(pid_t pid)
{
    return wait_exit(pid, kStopWait);
}

// Bytes waiting in a pipe, read end given.
int pipe_bytes(int fd)
{
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

// Clock ticks of CPU the process has used, or -1.
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    long ticks = 0;
    for (int n = kStatFirstAfterName; n <= kStatUtimeField + 1 && fields >> field; ++n) {
        if (n >= kStatUtimeField) {
            ticks += std::stol(field);  // user time, then system time
        }
    }
    return ticks;
}

// The share of one CPU the process uses over kIdleWindow.
double cpu_share(pid_t pid)
{
    const long before = cpu_ticks(pid);
    std::this_thread::sleep_for(kIdleWindow);
    const long after = cpu_ticks(pid);
    const double seconds = std::chrono::duration<double>(kIdleWindow).count();
    return static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
           seconds;
}

// A pipe for the command's standard output, its write end non-blocking
// when asked; both ends closed at the end.
struct OutputPipe {
    explicit OutputPipe(bool non_blocking)
    {
        if (pipe2(fds, O_CLOEXEC) == 0 && non_blocking) {
            fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        }
    }
    ~OutputPipe()
    {
        close_write();
        if (fds[0] >= 0) {
            close(fds[0]);
        }
    }
    OutputPipe(const OutputPipe &) = delete;
    OutputPipe &operator=(const OutputPipe &) = delete;
    void close_write()
    {
        if (fds[1] >= 0) {
            close(fds[1]);
            fds[1] = -1;
        }
    }
    int fds[2] = {-1, -1};
};

const char *mode_name(bool non_blocking)
{
    return non_blocking ? "non-blocking standard output" : "blocking standard output";
}

class ToolTeeTest : public ToolTest {
protected:
    // Starts the command with --tee into out and waits until its first
    // line is logged: its signal handlers are then in place.
    Child start_tee(OutputPipe &out)
    {
        Child child = spawn_tool({"--tee", path_, "9", "1G"}, out_file_, err_file_, out.fds[1]);
        out.close_write();
        EXPECT_GT(child.pid, 0) << "could not start " << kToolPath;
        if (child.pid > 0) {
            EXPECT_TRUE(write_all(child.input, kFirstLine));
            EXPECT_TRUE(wait_for_text(path_, kFirstLine));
        }
        return child;
    }
};

// A reader that reads little at a time, and hangups that cut the copy's
// writes short: every byte still reaches standard output and the log.
TEST_F(ToolTeeTest, SlowReaderGetsEveryByteThroughHangups)
{
    for (const bool non_blocking : {false, true}) {
        SCOPED_TRACE(mode_name(non_blocking));
        std::remove(path_.c_str());
        OutputPipe out(non_blocking);
        Child child = start_tee(out);
        ASSERT_GT(child.pid, 0);
        std::string copied;
        std::thread reader([&] {
            char bytes[kSlowReadSize];
            for (;;) {
                const ssize_t n = read(out.fds[0], bytes, sizeof bytes);
                if (n <= 0) {
                    break;
                }
                copied.append(bytes, static_cast<std::size_t>(n));
                std::this_thread::sleep_for(kSlowReadPause);
            }
        });
        const std::string input = random_bytes(kCopyBytes, false, 31) + "\n";
        const std::size_t piece = input.size() / kHangups;
        for (int i = 0; i < kHangups; ++i) {
            const std::size_t at = piece * static_cast<std::size_t>(i);
            ASSERT_TRUE(write_all(child.input, input.substr(at, i + 1 < kHangups ? piece : input.npos)));
            kill(child.pid, SIGHUP);
        }
        close(child.input);
        const int status = wait_stopped(child.pid);
        reader.join();
        EXPECT_EQ(status, 0) << read_file(err_file_);
        EXPECT_EQ(copied, kFirstLine + input);
        EXPECT_EQ(read_file(path_), kFirstLine + input);
    }
}

// A reader that stops reading with its pipe full: a stop signal still
// ends the command at once, with what it had read logged.  The copy is
// cut in the middle of a write: the pipe already held a short line.
TEST_F(ToolTeeTest, StopSignalEndsACopyThatAReaderHoldsUp)
{
    for (const bool non_blocking : {false, true}) {
        SCOPED_TRACE(mode_name(non_blocking));
        std::remove(path_.c_str());
        OutputPipe out(non_blocking);
        const int capacity = fcntl(out.fds[0], F_GETPIPE_SZ);
        ASSERT_GT(capacity, 0);
        Child child = start_tee(out);
        ASSERT_GT(child.pid, 0);
        const std::string input = numbered_lines(0, 3 * capacity / 100, 100);
        // The command stops reading once its copy blocks; this write then
        // fails when it ends.
        std::thread writer([&] { write_all(child.input, input); });
        const bool full = eventually([&] {
            return pipe_bytes(out.fds[0]) >= capacity - static_cast<int>(PIPE_BUF);
        });
        std::this_thread::sleep_for(kSettle);
        kill(child.pid, SIGTERM);
        const int status = wait_stopped(child.pid);
        writer.join();  // the command has ended: the write fails now
        close(child.input);
        ASSERT_TRUE(full) << "the copy never filled the pipe";
        EXPECT_EQ(status, 0) << read_file(err_file_);
        // What was read, an unfinished last line given its line end.
        std::string log = read_file(path_);
        EXPECT_EQ(log.rfind(kFirstLine, 0), 0u);
        if (!log.empty() && log.back() == '\n') {
            log.pop_back();
        }
        EXPECT_EQ((kFirstLine + input).compare(0, log.size(), log), 0)
            << "the log is not the start of the input";
    }
}

// After a hangup, a command waiting for input or for a reader that does
// not read sleeps: the wake-up the signal left is taken, not spun on.
TEST_F(ToolTeeTest, HangupLeavesAWaitingCommandIdle)
{
    for (const bool held_up : {false, true}) {
        SCOPED_TRACE(held_up ? "waiting for a reader" : "waiting for input");
        std::remove(path_.c_str());
        OutputPipe out(true);
        Child child = start_tee(out);
        ASSERT_GT(child.pid, 0);
        std::thread writer;
        if (held_up) {
            const int capacity = fcntl(out.fds[0], F_GETPIPE_SZ);
            const std::string input = random_bytes(2 * static_cast<std::size_t>(capacity), false, 7);
            writer = std::thread([&, input] { write_all(child.input, input); });
            ASSERT_TRUE(eventually([&] {
                return pipe_bytes(out.fds[0]) >= capacity - static_cast<int>(PIPE_BUF);
            }));
        } else {
            while (pipe_bytes(out.fds[0]) > 0) {
                char bytes[sizeof kFirstLine];
                ASSERT_GT(read(out.fds[0], bytes, sizeof bytes), 0);
            }
        }
        std::this_thread::sleep_for(kSettle);
        kill(child.pid, SIGHUP);
        std::this_thread::sleep_for(kSettle);
        const double share = cpu_share(child.pid);
        kill(child.pid, SIGTERM);
        EXPECT_EQ(wait_stopped(child.pid), 0) << read_file(err_file_);
        if (writer.joinable()) {
            writer.join();
        }
        close(child.input);
        EXPECT_LT(share, kIdleCpuShare) << "the command spins after a hangup";
    }
}

// ---- Standard streams the command was started without ---------------------

struct ClosedCase {
    const char *what;
    std::vector<int> closed;
    bool broken_output;  // standard output, if open, has no reader
};

// A closed standard output or error is never taken by the log or its
// lock: the copy and the messages do not land in them.
TEST_F(ToolTeeTest, ClosedStandardStreamsNeverReceiveTheLogOrItsLock)
{
    if (kEmulator[0] != nullptr) {
        GTEST_SKIP() << "the emulator holds descriptors of its own";
    }
    const std::vector<ClosedCase> cases = {
        {"standard output closed", {STDOUT_FILENO}, false},
        {"standard error closed, output without a reader", {STDERR_FILENO}, true},
        {"both closed", {STDOUT_FILENO, STDERR_FILENO}, false},
    };
    const std::string input = numbered_lines(1, 300, 40);
    for (const ClosedCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        path_ = dir.file("app.log");
        OutputPipe out(false);
        if (c.broken_output) {
            close(out.fds[0]);
            out.fds[0] = -1;
        }
        Handover handover;
        handover.closed = c.closed;
        Child child = spawn_tool({"--tee", path_, "1", "1G"}, "", err_file_, out.fds[1], "", handover);
        ASSERT_GT(child.pid, 0);
        out.close_write();
        write_all(child.input, input);
        close(child.input);
        EXPECT_EQ(wait_stopped(child.pid), 0);
        EXPECT_EQ(read_file(path_), input);
        EXPECT_EQ(read_file(path_ + ".lock"), "");
    }
}

}  // namespace

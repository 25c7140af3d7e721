// SPDX-License-Identifier: MIT
// Running the wraplog command as a user does: a real process fed through a
// pipe, its files, standard output, standard error and exit status read
// back.  Shared by the command's test files.
#ifndef WRAPLOG_TOOL_RUNNER_H
#define WRAPLOG_TOOL_RUNNER_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "trace_files.h"
#include "tool_location.h"

extern char **environ;

namespace tool_test {

using wraplog_test::TempDir;
using wraplog_test::exists;
using wraplog_test::read_file;
using trace_files::numbered;

constexpr int kExitUsage = 2;
constexpr int kExitFailed = 1;
constexpr std::size_t kRecordMax = 1024;
// A stuck tool is killed after this long (qemu and sanitizers are slow).
constexpr auto kExitWait = std::chrono::seconds(120);
constexpr auto kPollPause = std::chrono::milliseconds(5);
const char kUsageLine[] =
    "usage: wraplog [-t|--tee] [-T|--timestamps] [--block] [-d FD] [--sync-every SECONDS] "
    "[--min-files MIN] PATH MAX_FILES MAX_SIZE\n";

// A started tool: its pid and the write end of its standard input.
struct Child {
    pid_t pid = -1;
    int input = -1;
};

// What a test hands to the tool: standard input from its own pipe
// (stdin_fd >= 0, else a new pipe), one more descriptor given the number
// extra_as, descriptors closed before the tool starts (closed), and a
// signal it starts with ignored, as a shell does for a background job.
struct Handover {
    int stdin_fd = -1;
    int extra_fd = -1;
    int extra_as = -1;
    std::vector<int> closed;
    int ignored_signal = 0;
};

// The command line that runs the tool with args (under the emulator in
// cross builds).
inline std::vector<std::string> tool_command(const std::vector<std::string> &args)
{
    std::vector<std::string> words;
    for (const char *const *part = kEmulator; *part != nullptr; ++part) {
        words.emplace_back(*part);
    }
    words.emplace_back(kToolPath);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// An argv for posix_spawn: pointers into words, which must outlive it.
inline std::vector<char *> exec_argv(std::vector<std::string> &words)
{
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Starts the tool with args; standard output goes to stdout_fd when given
// (>= 0), else to out_file; standard error to err_file.  With cwd set, the
// tool runs in that folder.

inline Child spawn_tool(const std::vector<std::string> &args, const std::string &out_file,
                        const std::string &err_file, int stdout_fd = -1,
                        const std::string &cwd = std::string(),
                        const Handover &handover = Handover())
{
    std::vector<std::string> words = tool_command(args);
    const std::vector<char *> argv = exec_argv(words);

    int pipe_fds[2] = {handover.stdin_fd, -1};
    if (handover.stdin_fd < 0 && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    if (handover.extra_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, handover.extra_fd, handover.extra_as);
    }
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const int fd : handover.closed) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    // The tool starts with default signal actions (but the one to ignore)
    // and nothing blocked, whatever this test program did to its own.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigset_t none;
    sigfillset(&defaults);
    sigemptyset(&none);
    struct sigaction previous = {};
    if (handover.ignored_signal != 0) {
        sigdelset(&defaults, handover.ignored_signal);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(handover.ignored_signal, &ignore, &previous);  // stays ignored across exec
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    Child child;
    if (posix_spawn(&child.pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) {
        child.pid = -1;
    }
    if (handover.ignored_signal != 0) {
        sigaction(handover.ignored_signal, &previous, nullptr);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (handover.stdin_fd < 0) {
        close(pipe_fds[0]);
    }
    child.input = pipe_fds[1];
    return child;
}

// Writes all of text to fd; false when the reader went away.
inline bool write_all(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits until the tool has read everything written to its input pipe
// (through the write end fd; Linux tells either end how much is unread).
// A request signalled after this reaches it only once those bytes are
// handled, since the tool takes requests between reads.  False when the
// bytes were still there after kExitWait.
inline bool wait_until_read(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    int unread = 0;
    while (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollPause);
    }
    return unread == 0;
}

// The exit status, 128 + N for death by signal N, or -1 when the tool
// had not ended within `limit` (it is then killed).
inline int wait_exit(pid_t pid, std::chrono::seconds limit = kExitWait)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(kPollPause);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

// True once done() holds; false if it never does within kExitWait.
inline bool eventually(const std::function<bool()> &done)
{
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollPause);
    }
    return true;
}

// True once the file holds exactly text; false if it never does in time.
inline bool wait_for_content(const std::string &name, const std::string &text)
{
    return eventually([&] { return read_file(name) == text; });
}

// True once the file holds text somewhere.
inline bool wait_for_text(const std::string &name, const std::string &text)
{
    return eventually([&] { return read_file(name).find(text) != std::string::npos; });
}

// The context switches a process has made so far, from /proc; -1 when
// there are none to read.  A process blocked in one wait makes none.
inline long long context_switches(pid_t pid)
{
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    long long total = 0;
    for (const char *field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        const std::size_t at = status.find(std::string("\n") + field);
        if (at == std::string::npos) {
            return -1;
        }
        total += std::stoll(status.substr(at + 1 + std::strlen(field)));
    }
    return total;
}

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string without_nuls(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return text;
}

// Text of one trace file without the notice a wrap puts at its head.
inline std::string without_notice(const std::string &text)
{
    return text.substr(trace_files::notice_length(text));
}

// Random bytes: printable ones, or any byte at all (line ends included).
inline std::string random_bytes(std::size_t length, bool any_byte, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> printable(' ', '~');
    std::uniform_int_distribution<int> byte(0, 255);
    std::string text(length, ' ');
    for (char &c : text) {
        c = static_cast<char>(any_byte ? byte(generator) : printable(generator));
    }
    return text;
}

// "line 7 ....\n": numbered lines of the given length, line end included.
inline std::string numbered_lines(int first, int count, std::size_t length)
{
    std::string text;
    for (int i = first; i < first + count; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        line.resize(length - 1, '.');
        text += line + "\n";
    }
    return text;
}

// "2026-12-23T07:36:28.123456Z": the tool's times, RFC 3339 UTC.
constexpr std::size_t kTimeLength = 27;

// Microseconds since 1970 of a well-formed time, or -1.
inline long long time_micros(const std::string &time)
{
    const char *shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (time.size() != kTimeLength) {
        return -1;
    }
    for (std::size_t i = 0; i < kTimeLength; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(time[i])) != 0;
        if (shape[i] == 'd' ? !digit : time[i] != shape[i]) {
            return -1;
        }
    }
    tm parts{};
    parts.tm_year = std::stoi(time.substr(0, 4)) - 1900;
    parts.tm_mon = std::stoi(time.substr(5, 2)) - 1;
    parts.tm_mday = std::stoi(time.substr(8, 2));
    parts.tm_hour = std::stoi(time.substr(11, 2));
    parts.tm_min = std::stoi(time.substr(14, 2));
    parts.tm_sec = std::stoi(time.substr(17, 2));
    if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
        parts.tm_min > 59 || parts.tm_sec > 60) {
        return -1;
    }
    return static_cast<long long>(timegm(&parts)) * 1000000 + std::stoll(time.substr(20, 6));
}

inline long long micros_now()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A fresh directory with a log path in it, and ways to run the tool.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);  // a tool that quit early must not end the test
    }

    // Runs the tool over input to its end.
    Result run(const std::vector<std::string> &args, const std::string &input = "",
               int stdout_fd = -1, const std::string &cwd = std::string())
    {
        Child child = spawn_tool(args, out_file_, err_file_, stdout_fd, cwd);
        Result result;
        if (child.pid < 0) {
            ADD_FAILURE() << "could not start " << kToolPath;
            return result;
        }
        write_all(child.input, input);
        close(child.input);
        result.status = wait_exit(child.pid);
        result.out = read_file(out_file_);
        result.err = read_file(err_file_);
        return result;
    }

    // Starts the tool and leaves its input open.
    Child start(const std::vector<std::string> &args)
    {
        Child child = spawn_tool(args, out_file_, err_file_);
        EXPECT_GT(child.pid, 0) << "could not start " << kToolPath;
        return child;
    }

    // Starts the tool with -d and returns once it says the log is open.
    Child start_ready(std::vector<std::string> args)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return {};
        }
        constexpr int kReadyFd = 3;
        Handover handover;
        handover.extra_fd = ready[1];
        handover.extra_as = kReadyFd;
        args.insert(args.begin(), {"-d", std::to_string(kReadyFd)});
        Child child = spawn_tool(args, out_file_, err_file_, -1, "", handover);
        close(ready[1]);
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the tool never said it was ready";
        close(ready[0]);
        return child;
    }

    // The log's text from its oldest file to PATH, notices taken out.
    std::string log_text(int max_files) const
    {
        std::string text;
        for (int k = max_files < 1 ? 1 : max_files; k >= 1; --k) {
            text += without_notice(read_file(numbered(path_, k)));
        }
        return text + without_notice(read_file(path_));
    }

    TempDir dir_;
    std::string path_ = dir_.file("app.log");
    std::string out_file_ = dir_.file("stdout");
    std::string err_file_ = dir_.file("stderr");
};

}  // namespace tool_test

#endif  // WRAPLOG_TOOL_RUNNER_H

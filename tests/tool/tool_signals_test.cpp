// SPDX-License-Identifier: MIT
// The command's signals and timers as a user meets them: a signal ignored
// at start, a stop while the --tee copy is blocked, a hang-up handled once,
// "rotate now" at a line end, in a fresh file of the old mode, right after
// a restart; and the data syncs of --sync-every, counted with strace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"

using namespace tool_test;

namespace {

constexpr auto kSettle = std::chrono::milliseconds(300);
// A stop must end a blocked copy well within this (it takes milliseconds).
constexpr auto kStopWait = std::chrono::seconds(20);

bool still_running(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

TEST_F(ToolTest, SignalIgnoredAtStartStaysIgnored)
{
    for (const int ignored : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(ignored);
        std::remove(path_.c_str());
        Handover handover;
        handover.ignored_signal = ignored;
        Child child = spawn_tool({path_, "1", "1M"}, out_file_, err_file_, -1, "", handover);
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(write_all(child.input, "before\n"));
        ASSERT_TRUE(wait_for_content(path_, "before\n"));
        kill(child.pid, ignored);
        std::this_thread::sleep_for(kSettle);
        EXPECT_TRUE(still_running(child.pid));
        ASSERT_TRUE(write_all(child.input, "after\n"));
        EXPECT_TRUE(wait_for_content(path_, "before\nafter\n"));
        close(child.input);
        EXPECT_EQ(wait_exit(child.pid), 0) << read_file(err_file_);
    }
}

TEST_F(ToolTest, StopEndsATeeCopyIntoAPipeFullBeforeTheWriteBegan)
{
    // A reader that never reads, its pipe full before the command writes:
    // the copy's first write blocks at once.
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, 'x');
    while (write(out[1], block.data(), block.size()) > 0) {
    }
    while (write(out[1], "x", 1) > 0) {
    }
    ASSERT_EQ(fcntl(out[1], F_SETFL, 0), 0);
    Child child = spawn_tool({"--tee", path_, "1", "1M"}, out_file_, err_file_, out[1]);
    close(out[1]);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "a line\n"));
    std::this_thread::sleep_for(kSettle);
    EXPECT_TRUE(still_running(child.pid));
    EXPECT_EQ(read_file(path_), "");  // the copy comes first, and it waits
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child.pid, kStopWait), 0) << read_file(err_file_);
    EXPECT_EQ(read_file(path_), "a line\n");
    close(child.input);
    close(out[0]);
}

TEST_F(ToolTest, AlarmInTheMiddleOfALineWaitsForItsEnd)
{
    Child child = start({path_, "3", "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "one\ntw"));
    ASSERT_TRUE(wait_for_content(path_, "one\n"));
    kill(child.pid, SIGALRM);
    std::this_thread::sleep_for(kSettle);
    ASSERT_TRUE(write_all(child.input, "o and more\n"));
    ASSERT_TRUE(eventually([&] { return exists(numbered(path_, 1)); }));
    ASSERT_TRUE(write_all(child.input, "three\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << read_file(err_file_);
    EXPECT_EQ(read_file(numbered(path_, 1)), "one\ntwo and more\n");
    EXPECT_EQ(without_notice(read_file(path_)), "three\n");
}

TEST_F(ToolTest, AlarmsFreshFileStartsWithTheNoticeAndKeepsTheOldMode)
{
    const int made = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    close(made);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    const mode_t saved = umask(077);  // the command's umask would give 0600
    Child child = start({path_, "3", "1M"});
    umask(saved);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "old\n"));
    ASSERT_TRUE(wait_for_content(path_, "old\n"));
    kill(child.pid, SIGALRM);
    ASSERT_TRUE(eventually([&] { return exists(numbered(path_, 1)); }));
    ASSERT_TRUE(write_all(child.input, "new\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << read_file(err_file_);
    const std::string fresh = read_file(path_);
    EXPECT_EQ(fresh.rfind("Time taken in wrapping trace files ", 0), 0u) << fresh;
    EXPECT_EQ(without_notice(fresh), "new\n");
    EXPECT_GT(trace_files::notice_length(fresh), 0u);
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(numbered(path_, 1)), "old\n");
}

TEST_F(ToolTest, AlarmRightAfterARestartMovesTheEarlierRunsText)
{
    ASSERT_EQ(run({path_, "3", "1M"}, "earlier run\n").status, 0);
    Child child = start_ready({path_, "3", "1M"});
    ASSERT_GT(child.pid, 0);
    // No line of this run yet.  On a loaded machine the request is sent
    // again every few seconds until it acts: a repeated one finds nothing
    // more to move, so PATH.1 stays the earlier run.
    auto next_request = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
        if (std::chrono::steady_clock::now() >= next_request) {
            kill(child.pid, SIGALRM);
            next_request += std::chrono::seconds(3);
        }
        return exists(numbered(path_, 1));
    })) << read_file(err_file_);
    ASSERT_TRUE(wait_for_text(path_, "Time taken in wrapping trace files "));
    ASSERT_TRUE(write_all(child.input, "this run\n"));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << read_file(err_file_);
    EXPECT_EQ(read_file(numbered(path_, 1)), "earlier run\n");
    EXPECT_EQ(without_notice(read_file(path_)), "this run\n");
}

// ---- Counted with strace ------------------------------------------------------

// Runs the tool under strace, which writes the named system calls it
// makes, with times, to trace_file.  The tool's own pid, once known.
struct Traced {
    Child strace;
    pid_t tool = -1;
};

bool strace_works(const TempDir &dir)
{
    std::vector<std::string> words = {"strace", "-f", "-qq", "-o", dir.file("probe.trace"),
                                      "-e", "trace=fdatasync", "true"};
    const std::vector<char *> argv = exec_argv(words);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, dir.file("probe.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned = posix_spawnp(&pid, "strace", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 && wait_exit(pid) == 0;
}

// The one child of pid, from /proc; -1 if there is none yet.
pid_t only_child(pid_t pid)
{
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t child = -1;
    children >> child;
    return child;
}

// This environment, but for a leak check at exit, which cannot run under
// ptrace (in the sanitizer builds).
std::vector<std::string> traced_environment()
{
    std::vector<std::string> variables;
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    for (char **variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        if (text.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan = text + ":detect_leaks=0";
        } else {
            variables.push_back(text);
        }
    }
    variables.push_back(asan);
    return variables;
}

Traced start_traced(const std::vector<std::string> &args, const std::string &calls,
                    const std::string &trace_file, const std::string &err_file)
{
    std::vector<std::string> words = {"strace", "-f", "-qq", "-ttt", "-o", trace_file,
                                      "-e", "trace=" + calls, "--"};
    const std::vector<std::string> tool = tool_command(args);
    words.insert(words.end(), tool.begin(), tool.end());
    const std::vector<char *> argv = exec_argv(words);
    int input[2];
    Traced traced;
    if (pipe2(input, O_CLOEXEC) != 0) {
        return traced;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> variables = traced_environment();
    std::vector<char *> env = exec_argv(variables);
    if (posix_spawnp(&traced.strace.pid, "strace", &actions, nullptr, argv.data(), env.data()) !=
        0) {
        traced.strace.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    traced.strace.input = input[1];
    if (traced.strace.pid > 0) {
        eventually([&] { return (traced.tool = only_child(traced.strace.pid)) > 0; });
    }
    return traced;
}

// The times (seconds since 1970) of the trace's lines that hold text.
std::vector<double> call_times(const std::string &trace_file, const std::string &text)
{
    std::vector<double> times;
    std::istringstream lines(read_file(trace_file));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) == std::string::npos) {
            continue;
        }
        std::istringstream words(line);
        std::string pid;
        double when = 0;
        words >> pid >> when;
        times.push_back(when);
    }
    return times;
}

double seconds_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int count_between(const std::vector<double> &times, double from, double to)
{
    return static_cast<int>(
        std::count_if(times.begin(), times.end(), [&](double t) { return t >= from && t < to; }));
}

TEST_F(ToolTest, SyncEverySecondSyncsWhileLinesComeAndNotWhileIdle)
{
    if (!strace_works(dir_)) {
        GTEST_SKIP() << "strace cannot trace a child here: " << read_file(dir_.file("probe.err"));
    }
    const std::string trace = dir_.file("sync.trace");
    Traced traced = start_traced({"--sync-every", "1", path_, "1", "1G"}, "fdatasync", trace,
                                 err_file_);
    ASSERT_GT(traced.tool, 0);
    // Lines for 3 s, then 3 s without any.
    const double start = seconds_now();
    int n = 0;
    while (seconds_now() - start < 3.0) {
        ASSERT_TRUE(write_all(traced.strace.input, "line " + std::to_string(n++) + "\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double input_end = seconds_now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idle_end = seconds_now();
    close(traced.strace.input);
    EXPECT_EQ(wait_exit(traced.strace.pid), 0) << read_file(err_file_);
    const std::vector<double> syncs = call_times(trace, "fdatasync(");
    // One sync may fall due just after the last line: a second's grace.
    const int while_lines = count_between(syncs, start, input_end + 1.0);
    EXPECT_GE(while_lines, 1) << read_file(trace);
    EXPECT_LE(while_lines, 4) << read_file(trace);
    EXPECT_EQ(count_between(syncs, input_end + 1.0, idle_end), 0) << read_file(trace);
    EXPECT_EQ(count_between(syncs, idle_end, seconds_now() + 1), 1) << read_file(trace);
}

TEST_F(ToolTest, HangupIsHandledOnceAndALostLogIsThenTriedAboutOnceASecond)
{
    if (!strace_works(dir_)) {
        GTEST_SKIP() << "strace cannot trace a child here: " << read_file(dir_.file("probe.err"));
    }
    const std::string folder = dir_.file("logs");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    path_ = folder + "/app.log";
    const std::string trace = dir_.file("reopen.trace");
    Traced traced = start_traced({path_, "1", "1M"}, "openat,open", trace, err_file_);
    ASSERT_GT(traced.tool, 0);
    ASSERT_TRUE(write_all(traced.strace.input, "first\n"));
    ASSERT_TRUE(wait_for_content(path_, "first\n"));
    // The folder goes: every reopen fails at the lock file.
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    ASSERT_EQ(std::remove((path_ + ".lock").c_str()), 0);
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    ASSERT_TRUE(wait_for_text(err_file_, "the log lost its file"));
    kill(traced.tool, SIGHUP);
    // Lines keep coming, about 50 reads a second, for 3 s.
    const double start = seconds_now();
    for (int n = 0; seconds_now() - start < 3.0; ++n) {
        ASSERT_TRUE(write_all(traced.strace.input, "lost " + std::to_string(n) + "\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double end = seconds_now();
    close(traced.strace.input);
    EXPECT_EQ(wait_exit(traced.strace.pid), kExitFailed) << read_file(err_file_);
    EXPECT_NE(read_file(err_file_).find("lines not written"), std::string::npos)
        << read_file(err_file_);
    const std::vector<double> tries = call_times(trace, "app.log.lock\"");
    EXPECT_LE(count_between(tries, start, end), 6) << read_file(trace);
    EXPECT_GE(count_between(tries, start, end), 1) << read_file(trace);
}

}  // namespace

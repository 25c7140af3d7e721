// SPDX-License-Identifier: MIT
// The wraplog command as the logger of a service under a real supervisor
// tree in the test's folder: runit's runsv, s6's s6-svscan and
// daemontools' svscan.  A producer writes numbered lines while the
// supervisor's own commands restart, rotate or kill the logger; every
// line is then looked for: missing, duplicated, torn or out of order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"

using namespace tool_test;

namespace {

constexpr int kLines = 12000;
constexpr int kFiles = 60;
constexpr char kSize[] = "32K";
constexpr int kEvents = 3;
constexpr auto kEventPause = std::chrono::milliseconds(400);
constexpr std::size_t kLineLength = 40;
constexpr int kChunk = 200;

enum class Event { none, restart, rotate, kill };

struct Supervisor {
    const char *name;
    const char *program;  // what must be installed
    std::vector<std::string> (*control)(Event event, const std::string &log_service);
};

std::vector<std::string> runit_control(Event event, const std::string &log)
{
    switch (event) {
    // sv waits 7 s by default for the state it asked for: give a loaded machine more.
    case Event::restart: return {"sv", "-w", "100", "restart", log};
    case Event::rotate: return {"sv", "-w", "100", "alarm", log};
    case Event::kill: return {"sv", "-w", "100", "kill", log};
    case Event::none: break;
    }
    return {};
}

std::vector<std::string> s6_control(Event event, const std::string &log)
{
    switch (event) {
    case Event::restart: return {"s6-svc", "-r", log};
    case Event::rotate: return {"s6-svc", "-a", log};
    case Event::kill: return {"s6-svc", "-k", log};
    case Event::none: break;
    }
    return {};
}

std::vector<std::string> daemontools_control(Event event, const std::string &log)
{
    switch (event) {
    case Event::restart: return {"svc", "-t", log};
    case Event::rotate: return {"svc", "-a", log};
    case Event::kill: return {"svc", "-k", log};
    case Event::none: break;
    }
    return {};
}

const Supervisor kRunit{"runit", "runsv", runit_control};
const Supervisor kS6{"s6", "s6-svscan", s6_control};
const Supervisor kDaemontools{"daemontools", "svscan", daemontools_control};

// Whether program is an executable file in one of PATH's folders.
bool installed(const char *program)
{
    const char *path = std::getenv("PATH");
    std::string folders = path == nullptr ? "" : path;
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Runs a command to its end, its standard output appended to `output`
// (a file in the test's folder); its exit status.
int run_command(const std::vector<std::string> &command, const std::string &output)
{
    std::vector<std::string> words = command;
    const std::vector<char *> argv = exec_argv(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return -1;
    }
    return wait_exit(pid);
}

void write_script(const std::string &name, const std::string &body)
{
    std::ofstream(name) << "#!/bin/sh\n" << body;
    chmod(name.c_str(), 0755);
}

// What the check of every line found.
struct Findings {
    int missing = 0;
    int duplicated = 0;
    int torn = 0;
    int out_of_order = 0;
};

Findings check_lines(const std::string &text)
{
    Findings found;
    std::map<int, int> seen;
    int last = -1;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("Time taken in wrapping", 0) == 0 || line.rfind("wraplog: ", 0) == 0) {
            continue;
        }
        const std::size_t space = line.find(' ', 5);
        if (line.rfind("line ", 0) != 0 || line.size() != kLineLength - 1 ||
            space == std::string::npos || line.find_first_not_of('.', space + 1) != std::string::npos) {
            ++found.torn;
            continue;
        }
        const int n = std::stoi(line.substr(5));
        if (++seen[n] > 1) {
            ++found.duplicated;
        } else if (n < last) {
            ++found.out_of_order;
        }
        last = std::max(last, n);
    }
    for (int n = 0; n < kLines; ++n) {
        found.missing += seen.count(n) == 0 ? 1 : 0;
    }
    return found;
}

struct TreeCase {
    const Supervisor *supervisor;
    Event event;
    const char *name;
};

class SupervisorTree : public ToolTest, public ::testing::WithParamInterface<TreeCase> {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        if (!installed(GetParam().supervisor->program)) {
            GTEST_SKIP() << GetParam().supervisor->program << " is not installed (package "
                         << GetParam().supervisor->name << ")";
        }
        ASSERT_EQ(mkdir(scan_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(service_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(log_service_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(logs_.c_str(), 0755), 0);
        // Lines in batches, then quiet: a producer that ended would be started again.
        const std::string chunks = dir_.file("chunks");
        ASSERT_EQ(mkdir(chunks.c_str(), 0755), 0);
        for (int first = 0, chunk = 0; first < kLines; first += kChunk, ++chunk) {
            char name[32];
            std::snprintf(name, sizeof name, "/%04d", chunk);
            std::ofstream(chunks + name) << numbered_lines(first, std::min(kChunk, kLines - first), kLineLength);
        }
        write_script(service_ + "/run", "for f in " + chunks + "/*; do cat $f; sleep 0.02; done\n"
                                        "exec sleep 1000\n");
        std::string tool;
        for (const char *const *part = kEmulator; *part != nullptr; ++part) {
            tool += std::string(*part) + " ";
        }
        tool += kToolPath;
        // A leak check at exit stops the world with ptrace, and the CONT that
        // runsv sends after each TERM can leave that spinning for ever under
        // AddressSanitizer: the leak check runs in the other tool tests.
        write_script(log_service_ + "/run", "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\n"
                                            "export ASAN_OPTIONS\n"
                                            "exec " + tool + " " + logs_ + "/current " +
                                                std::to_string(kFiles) + " " + kSize +
                                                " 2>>" + err_file_ + "\n");
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            stop();
        }
    }

    void start()
    {
        const std::string name = GetParam().supervisor->name;
        std::vector<std::string> words;
        if (name == "runit") {
            words = {"runsv", service_};
        } else if (name == "s6") {
            words = {"s6-svscan", scan_};
        } else {
            words = {"svscan", scan_};
        }
        const std::vector<char *> argv = exec_argv(words);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = dir_.file("tree.out");
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        ASSERT_EQ(posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }

    void stop()
    {
        const std::string name = GetParam().supervisor->name;
        if (name == "runit") {
            run_command({"sv", "exit", service_ + "/log"}, commands_out_);
            run_command({"sv", "exit", service_}, commands_out_);
        } else if (name == "s6") {
            run_command({"s6-svc", "-dx", log_service_}, commands_out_);
            run_command({"s6-svc", "-dx", service_}, commands_out_);
            run_command({"s6-svscanctl", "-t", scan_}, commands_out_);
        } else {
            run_command({"svc", "-dx", log_service_, service_}, commands_out_);
            kill(pid_, SIGTERM);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(-pid_, SIGKILL);  // whatever is left of the tree
        wait_exit(pid_);
        pid_ = -1;
    }

    std::string err() const { return read_file(err_file_); }

    std::string log_files() const
    {
        std::string text;
        for (int k = kFiles; k >= 1; --k) {
            text += read_file(numbered(logs_ + "/current", k));
        }
        return text + read_file(logs_ + "/current");
    }

    int numbered_files() const
    {
        int count = 0;
        for (int k = 1; k <= kFiles + 1; ++k) {
            count += exists(numbered(logs_ + "/current", k)) ? 1 : 0;
        }
        return count;
    }

    std::string commands_out_ = dir_.file("commands.out");
    std::string scan_ = dir_.file("scan");
    std::string service_ = scan_ + "/app";
    std::string log_service_ = service_ + "/log";
    std::string logs_ = dir_.file("logs");
    pid_t pid_ = -1;
};

TEST_P(SupervisorTree, EveryLineArrivesOnceWholeAndInOrder)
{
    const TreeCase &c = GetParam();
    start();
    if (HasFatalFailure()) {
        return;
    }
    const std::string first_line = "line 0 ";
    ASSERT_TRUE(eventually([&] { return log_files().find(first_line) != std::string::npos; }));
    const std::vector<std::string> command = c.supervisor->control(c.event, log_service_);
    for (int i = 0; i < kEvents && !command.empty(); ++i) {
        std::this_thread::sleep_for(kEventPause);
        EXPECT_EQ(run_command(command, commands_out_), 0) << command[0];
    }
    const std::string last_line = "line " + std::to_string(kLines - 1) + " ";
    const bool complete = eventually([&] { return log_files().find(last_line) != std::string::npos; });
    stop();
    ASSERT_TRUE(complete) << "the last line never arrived; the logger said:\n" << err();
    const Findings found = check_lines(log_files());
    EXPECT_EQ(found.duplicated, 0);
    EXPECT_EQ(found.torn, 0);
    EXPECT_EQ(found.out_of_order, 0);
    if (c.event == Event::kill) {
        // A kill loses what had been read and not yet written, as with any logger.
        EXPECT_LT(found.missing, kLines / 4);
    } else {
        EXPECT_EQ(found.missing, 0);
    }
    EXPECT_LE(numbered_files(), kFiles);
    if (c.event == Event::rotate) {
        EXPECT_GE(numbered_files(), kEvents);
    }
}

// The numbered lines in text, how often each: loss lines and notices aside.
std::map<int, int> tally(const std::string &text)
{
    std::map<int, int> seen;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("line ", 0) == 0 && line.size() == kLineLength - 1) {
            ++seen[std::stoi(line.substr(5))];
        }
    }
    return seen;
}

// The counts of the loss lines in text.
long long loss_total(const std::string &text)
{
    static const std::string head = "wraplog: ";
    long long total = 0;
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const std::size_t lost = text.find(" lost since ", at);
        const std::size_t end = text.find('\n', at);
        if ((at == 0 || text[at - 1] == '\n') && lost != std::string::npos && lost < end) {
            total += std::stoll(text.substr(at + head.size()));
        }
    }
    return total;
}

// The whole of a file still open, though no name leads to it.
std::string read_held(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t got = 0;
    for (off_t at = 0; (got = pread(fd, chunk, sizeof chunk, at)) > 0; at += got) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

class RemovedCurrentFile : public SupervisorTree {};

// The current file removed twice while the command writes: every line is
// in the log, in a removed file (what the user took away, held open here
// to read it back) or counted by a loss line, and the older numbered
// files stay.
TEST_P(RemovedCurrentFile, EveryLineIsKeptTakenAwayOrCounted)
{
    start();
    if (HasFatalFailure()) {
        return;
    }
    const std::string current = logs_ + "/current";
    ASSERT_TRUE(eventually([&] { return log_files().find("line 0 ") != std::string::npos; }));
    std::vector<int> removed;
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(kEventPause);
        ASSERT_TRUE(eventually([&] { return exists(current); })) << "no current file again";
        const int fd = open(current.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        removed.push_back(fd);
        ASSERT_EQ(unlink(current.c_str()), 0);
    }
    const std::string last_line = "line " + std::to_string(kLines - 1) + " ";
    const bool complete = eventually([&] { return log_files().find(last_line) != std::string::npos; });
    stop();
    std::string taken;
    for (const int fd : removed) {
        taken += read_held(fd);
        close(fd);
    }
    ASSERT_TRUE(complete) << "the last line never arrived; the logger said:\n" << err();
    const std::string text = log_files();
    const Findings found = check_lines(text);
    EXPECT_EQ(found.duplicated, 0);
    EXPECT_EQ(found.torn, 0);
    EXPECT_EQ(found.out_of_order, 0);
    const std::map<int, int> kept = tally(text);
    const std::map<int, int> away = tally(taken);
    int missing = 0;
    for (int n = 0; n < kLines; ++n) {
        const int copies = (kept.count(n) ? kept.at(n) : 0) + (away.count(n) ? away.at(n) : 0);
        EXPECT_LE(copies, 1) << "line " << n;
        missing += copies == 0 ? 1 : 0;
    }
    EXPECT_EQ(missing, loss_total(text)) << err();
    EXPECT_LE(numbered_files(), kFiles);
}

INSTANTIATE_TEST_SUITE_P(Supervisors, RemovedCurrentFile,
                         ::testing::Values(TreeCase{&kRunit, Event::none, "Runit"},
                                           TreeCase{&kS6, Event::none, "S6"},
                                           TreeCase{&kDaemontools, Event::none, "Daemontools"}),
                         [](const ::testing::TestParamInfo<TreeCase> &info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(
    Events, SupervisorTree,
    ::testing::Values(TreeCase{&kRunit, Event::none, "RunitNone"},
                      TreeCase{&kRunit, Event::restart, "RunitRestart"},
                      TreeCase{&kRunit, Event::rotate, "RunitAlarm"},
                      TreeCase{&kRunit, Event::kill, "RunitKill"},
                      TreeCase{&kS6, Event::restart, "S6Restart"},
                      TreeCase{&kS6, Event::rotate, "S6Alarm"},
                      TreeCase{&kS6, Event::kill, "S6Kill"},
                      TreeCase{&kDaemontools, Event::restart, "DaemontoolsRestart"},
                      TreeCase{&kDaemontools, Event::rotate, "DaemontoolsAlarm"},
                      TreeCase{&kDaemontools, Event::kill, "DaemontoolsKill"}),
    [](const ::testing::TestParamInfo<TreeCase> &info) { return std::string(info.param.name); });

}  // namespace

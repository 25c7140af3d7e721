// SPDX-License-Identifier: MIT
// The wraplog command as the logger of a service under a real supervisor
// tree in the test's folder (runit's runsv, s6's s6-svscan, daemontools'
// svscan), and the check of every line the producer wrote.  Shared by
// the supervisor test files.
#ifndef WRAPLOG_TOOL_SUPERVISORS_H
#define WRAPLOG_TOOL_SUPERVISORS_H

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

namespace tool_test {


// Counts the line end: check_lines and tally cut it off and so compare with kLineLength - 1, 39
// characters.
constexpr std::size_t kLineLength = 40;

// The log and the producer of a tree: `lines` numbered lines in batches
// of `chunk`, one batch about every 20 ms, into MAX_FILES `files` of
// MAX_SIZE `size`.
struct TreeShape {
    int lines;
    int files;
    // Kept as text because it is pasted unchanged into the logger's run script.
    const char *size;
    int chunk;
};

// 12000 lines of 40 bytes are 480000 bytes, about 15 files of 32K, so with 60 files allowed no
// line has to leave the log. The 60 batches take at least 1.2 s, which leaves time for events
// while lines still arrive.
constexpr TreeShape kTreeShape{12000, 60, "32K", 200};

enum class Event { none, restart, rotate, kill };

// start() and stop() choose their commands by comparing name: "runit" and "s6" are recognised, and
// anything else is treated as daemontools.
struct Supervisor {
    const char *name;
    const char *program;  // what must be installed
    // Gives the command's words, program first; an empty vector means there is nothing to run.
    std::vector<std::string> (*control)(Event event, const std::string &log_service);
};

inline std::vector<std::string> runit_control(Event event, const std::string &log)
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

// Unlike sv with -w, s6-svc returns once the request is handed over, so exit status 0 does not say
// that the logger has already restarted, rotated or died.
inline std::vector<std::string> s6_control(Event event, const std::string &log)
{
    switch (event) {
    case Event::restart: return {"s6-svc", "-r", log};
    case Event::rotate: return {"s6-svc", "-a", log};
    case Event::kill: return {"s6-svc", "-k", log};
    case Event::none: break;
    }
    return {};
}

// -t, -a and -k send TERM, ALRM and KILL. The service is still wanted up, so supervise starts the
// logger again whenever it ends.
inline std::vector<std::string> daemontools_control(Event event, const std::string &log)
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
inline bool installed(const char *program)
{
    const char *path = std::getenv("PATH");
    std::string folders = path == nullptr ? "" : path;
    // The <= lets an empty last entry end the loop normally. With "/bin:/usr/bin" (13 characters)
    // start is 0, then 5, then 14, which stops it.
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        // An empty PATH entry is passed over (end equals start); otherwise the candidate would
        // become "/program" in the root folder.
        if (end > start && access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Runs a command to its end, its standard output appended to `output`
// (a file in the test's folder); its exit status.
inline int run_command(const std::vector<std::string> &command, const std::string &output)
{
    std::vector<std::string> words = command;
    const std::vector<char *> argv = exec_argv(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending keeps the output of earlier commands in the same file. Standard error is not
    // redirected, so complaints show up in the test's own output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number instead of setting errno; -1 keeps a command that never
    // started apart from one that ended with 0.
    if (failed != 0) {
        return -1;
    }
    return wait_exit(pid);
}

inline void write_script(const std::string &name, const std::string &body)
{
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(name) << "#!/bin/sh\n" << body;
    chmod(name.c_str(), 0755);
}

// What the check of every line found.
struct Findings {
    int missing = 0;
    // Extra copies, not distinct numbers: a line found three times adds two.
    int duplicated = 0;
    int torn = 0;
    int out_of_order = 0;
};

inline Findings check_lines(const std::string &text, int lines)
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
        // The search starts after "line ", so this is the space that ends the number; on a line
        // shorter than that find gives npos and the line counts as torn.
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
        // Keeps the highest number so far, so one line that comes too early marks each lower one
        // after it: 5, 3, 4 gives two out of order.
        last = std::max(last, n);
    }
    for (int n = 0; n < lines; ++n) {
        found.missing += seen.count(n) == 0 ? 1 : 0;
    }
    return found;
}

struct TreeCase {
    const Supervisor *supervisor;
    Event event;
    // Becomes the suffix of the test's name, so within one instantiation it must be unique and
    // made of letters, digits or underscores.
    const char *name;
};

// SetUp builds the folders and both run scripts but starts nothing; a test calls start(), waits
// for lines, and calls stop() before it judges the log. Derived fixtures pass their own shape to
// the constructor.
class SupervisorTree : public ToolTest, public ::testing::WithParamInterface<TreeCase> {
protected:
    explicit SupervisorTree(const TreeShape &shape = kTreeShape) : shape_(shape) {}

    void SetUp() override
    {
        ToolTest::SetUp();
        // The skip only returns from this SetUp, so a derived SetUp has to check IsSkipped()
        // before it goes on.
        if (!installed(GetParam().supervisor->program)) {
            GTEST_SKIP() << GetParam().supervisor->program << " is not installed (package "
                         << GetParam().supervisor->name << ")";
        }
        // Parents come first, since mkdir makes one level only: log_service_ lies in service_,
        // which lies in scan_.
        ASSERT_EQ(mkdir(scan_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(service_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(log_service_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(logs_.c_str(), 0755), 0);
        // Lines in batches, then quiet: a producer that ended would be started again.
        const std::string chunks = dir_.file("chunks");
        ASSERT_EQ(mkdir(chunks.c_str(), 0755), 0);
        // Names are padded to four digits so that the script's glob, which sorts by name, gives
        // the batches in number order. The last batch takes what is left: 10 lines in chunks of 4
        // make 4, 4 and 2.
        for (int first = 0, chunk = 0; first < shape_.lines; first += shape_.chunk, ++chunk) {
            char name[32];
            std::snprintf(name, sizeof name, "/%04d", chunk);
            std::ofstream(chunks + name) << numbered_lines(first, std::min(shape_.chunk, shape_.lines - first), kLineLength);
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
                                                std::to_string(shape_.files) + " " + shape_.size +
                                                " 2>>" + err_file_ + "\n");
    }

    void TearDown() override
    {
        // True when a failed assertion left the test before its own stop(), which sets pid_ back
        // to -1.
        if (pid_ > 0) {
            stop();
        }
    }

    // A failed ASSERT only returns from here, so callers check HasFatalFailure() before they go
    // on.
    void start()
    {
        const std::string name = GetParam().supervisor->name;
        std::vector<std::string> words;
        // runsv is given the one service folder; the other two scan the folder above it.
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
        // Group 0 means a new group numbered after the child's pid, which lets stop() signal the
        // group through -pid_.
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

    // Asks the supervisor to end first and kills only afterwards. The commands' exit statuses are
    // ignored, because the group kill follows in any case.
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
        // Gives the logger time to write out what it has read before KILL can cut it off.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(-pid_, SIGKILL);  // whatever is left of the tree
        // Reaping comes after the kill: until then the pid cannot be reused, so the signal cannot
        // hit a stranger's group.
        wait_exit(pid_);
        pid_ = -1;
    }

    std::string err() const { return read_file(err_file_); }

    // Reads from the highest number down to 1 and then the current file, so lines come out oldest
    // first. While the logger runs, a rotation between two reads can move a file past the loop, so
    // such a snapshot may lack lines; the tests poll it and judge the text after stop().
    std::string log_files() const
    {
        std::string text;
        for (int k = shape_.files; k >= 1; --k) {
            text += read_file(numbered(logs_ + "/current", k));
        }
        return text + read_file(logs_ + "/current");
    }

    int numbered_files() const
    {
        int count = 0;
        // Looks one number past the limit, so that a file too many is counted and the tests' upper
        // bound can fail.
        for (int k = 1; k <= shape_.files + 1; ++k) {
            count += exists(numbered(logs_ + "/current", k)) ? 1 : 0;
        }
        return count;
    }

    // The initializers below build on each other, scan_ to service_ to log_service_, and run in
    // declaration order, so that order must stay.
    const TreeShape shape_;
    std::string commands_out_ = dir_.file("commands.out");
    std::string scan_ = dir_.file("scan");
    std::string service_ = scan_ + "/app";
    std::string log_service_ = service_ + "/log";
    std::string logs_ = dir_.file("logs");
    pid_t pid_ = -1;
};

// The numbered lines in text, how often each: loss lines and notices aside.
inline std::map<int, int> tally(const std::string &text)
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
        // Looser than check_lines: the dots are not checked, and a line cut short is left out by
        // its length.
        if (line.rfind("line ", 0) == 0 && line.size() == kLineLength - 1) {
            ++seen[std::stoi(line.substr(5))];
        }
    }
    return seen;
}

// The counts of the loss lines in text.
inline long long loss_total(const std::string &text)
{
    static const std::string head = "wraplog: ";
    long long total = 0;
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const std::size_t lost = text.find(" lost since ", at);
        const std::size_t end = text.find('\n', at);
        // Counts only a message that starts a line and has " lost since " before that line's end.
        // On a last line without a line end, end is npos and the comparison still holds.
        if ((at == 0 || text[at - 1] == '\n') && lost != std::string::npos && lost < end) {
            // stoll stops at the first character after the digits, so "wraplog: 7" followed by
            // words adds 7.
            total += std::stoll(text.substr(at + head.size()));
        }
    }
    return total;
}

}  // namespace tool_test

#endif  // WRAPLOG_TOOL_SUPERVISORS_H

// SPDX-License-Identifier: MIT
// The wraplog command as the logger of a service under a real supervisor
// tree in the test's folder: runit's runsv, s6's s6-svscan and
// daemontools' svscan.  A producer writes numbered lines while the
// supervisor's own commands restart, rotate or kill the logger; every
// line is then looked for: missing, duplicated, torn or out of order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tool_supervisors.h"

using namespace tool_test;

namespace {

constexpr int kEvents = 3;
constexpr auto kEventPause = std::chrono::milliseconds(400);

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
    const std::string last_line = "line " + std::to_string(shape_.lines - 1) + " ";
    const bool complete = eventually([&] { return log_files().find(last_line) != std::string::npos; });
    stop();
    ASSERT_TRUE(complete) << "the last line never arrived; the logger said:\n" << err();
    const Findings found = check_lines(log_files(), shape_.lines);
    EXPECT_EQ(found.duplicated, 0);
    EXPECT_EQ(found.torn, 0);
    EXPECT_EQ(found.out_of_order, 0);
    if (c.event == Event::kill) {
        // A kill loses what had been read and not yet written, as with any logger.
        EXPECT_LT(found.missing, shape_.lines / 4);
    } else {
        EXPECT_EQ(found.missing, 0);
    }
    EXPECT_LE(numbered_files(), shape_.files);
    if (c.event == Event::rotate) {
        EXPECT_GE(numbered_files(), kEvents);
    }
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
// to read it back) or counted by a loss line in either, and the older
// numbered files stay.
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
    const std::string last_line = "line " + std::to_string(shape_.lines - 1) + " ";
    const bool complete = eventually([&] { return log_files().find(last_line) != std::string::npos; });
    stop();
    std::string taken;
    for (const int fd : removed) {
        taken += read_held(fd);
        close(fd);
    }
    ASSERT_TRUE(complete) << "the last line never arrived; the logger said:\n" << err();
    const std::string text = log_files();
    const Findings found = check_lines(text, shape_.lines);
    EXPECT_EQ(found.duplicated, 0);
    EXPECT_EQ(found.torn, 0);
    EXPECT_EQ(found.out_of_order, 0);
    const std::map<int, int> kept = tally(text);
    const std::map<int, int> away = tally(taken);
    int missing = 0;
    for (int n = 0; n < shape_.lines; ++n) {
        const int copies = (kept.count(n) ? kept.at(n) : 0) + (away.count(n) ? away.at(n) : 0);
        EXPECT_LE(copies, 1) << "line " << n;
        missing += copies == 0 ? 1 : 0;
    }
    // A loss line written to a file that was then removed went away with
    // it, and still counts.
    EXPECT_EQ(missing, loss_total(text) + loss_total(taken)) << err();
    EXPECT_LE(numbered_files(), shape_.files);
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

// SPDX-License-Identifier: MIT
// A host that forks while its threads log: the child's write returns,
// whatever the parent's threads were doing, and every record, the
// parent's and the child's, is in the log exactly once.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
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
#include "trace_files.h"
#include "wraplog.h"

namespace {

using daemon_libc::Call;
using daemon_test::ending;
using daemon_test::exited_zero;
using daemon_test::run_host;
using daemon_test::Writer;

constexpr int kNoWrap = 1 << 24;
constexpr char kChildRecord[] = "child: exec failed\n";

// How often each line occurs in the log's files, P.1 and P together.
std::map<std::string, int> line_counts(const std::string &path)
{
    std::map<std::string, int> counts;
    for (const std::string &name : {path + ".1", path}) {
        std::istringstream text(wraplog_test::read_file(name));
        for (std::string line; std::getline(text, line);) {
            ++counts[line];
        }
    }
    return counts;
}

// The child logs one line before it would exec; 0 when the write
// returned its length.
int child_logs(file_log_handle *log)
{
    const int n = static_cast<int>(sizeof kChildRecord - 1);
    return rlog_file_write(log, "%s", kChildRecord) == n ? 0 : 1;
}

class ForkTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (log_ != nullptr) {
            file_log_close(log_);
        }
    }
    void open() { log_ = file_log_init(path_.c_str(), 1, kNoWrap); }

    daemon_libc::Scope scope_;
    wraplog_test::TempDir dir_;
    std::string path_ = dir_.file("app.log");
    file_log_handle *log_ = nullptr;
};

// Four threads write flat out while the main thread forks again and again.
TEST_F(ForkTest, ChildOfBusyWritersLogsAndEachRecordIsThereOnce)
{
    open();
    ASSERT_NE(log_, nullptr);
    constexpr int kThreads = 4;
    constexpr int kChildren = 12;
    std::atomic<bool> stop{false};
    std::vector<int> written(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                if (rlog_file_write(log_, "thread %d record %d\n", t, i) > 0) {
                    written[static_cast<std::size_t>(t)] = i + 1;
                }
            }
        });
    }
    std::vector<std::string> endings;
    for (int c = 0; c < kChildren; ++c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        endings.push_back(ending(run_host([this] { return child_logs(log_); })));
    }
    stop.store(true);
    for (auto &thread : threads) {
        thread.join();
    }
    ASSERT_EQ(file_log_close(log_), 0);
    log_ = nullptr;
    for (int c = 0; c < kChildren; ++c) {
        EXPECT_EQ(endings[static_cast<std::size_t>(c)], "exit 0") << "child " << c;
    }
    const std::map<std::string, int> counts = line_counts(path_);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < written[static_cast<std::size_t>(t)]; ++i) {
            const std::string line = "thread " + std::to_string(t) + " record " + std::to_string(i);
            const auto found = counts.find(line);
            ASSERT_TRUE(found != counts.end() && found->second == 1)
                << line << " appears " << (found == counts.end() ? 0 : found->second) << " times";
        }
    }
    const auto child = counts.find("child: exec failed");
    EXPECT_EQ(child == counts.end() ? 0 : child->second, kChildren);
}

// What the parent's threads are doing at the fork, set up by the test.
struct AtTheFork {
    const char *name;
    bool leader_in_flush;  // else the leader waits for the mutex, which the test holds
    int followers;         // calls queued behind the leader
    bool child_closes;     // the child closes the handle instead of logging
};

class ForkWithQueue : public ForkTest, public ::testing::WithParamInterface<AtTheFork> {};

TEST_P(ForkWithQueue, ChildLogsInTimeAndParentRecordsAppearOnce)
{
    const AtTheFork &at = GetParam();
    open();
    ASSERT_NE(log_, nullptr);
    std::atomic<bool> hold_flush{at.leader_in_flush};
    std::atomic<bool> in_flush{false};
    daemon_libc::watch([&](const daemon_libc::Event &event) {
        if (event.call == Call::write && !event.after && hold_flush.load()) {
            in_flush.store(true);
            while (hold_flush.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    std::vector<std::unique_ptr<Writer>> writers;
    if (!at.leader_in_flush) {
        pthread_mutex_lock(&log_->lock);
    }
    // The leader: waiting for the mutex, or holding it with its record
    // in the handle's buffer, held in its write.
    ASSERT_TRUE(daemon_test::start_asleep(writers, log_, "parent leader\n"));
    for (int f = 0; f < at.followers; ++f) {
        ASSERT_TRUE(daemon_test::start_asleep(writers, log_,
                                              "parent follower " + std::to_string(f) + "\n"));
    }
    const int status = run_host([this, &at] {
        return at.child_closes ? (file_log_close(log_) == WRAPLOG_CLOSE_OK ? 0 : 1)
                               : child_logs(log_);
    });
    if (!at.leader_in_flush) {
        pthread_mutex_unlock(&log_->lock);
    }
    hold_flush.store(false);
    daemon_test::join_all(writers);
    ASSERT_EQ(file_log_close(log_), 0);
    log_ = nullptr;

    EXPECT_TRUE(exited_zero(status)) << "the child " << ending(status);
    const std::map<std::string, int> counts = line_counts(path_);
    for (const auto &writer : writers) {
        EXPECT_EQ(writer->result.load(), static_cast<int>(writer->text.size())) << writer->text;
        const std::string line = writer->text.substr(0, writer->text.size() - 1);
        const auto found = counts.find(line);
        EXPECT_EQ(found == counts.end() ? 0 : found->second, 1) << line;
    }
    const auto child = counts.find("child: exec failed");
    EXPECT_EQ(child == counts.end() ? 0 : child->second, at.child_closes ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, ForkWithQueue,
    ::testing::Values(AtTheFork{"LeaderWaitsForTheMutex", false, 0, false},
                      AtTheFork{"LeaderAndFollowersQueued", false, 3, false},
                      AtTheFork{"LeaderInItsFlushWithTheRecordBuffered", true, 0, false},
                      AtTheFork{"LeaderInItsFlushWithFollowersQueued", true, 2, false},
                      AtTheFork{"ChildClosesTheHandleWhileTheLeaderFlushes", true, 1, true}),
    [](const ::testing::TestParamInfo<AtTheFork> &info) { return std::string(info.param.name); });

// A child that forks again, from a handle it has already made its own.
TEST_F(ForkTest, GrandchildLogsToo)
{
    open();
    ASSERT_NE(log_, nullptr);
    pthread_mutex_lock(&log_->lock);  // as if a parent thread were writing
    const int status = run_host([this] {
        if (child_logs(log_) != 0) {
            return 1;
        }
        const int grandchild = run_host([this] { return child_logs(log_); });
        return exited_zero(grandchild) ? 0 : 2;
    });
    pthread_mutex_unlock(&log_->lock);
    EXPECT_TRUE(exited_zero(status)) << "the child " << ending(status);
    const std::map<std::string, int> counts = line_counts(path_);
    const auto child = counts.find("child: exec failed");
    EXPECT_EQ(child == counts.end() ? 0 : child->second, 2);
}

}  // namespace

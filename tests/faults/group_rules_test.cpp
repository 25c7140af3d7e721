// SPDX-License-Identifier: MIT
// Rules of the shared write that a host relies on: a signal does not end
// a waiting call, a group's byte bound weighs the record that would join
// it, a failed flush fails only the records it carried, the caller's
// cancel state comes back as it was, a wrap leaves nothing in the stream
// for a forked child to write again, a partial flush never reports a
// record that is not whole, and a close with writers queued is refused.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "queued_writers.h"

using fault_test::FileSizeLimit;
using queued_writers::kPending;
using queued_writers::lengths;
using queued_writers::QueueTest;
using queued_writers::record;
using trace_files::kNoticeMark;

namespace {

constexpr int kGroupBytes = 960;

// Signals caught by a handler that only counts them and asks for no
// restart, so a sleeping system call returns EINTR.
class InterruptingSignal {
public:
    explicit InterruptingSignal(int signal) : signal_(signal)
    {
        caught().store(0);
        struct sigaction action {};
        action.sa_handler = [](int) { caught().fetch_add(1); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART
        sigaction(signal_, &action, &saved_);
    }
    ~InterruptingSignal() { sigaction(signal_, &saved_, nullptr); }
    static std::atomic<int> &caught()
    {
        static std::atomic<int> count{0};  // lock-free: safe in a handler
        return count;
    }
    InterruptingSignal(const InterruptingSignal &) = delete;
    InterruptingSignal &operator=(const InterruptingSignal &) = delete;

private:
    int signal_;
    struct sigaction saved_ {};
};

// A call asleep in the queue that a signal interrupts goes back to
// sleep: it returns only once its record is written.
TEST_F(QueueTest, SignalToAParkedWriterDoesNotEndItsCall)
{
    constexpr int kSignals = 20;
    const InterruptingSignal interrupting(SIGUSR1);
    open(1, 1 << 30);
    hold();
    const std::vector<std::string> texts{record(0, 20), record(1, 20)};
    queued_writers::Writer &leader = queue(texts[0]);
    queued_writers::Writer &parked = queue(texts[1]);
    for (int i = 0; i < kSignals; ++i) {
        ASSERT_EQ(pthread_kill(parked.thread, SIGUSR1), 0);
        ASSERT_EQ(pthread_kill(leader.thread, SIGUSR1), 0);
        std::this_thread::sleep_for(queued_writers::kPoll);
    }
    wait_asleep(parked);
    EXPECT_GT(InterruptingSignal::caught().load(), 0);
    EXPECT_EQ(parked.result.load(), kPending) << "the call ended before its record was written";
    EXPECT_EQ(release(), lengths(texts));
    EXPECT_EQ(current(), texts[0] + texts[1]);
}

// The byte bound is weighed against the record that would join the
// group, not the one the group ends with now.
struct JoinCase {
    const char *name;
    std::vector<int> lengths;
    int flushes;
};

void PrintTo(const JoinCase &c, std::ostream *out) { *out << c.name; }

class ByteBound : public QueueTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(ByteBound, WeighsTheRecordThatWouldJoin)
{
    const JoinCase &c = GetParam();
    open(1, 1 << 30);
    hold();
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
        texts.push_back(record(static_cast<int>(i), c.lengths[i]));
    }
    queue_all(texts);
    EXPECT_EQ(release(), lengths(texts));
    EXPECT_EQ(libc_faults::library_writes(), c.flushes);
    std::string all;
    for (const std::string &text : texts) {
        all += text;
    }
    EXPECT_EQ(current(), all);
}

INSTANTIATE_TEST_SUITE_P(
    Group, ByteBound,
    ::testing::Values(JoinCase{"ShortThenTooLong", {10, kGroupBytes - 5}, 2},
                      JoinCase{"LongThenShortFits", {900, kGroupBytes - 900}, 1},
                      JoinCase{"FitsThenTooLong", {300, 300, 400}, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// A wrap set off by the second record writes the first two before it;
// when the write after the wrap fails, only the records it carried fail.
TEST_F(QueueTest, FailedWriteAfterAWrapFailsOnlyTheRecordsAfterIt)
{
    constexpr int kGroupFlush = 3;  // before the wrap, the notice, the rest
    open(1, 250);
    hold();
    const std::vector<std::string> texts{record(0, 100), record(1, 150), record(2, 50),
                                         record(3, 50)};
    queue_all(texts);
    libc_faults::fail_nth(libc_faults::Call::write, kGroupFlush);
    EXPECT_EQ(release(), (std::vector<int>{100, 150, 0, 0}));
    EXPECT_EQ(libc_faults::failures(libc_faults::Call::write), 1);
    EXPECT_EQ(file(1), texts[0] + texts[1]);
}

// The caller's cancel state is as it was when the call returns, whether
// the call wrote alone, led a group or waited in one.
struct CancelCase {
    const char *name;
    int state;
};

void PrintTo(const CancelCase &c, std::ostream *out) { *out << c.name; }

class CancelState : public QueueTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelState, IsKeptAlone)
{
    open(1, 1 << 30);
    queued_writers::Writer writer;
    writer.log = log_;
    writer.text = record(0, 20);
    writer.cancel_state = GetParam().state;
    ASSERT_EQ(pthread_create(&writer.thread, nullptr, queued_writers::write_one, &writer), 0);
    ASSERT_EQ(pthread_join(writer.thread, nullptr), 0);
    EXPECT_EQ(writer.result.load(), 20);
    EXPECT_EQ(writer.state_after.load(), GetParam().state);
}

TEST_P(CancelState, IsKeptInAGroup)
{
    open(1, 1 << 30);
    hold();
    queued_writers::Writer &leader = queue(record(0, 20), GetParam().state);
    queued_writers::Writer &waiting = queue(record(1, 20), GetParam().state);
    EXPECT_EQ(release(), (std::vector<int>{20, 20}));
    EXPECT_EQ(leader.state_after.load(), GetParam().state);
    EXPECT_EQ(waiting.state_after.load(), GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(Caller, CancelState,
                         ::testing::Values(CancelCase{"Enabled", PTHREAD_CANCEL_ENABLE},
                                           CancelCase{"Disabled", PTHREAD_CANCEL_DISABLE}),
                         [](const auto &info) { return std::string(info.param.name); });

// A child that leaves by exit() flushes every stream it inherited: the
// wrap left nothing there, so PATH holds its notice once.
TEST_F(QueueTest, ChildExitAfterAWrapRepeatsNothing)
{
    constexpr int kMaxSize = 64;  // the notice and one short record fit
    open(1, kMaxSize);
    ASSERT_EQ(write(record(0, kMaxSize)), kMaxSize);  // wraps
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::exit(0);  // flushes stdio, as a child's exit does
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(write("after\n"), 6);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(current(), std::string(kNoticeMark) + "after\n");
}

// A group's write cut short: the records before the cut are whole and
// return their length; the record cut in two is taken back and, with
// those after it, returns 0.
TEST_F(QueueTest, PartialWriteReportsEveryRecordExactly)
{
    open(1, 1 << 30);
    ASSERT_EQ(write("first\n"), 6);
    hold();
    const std::vector<std::string> texts{record(0, 20), record(1, 20), record(2, 20)};
    queue_all(texts);
    std::vector<int> results;
    {
        FileSizeLimit limit(6 + 20 + 10);  // the first whole, half the second
        ASSERT_TRUE(limit.active());
        results = release();
    }
    ASSERT_EQ(current(), "first\n" + texts[0]);
    EXPECT_EQ(results, (std::vector<int>{20, 0, 0}));
}

// A close while writers are queued is refused and changes nothing; once
// they are done the handle closes.
TEST_F(QueueTest, CloseWithWritersQueuedIsRefused)
{
    open(1, 1 << 30);
    hold();
    const std::vector<std::string> texts{record(0, 20), record(1, 20), record(2, 20)};
    queue_all(texts);
    EXPECT_EQ(file_log_close(log_), WRAPLOG_CLOSE_BUSY);
    EXPECT_EQ(release(), lengths(texts));
    EXPECT_EQ(write("after\n"), 6);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(current(), texts[0] + texts[1] + texts[2] + "after\n");
}

// Writer threads that signals keep interrupting (a handler without
// SA_RESTART, sent again and again) lose and repeat nothing: every record
// of every writer is in the files once, in each writer's order.
TEST_F(QueueTest, SignalledWritersLoseNothing)
{
    constexpr int kWriters = 8;
    constexpr int kRecordsEach = 1000;
    const InterruptingSignal interrupting(SIGUSR1);
    open(64, 16 * 1024);
    std::atomic<int> running{kWriters};
    std::atomic<int> wrong{0};
    std::vector<std::thread> writers;
    std::vector<pthread_t> handles(kWriters);
    std::atomic<int> started{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            handles[static_cast<std::size_t>(w)] = pthread_self();
            started.fetch_add(1);
            for (int i = 0; i < kRecordsEach; ++i) {
                const std::string text = "w" + std::to_string(w) + " " + std::to_string(i) + "\n";
                if (rlog_file_write(log_, "%s", text.c_str()) != static_cast<int>(text.size())) {
                    wrong.fetch_add(1);
                }
            }
            running.fetch_sub(1);
        });
    }
    while (started.load() < kWriters) {
        std::this_thread::yield();
    }
    while (running.load() > 0) {
        for (int w = 0; w < kWriters && running.load() > 0; ++w) {
            pthread_kill(handles[static_cast<std::size_t>(w)], SIGUSR1);
        }
        std::this_thread::yield();
    }
    for (std::thread &writer : writers) {
        writer.join();
    }
    EXPECT_GT(InterruptingSignal::caught().load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_EQ(close(), WRAPLOG_CLOSE_OK);

    // Oldest file first; each line is a notice or the next record of its writer.
    std::vector<int> next(kWriters, 0);
    int lines = 0;
    for (int k = 64; k >= 0; --k) {
        const std::string name = k == 0 ? path_ : trace_files::numbered(path_, k);
        if (!wraplog_test::exists(name)) {
            continue;
        }
        std::string text = wraplog_test::read_file(name);
        text = text.substr(trace_files::notice_length(text));
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find('\n', at);
            ASSERT_NE(end, std::string::npos) << "a torn line in " << name;
            int w = -1;
            int i = -1;
            ASSERT_EQ(std::sscanf(text.c_str() + at, "w%d %d", &w, &i), 2)
                << text.substr(at, end - at);
            ASSERT_TRUE(w >= 0 && w < kWriters);
            EXPECT_EQ(i, next[static_cast<std::size_t>(w)]) << "writer " << w;
            next[static_cast<std::size_t>(w)] = i + 1;
            ++lines;
            at = end + 1;
        }
    }
    EXPECT_EQ(lines, kWriters * kRecordsEach);
}

}  // namespace

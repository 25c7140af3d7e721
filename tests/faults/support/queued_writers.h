// SPDX-License-Identifier: MIT
// Writers queued on a log whose mutex the test holds: the first writer to
// arrive leads but waits in the mutex, each later one is started once the
// one before sleeps in the library, and release() lets them all go.
#ifndef WRAPLOG_QUEUED_WRITERS_H
#define WRAPLOG_QUEUED_WRITERS_H

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../src/wraplog_internal.h"
#include "fault_fixture.h"
#include "thread_state.h"

namespace queued_writers {

using Clock = std::chrono::steady_clock;

constexpr int kPending = -1;
constexpr auto kPoll = std::chrono::milliseconds(1);
// Far above any honest wait, even under a sanitizer or an emulator.
constexpr auto kDeadline = std::chrono::seconds(30);
// Looks in a row that must find a writer asleep.
constexpr int kAsleepLooks = 3;

struct Writer {
    file_log_handle *log = nullptr;
    std::string text;
    int cancel_state = PTHREAD_CANCEL_ENABLE;  // set before the call
    std::atomic<int> state_after{-1};          // as the call left it
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{kPending};
    pthread_t thread{};
};

inline void *write_one(void *arg)
{
    auto *writer = static_cast<Writer *>(arg);
    pthread_setcancelstate(writer->cancel_state, nullptr);
    writer->tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    const int result = rlog_file_write(writer->log, "%s", writer->text.c_str());
    int after = -1;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &after);
    writer->state_after.store(after);
    writer->result.store(result);
    pthread_setcancelstate(after, nullptr);
    pthread_testcancel();  // a cancel that was held off acts here
    return nullptr;
}

using wraplog_test::thread_state;

// A record of `length` bytes that says which one it is: "07:gggg...\n".
inline std::string record(int index, int length)
{
    char head[8];
    std::snprintf(head, sizeof head, "%02d:", index % 100);
    std::string text(head);
    text.resize(static_cast<std::size_t>(length) - 1, static_cast<char>('a' + index % 26));
    return text + "\n";
}

inline std::vector<int> lengths(const std::vector<std::string> &texts)
{
    std::vector<int> all;
    for (const std::string &text : texts) {
        all.push_back(static_cast<int>(text.size()));
    }
    return all;
}

class QueueTest : public fault_test::FaultTest {
protected:
    void TearDown() override
    {
        if (held_) {
            pthread_mutex_unlock(&log_->lock);
        }
        FaultTest::TearDown();
    }

    void hold()
    {
        pthread_mutex_lock(&log_->lock);
        held_ = true;
    }

    // Returns once the writer's thread sleeps in the library.
    static void wait_asleep(const Writer &writer)
    {
        const Clock::time_point give_up = Clock::now() + kDeadline;
        for (int asleep = 0; asleep < kAsleepLooks;) {
            const pid_t tid = writer.tid.load();
            asleep = tid != 0 && thread_state(tid) == 'S' ? asleep + 1 : 0;
            if (Clock::now() > give_up) {
                die("a writer never went to sleep");
            }
            std::this_thread::sleep_for(kPoll);
        }
    }

    Writer &queue(const std::string &text, int cancel_state = PTHREAD_CANCEL_ENABLE)
    {
        writers_.push_back(std::make_unique<Writer>());
        Writer &writer = *writers_.back();
        writer.log = log_;
        writer.text = text;
        writer.cancel_state = cancel_state;
        if (pthread_create(&writer.thread, nullptr, write_one, &writer) != 0) {
            die("cannot start a writer");
        }
        wait_asleep(writer);
        return writer;
    }

    void queue_all(const std::vector<std::string> &texts)
    {
        for (const std::string &text : texts) {
            queue(text);
        }
    }

    // Lets the leader go and waits for every writer's result.
    std::vector<int> release()
    {
        held_ = false;
        pthread_mutex_unlock(&log_->lock);
        std::vector<int> results;
        for (const std::unique_ptr<Writer> &writer : writers_) {
            const Clock::time_point give_up = Clock::now() + kDeadline;
            while (writer->result.load() == kPending) {
                if (Clock::now() > give_up) {
                    die("a writer's call never returned");
                }
                std::this_thread::sleep_for(kPoll);
            }
            pthread_join(writer->thread, nullptr);
            results.push_back(writer->result.load());
        }
        return results;
    }

    // Threads stuck in the library cannot be joined: end the program.
    [[noreturn]] static void die(const char *what)
    {
        std::fprintf(stderr, "queued writers: %s\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }

    bool held_ = false;
    std::vector<std::unique_ptr<Writer>> writers_;
};

}  // namespace queued_writers

#endif  // WRAPLOG_QUEUED_WRITERS_H

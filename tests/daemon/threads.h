// SPDX-License-Identifier: MIT
// Writer threads whose state the tests can see: started one at a time,
// each once the one before sleeps in the library (waiting for the mutex,
// parked in the queue, or held in a stand-in).
#ifndef WRAPLOG_DAEMON_THREADS_H
#define WRAPLOG_DAEMON_THREADS_H

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "thread_state.h"
#include "wraplog.h"

namespace daemon_test {

constexpr int kPending = -1;
constexpr int kAsleepLooks = 3;  // looks in a row that must find it asleep

struct Writer {
    file_log_handle *log = nullptr;
    std::string text;
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{kPending};
    std::thread thread;
};

using wraplog_test::thread_state;

// Waits until the writer's thread has slept for a few looks in a row.
inline bool asleep(const Writer &writer)
{
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    int looks = 0;
    while (looks < kAsleepLooks) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        const pid_t tid = writer.tid.load();
        looks = tid != 0 && thread_state(tid) == 'S' ? looks + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Starts a writer of `text` and waits until it sleeps in the library.
inline bool start_asleep(std::vector<std::unique_ptr<Writer>> &writers,
                         file_log_handle *log, const std::string &text)
{
    writers.push_back(std::make_unique<Writer>());
    Writer &writer = *writers.back();
    writer.log = log;
    writer.text = text;
    writer.thread = std::thread([&writer] {
        writer.tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        writer.result.store(rlog_file_write(writer.log, "%s", writer.text.c_str()));
    });
    return asleep(writer);
}

inline void join_all(std::vector<std::unique_ptr<Writer>> &writers)
{
    for (auto &writer : writers) {
        writer->thread.join();
    }
}

}  // namespace daemon_test

#endif  // WRAPLOG_DAEMON_THREADS_H

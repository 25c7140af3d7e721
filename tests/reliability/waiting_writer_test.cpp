// SPDX-License-Identifier: MIT
// No writer waits for seconds while others write: writers flat out on
// one handle, and one that writes now and then, go on until each has
// written a few records, and every call of theirs returns within a bound
// far above any honest wait.  A writer that is passed over keeps the
// others writing until the bound is up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "records.h"
#include "test_support.h"
#include "wraplog.h"

using namespace reliability;
using wraplog_test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBusyWriters = 8;
constexpr int kFullMillis = 10000;
constexpr int kLeastMillis = 400;
constexpr int kMaxSize = 64 * 1024;
constexpr int kMaxFiles = 3;
// A call waits for a few groups of records and a wrap, well under a
// millisecond; a loaded two-core machine under a sanitizer or an
// emulator may stretch that a thousandfold.  A writer past this bound was passed over, not slow.
constexpr auto kStarved = std::chrono::seconds(3);
constexpr auto kNowAndThen = std::chrono::milliseconds(2);
constexpr long kEnough = 20;  // records each writer must have written
constexpr auto kPoll = std::chrono::milliseconds(10);

struct Writer {
    std::atomic<long> written{0};
    long failed = 0;
    Clock::duration longest{};
};

// Writes records until told to stop, pausing `gap` between them, and
// keeps the time of its slowest call.
void write_until(file_log_handle *log, int thread, Clock::duration gap,
                 const std::atomic<bool> &stop, Writer &out)
{
    std::string text;
    for (int seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
        const RecordId id = record_id(0, thread, seq);
        make_record(id, text);
        const Clock::time_point start = Clock::now();
        const int n = rlog_file_write(log, "%s", text.c_str());
        out.longest = std::max(out.longest, Clock::now() - start);
        if (n == id.length) {
            out.written.fetch_add(1, std::memory_order_relaxed);
        } else {
            ++out.failed;
        }
        if (gap > Clock::duration::zero()) {
            std::this_thread::sleep_for(gap);
        }
    }
}

double millis(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

TEST(WaitingWriter, EveryCallReturnsWhileOthersWriteFlatOut)
{
    const Watchdog watchdog("waiting writer");
    TempDir dir;
    const std::string path = dir.file("busy.log");
    file_log_handle *log = file_log_init(path.c_str(), kMaxFiles, kMaxSize);
    ASSERT_NE(log, nullptr);

    std::atomic<bool> stop{false};
    std::vector<Writer> writers(kBusyWriters + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kBusyWriters; ++t) {
        threads.emplace_back(write_until, log, t, Clock::duration::zero(),
                             std::cref(stop), std::ref(writers[t]));
    }
    // The last one arrives at a busy log each time.
    threads.emplace_back(write_until, log, kBusyWriters, kNowAndThen, std::cref(stop),
                         std::ref(writers[kBusyWriters]));
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled(kFullMillis, kLeastMillis)));
    const Clock::time_point give_up = Clock::now() + kStarved;
    const auto all_wrote = [&] {
        return std::all_of(writers.begin(), writers.end(), [](const Writer &w) {
            return w.written.load(std::memory_order_relaxed) >= kEnough;
        });
    };
    while (!all_wrote() && Clock::now() < give_up) {
        std::this_thread::sleep_for(kPoll);
    }
    stop = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    ASSERT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);

    Clock::duration longest{};
    long written = 0;
    for (std::size_t t = 0; t < writers.size(); ++t) {
        EXPECT_EQ(writers[t].failed, 0) << "writer " << t;
        EXPECT_GE(writers[t].written.load(), kEnough) << "writer " << t << " was passed over";
        EXPECT_LT(writers[t].longest, kStarved)
            << "writer " << t << " waited " << millis(writers[t].longest) << " ms in one call";
        longest = std::max(longest, writers[t].longest);
        written += writers[t].written.load();
    }
    std::printf("[figures] %d busy writers and one now and then: %ld records, "
                "slowest call %.1f ms\n",
                kBusyWriters, written, millis(longest));
}

}  // namespace

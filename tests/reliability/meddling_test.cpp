// SPDX-License-Identifier: MIT
// Meddling: while writers run, another thread removes, renames and
// recreates the trace files and puts directories where they belong.
// Nothing crashes or hangs, every write returns 0 or its length, and once
// the meddling stops the log recovers, or stays without a stream if a
// wrap could not reopen it (something was put at P in its way).
#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "records.h"
#include "test_support.h"
#include "wraplog.h"

using namespace reliability;
using wraplog_test::TempDir;

namespace {

constexpr int kWriters = 4;
constexpr int kMaxFiles = 4;
constexpr int kMaxSize = 2048;
constexpr int kHighestMeddled = kMaxFiles + 1;
constexpr int kFullMeddleMillis = 20000;
constexpr int kLeastMeddleMillis = 1000;
constexpr int kSettleHandle = 1;
constexpr int kCheckHandle = 2;
constexpr int kCheckRecords = 40;  // about 3 KiB: fits P .. P.2
constexpr int kRounds = 6;
constexpr unsigned kSeed = 7;

std::string name_of(const std::string &path, int k)
{
    return k == 0 ? path : path + "." + std::to_string(k);
}

// One meddling step on the log's names; the result does not matter.
class Meddler {
public:
    // dirs_at_current: directories and files are put on P itself too, not
    // only on numbered names; otherwise P is only removed.
    Meddler(std::string path, unsigned seed, bool dirs_at_current)
        : path_(std::move(path)), random_(seed), dirs_at_current_(dirs_at_current)
    {
    }

    void step()
    {
        const std::string a = name_of(path_, pick());
        const std::string b = name_of(path_, pick());
        const std::string dir = name_of(path_, dirs_at_current_ ? pick() : pick() % kHighestMeddled + 1);
        switch (random_() % 7) {
        case 0: std::remove(a.c_str()); break;
        case 1: std::rename(a.c_str(), kept_off_current(b).c_str()); break;
        case 2: wraplog_test::write_file(kept_off_current(a), "meddled\n"); break;
        case 3: mkdir(dir.c_str(), 0755); break;
        case 4: rmdir(a.c_str()); break;
        case 5: mkdir(dir.c_str(), 0755); wraplog_test::write_file(dir + "/x", "x"); break;
        default: std::remove(path_.c_str()); break;
        }
        ++steps;
    }
    long steps = 0;

private:
    // Where a file is put or moved: nothing is put on P unless this meddler puts
    // things there.  A wrap or a restart writes only a P of its own
    // making, so anything else found at P leaves the handle without one.
    std::string kept_off_current(const std::string &name) const
    {
        return !dirs_at_current_ && name == path_ ? name_of(path_, kHighestMeddled) : name;
    }
    int pick() { return static_cast<int>(random_() % (kHighestMeddled + 1)); }
    std::string path_;
    std::mt19937 random_;
    bool dirs_at_current_;
};

int remove_entry(const char *name, const struct stat *, int, struct FTW *)
{
    return ::remove(name);
}

// Takes away every directory standing on a trace file's name.
void clear_directories(const std::string &path)
{
    for (int k = 0; k <= kHighestMeddled + 1; ++k) {
        struct stat info {};
        const std::string name = name_of(path, k);
        if (lstat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            nftw(name.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
        }
    }
}

struct Tally {
    std::atomic<long> written{0};
    std::atomic<long> refused{0};
    std::atomic<long> wrong{0};  // neither 0 nor the length
};

void write_until(file_log_handle *log, int thread, const std::atomic<bool> &stop, Tally &tally)
{
    std::string text;
    for (int seq = 0; !stop; ++seq) {
        const RecordId id = record_id(0, thread, seq);
        make_record(id, text);
        const int result = rlog_file_write(log, "%s", text.c_str());
        (result == id.length ? tally.written : result == 0 ? tally.refused : tally.wrong)++;
    }
}

// Writes records of one handle tag; their results, in order.
std::vector<int> write_tagged(file_log_handle *log, int tag, int count, std::vector<int> &written)
{
    std::vector<int> results;
    std::string text;
    for (int seq = 0; seq < count; ++seq) {
        const RecordId id = record_id(tag, 0, seq);
        make_record(id, text);
        results.push_back(rlog_file_write(log, "%s", text.c_str()));
        if (results.back() == id.length) {
            written.push_back(seq);
        }
    }
    return results;
}

struct MeddleOutcome {
    long steps = 0;
    bool lost_stream = false;
};

MeddleOutcome meddle_and_recover(const std::string &path, int millis, unsigned seed,
                                 bool dirs_at_current, Tally &tally)
{
    MeddleOutcome outcome;
    file_log_handle *log = file_log_init(path.c_str(), kMaxFiles, kMaxSize);
    if (log == nullptr) {
        ADD_FAILURE() << "open";
        return outcome;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back(write_until, log, t, std::cref(stop), std::ref(tally));
    }
    Meddler meddler(path, seed, dirs_at_current);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (std::chrono::steady_clock::now() < end) {
        meddler.step();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    stop = true;
    for (std::thread &writer : writers) {
        writer.join();
    }
    outcome.steps = meddler.steps;
    clear_directories(path);

    // Enough to wrap twice: the first wrap leaves whatever stream the
    // meddling left behind (perhaps on a removed file).
    std::vector<int> settled;
    write_tagged(log, kSettleHandle, 3 * kMaxSize / kMinLength, settled);
    std::vector<int> checked;
    const std::vector<int> results = write_tagged(log, kCheckHandle, kCheckRecords, checked);
    outcome.lost_stream = checked.empty();
    if (outcome.lost_stream) {
        EXPECT_TRUE(settled.empty()) << "the stream was lost without meddling";
        EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_NO_STREAM);
        return outcome;
    }
    EXPECT_EQ(checked.size(), results.size()) << "a recovered log refused a write";
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    const Census found = census(read_log(path));
    const auto entry = found.find({kCheckHandle, 0});
    if (entry == found.end()) {
        ADD_FAILURE() << "records after recovery are missing";
    } else {
        EXPECT_EQ(entry->second, checked);
    }
    return outcome;
}

TEST(Meddling, NoCrashNoHangResultsAreZeroOrLengthAndTheLogRecovers)
{
    const Watchdog watchdog("meddling");
    const int millis = scaled(kFullMeddleMillis, kLeastMeddleMillis) / kRounds;
    long steps = 0;
    int lost = 0;
    Tally tally;
    for (int round = 0; round < kRounds; ++round) {
        // Odd rounds also put directories and files on P: a wrap may then
        // fail to reopen it and leave the handle without a stream for good.
        const bool dirs_at_current = round % 2 == 1;
        TempDir dir;
        const MeddleOutcome outcome = meddle_and_recover(
            dir.file("meddled.log"), millis, kSeed + static_cast<unsigned>(round),
            dirs_at_current, tally);
        EXPECT_TRUE(dirs_at_current || !outcome.lost_stream)
            << "round " << round << ": stream lost with nothing in the way of P";
        steps += outcome.steps;
        lost += outcome.lost_stream ? 1 : 0;
    }
    EXPECT_EQ(tally.wrong.load(), 0);
    EXPECT_GT(tally.written.load(), 0);
    std::printf("[figures] meddling: %ld operations, %ld writes returned n, %ld returned 0, "
                "%d of %d rounds left the handle without a stream\n",
                steps, tally.written.load(), tally.refused.load(), lost, kRounds);
}

}  // namespace

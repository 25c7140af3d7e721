// SPDX-License-Identifier: MIT
// Killed hosts: a child process writes numbered records with frequent
// wraps and reports through a pipe each one whose write returned its
// length; it is killed with SIGKILL at random moments.  Every reported
// record must then be on disk exactly once and whole, and the next
// host on the same path must carry on over the files left behind.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "records.h"
#include "test_support.h"
#include "wraplog.h"

using namespace reliability;
using wraplog_test::TempDir;
using wraplog_test::exists;

namespace {

constexpr int kFullRounds = 400;
constexpr int kLeastRounds = 20;
constexpr int kTinyMaxSize = 200;          // a wrap every few records
constexpr int kChildMaxFiles = 1000000;    // a round never drops a file
constexpr unsigned kChildLifeSeconds = 20; // a child the parent forgot dies
constexpr int kLongestRunMicros = 30000;
constexpr int kWriterThread = 0;
constexpr unsigned kSeed = 20261222;

// The child: write records of this round until killed.
[[noreturn]] void child_writes(const std::string &path, int round, int report_fd)
{
    alarm(kChildLifeSeconds);
    file_log_handle *log = file_log_init(path.c_str(), kChildMaxFiles, kTinyMaxSize);
    if (log == nullptr) {
        _exit(1);
    }
    std::string text;
    for (int seq = 0;; ++seq) {
        const RecordId id = record_id(round, kWriterThread, seq);
        make_record(id, text);
        if (rlog_file_write(log, "%s", text.c_str()) == id.length) {
            const std::int32_t reported = seq;
            if (write(report_fd, &reported, sizeof reported) != sizeof reported) {
                _exit(1);
            }
        }
    }
}

// Reads reports until the deadline (or EOF), appending them to seqs.
void read_reports(int fd, std::chrono::steady_clock::time_point deadline,
                  std::vector<std::int32_t> &seqs)
{
    std::int32_t buffer[1024];
    std::size_t carry = 0;  // bytes of a partial report at the front
    for (;;) {
        int timeout_ms = -1;
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;
            }
            timeout_ms = static_cast<int>(left.count());
        }
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) {
            if (timeout_ms >= 0) {
                return;
            }
            continue;
        }
        auto *bytes = reinterpret_cast<char *>(buffer);
        const ssize_t got = read(fd, bytes + carry, sizeof buffer - carry);
        if (got <= 0) {
            return;
        }
        const std::size_t have = carry + static_cast<std::size_t>(got);
        const std::size_t whole = have / sizeof(std::int32_t);
        seqs.insert(seqs.end(), buffer, buffer + whole);
        carry = have % sizeof(std::int32_t);
        std::memmove(bytes, bytes + whole * sizeof(std::int32_t), carry);
    }
}

struct Round {
    std::vector<std::int32_t> reported;
    bool half_done_wrap = false;  // the kill cut a wrap short
};

// Right after a kill: P is missing (killed between the rename of P and
// the open of the fresh one) or one of P.1 .. P.h is, where P.h is the
// highest file holding this round's records (killed inside the shift).
bool wrap_left_half_done(const std::string &path, int round)
{
    if (!exists(path)) {
        return true;
    }
    const Contents contents = read_log(path);
    long highest = 0;
    for (const Found &found : contents.records) {
        if (found.id.handle == round) {
            highest = std::max(highest, numbered(path, found.file));
        }
    }
    for (long k = 1; k < highest; ++k) {
        if (!exists(path + "." + std::to_string(k))) {
            return true;
        }
    }
    return false;
}

Round run_and_kill(const std::string &path, int round, int run_micros)
{
    Round result;
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        child_writes(path, round, fds[1]);
    }
    close(fds[1]);
    read_reports(fds[0],
                 std::chrono::steady_clock::now() + std::chrono::microseconds(run_micros),
                 result.reported);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    read_reports(fds[0], std::chrono::steady_clock::time_point::max(), result.reported);
    close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the child ended on its own, status " << status;
    result.half_done_wrap = wrap_left_half_done(path, round);
    return result;
}

// The round's reported records are all on disk, once, in order; at most
// the one write after the last report may be there unreported.
void check_round(const Contents &contents, int round, const Round &result)
{
    const Census found = census(contents);
    const auto entry = found.find({round, kWriterThread});
    const std::vector<int> none;
    const std::vector<int> &seqs = entry == found.end() ? none : entry->second;
    EXPECT_EQ(first_disorder(seqs), -1) << "round " << round << ": out of order or twice";
    const std::set<int> on_disk(seqs.begin(), seqs.end());
    for (const std::int32_t seq : result.reported) {
        EXPECT_EQ(on_disk.count(seq), 1U) << "round " << round << ": reported record " << seq
                                          << " is not on disk";
    }
    const int last_reported = result.reported.empty() ? -1 : result.reported.back();
    for (const int seq : seqs) {
        EXPECT_LE(seq, last_reported + 1) << "round " << round << ": record " << seq
                                          << " on disk was never written";
    }
}

TEST(KilledHost, EveryReportedRecordSurvivesSigkillAndTheNextHostCarriesOn)
{
    const int rounds = scaled(kFullRounds, kLeastRounds);
    TempDir dir;
    const std::string path = dir.file("killed.log");
    std::mt19937 random(kSeed);
    std::uniform_int_distribution<int> run_micros(0, kLongestRunMicros);
    long reported_total = 0;
    long checked_total = 0;
    int half_done = 0;
    for (int round = 0; round < rounds; ++round) {
        const Round result = run_and_kill(path, round, run_micros(random));
        half_done += result.half_done_wrap ? 1 : 0;
        const Contents contents = read_log(path);
        ASSERT_TRUE(contents.torn.empty())
            << "round " << round << ": torn record in " << contents.torn.front().file
            << " at " << contents.torn.front().begin;
        check_round(contents, round, result);
        if (::testing::Test::HasFailure()) {
            return;
        }
        reported_total += static_cast<long>(result.reported.size());
        checked_total += static_cast<long>(contents.records.size());
    }
    // A last host, left to finish, carries on over what the kills left.
    const int last = rounds;
    file_log_handle *log = file_log_init(path.c_str(), kChildMaxFiles, kTinyMaxSize);
    ASSERT_NE(log, nullptr);
    Round finished;
    std::string text;
    for (int seq = 0; seq < 500; ++seq) {
        const RecordId id = record_id(last, kWriterThread, seq);
        make_record(id, text);
        ASSERT_EQ(rlog_file_write(log, "%s", text.c_str()), id.length);
        finished.reported.push_back(seq);
    }
    ASSERT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    const Contents contents = read_log(path);
    EXPECT_TRUE(contents.torn.empty());
    check_round(contents, last, finished);
    std::printf("[figures] killed-host: %d kills survived (%d inside a wrap), %ld records "
                "reported, %ld records checked on disk after the kills\n",
                rounds, half_done, reported_total, checked_total);
}

}  // namespace

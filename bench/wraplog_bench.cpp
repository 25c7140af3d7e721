// SPDX-License-Identifier: MIT
// Throughput and the time of every call, of one log shared by 1, 2, 4
// and 8 threads, contenders run interleaved round after round with paired
// ratios and the goals each misses; then the cost of a wrap and the heap
// allocations per record.
//
//   wraplog_bench [--quick] [--rounds N] [--records N] [--dir DIR]
//                 [--only NAME,NAME..]   (the floor and "plain" always run)
//                 [--gap MICROS] [--threads N,N..]
//
// Every run writes into a fresh directory under DIR (default: the current
// directory) and reads its output back: a contender whose files are wrong
// fails the bench.
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "sinks.h"
#include "wraplog.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Contender;

// Starts at 1 because the reports use the first column as the single-thread base.
constexpr int kThreadCounts[] = {1, 2, 4, 8};

// The thread counts measured: 1, 2, 4 and 8 unless --threads says.  The
// first one is the base of the "own 1-thread" figures.
std::vector<int> &thread_counts()
{
    // A function-local static that parse() may replace; the measuring and printing code reads it
    // afterwards, so it must not change once the runs begin.
    static std::vector<int> counts(std::begin(kThreadCounts), std::end(kThreadCounts));
    return counts;
}
// Has to match the start of the notice that a wrap writes: the read-back check skips lines by it,
// and notice_micros() finds the number right after it.
constexpr char kNoticePrefix[] = "Time taken in wrapping trace files ";
// A file may pass the limit by a record and a notice.
constexpr long kFileSlack = 1024 + 64;

// The defaults hold for a run without arguments; parse() overrides them and the rest of the bench
// only reads them.
struct Options {
    int rounds = 9;
    int records = 40000;  // per run, split between the threads
    int wrap_samples = 400;
    std::string dir = ".";
    std::string only;  // comma-separated contenders; empty: all
    int gap_micros = 0;  // busy time of each thread between its calls
    bool tails_only = false;  // no wrap cost, no heap count
    std::vector<const bench::Contender *> peers;  // other builds, from --peer
};

// Reads the arguments from left to right, so a later one wins. An unknown option, or one whose
// value is missing at the end, falls through to the usage text and exit code 2.
Options parse(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        // Sets three figures at once, so --rounds or --records takes effect only when it comes
        // after --quick.
        if (arg == "--quick") {
            options.rounds = 3;
            options.records = 12000;
            options.wrap_samples = 100;
        } else if (arg == "--rounds" && has_value) {
            options.rounds = std::atoi(argv[++i]);
        } else if (arg == "--records" && has_value) {
            options.records = std::atoi(argv[++i]);
        } else if (arg == "--only" && has_value) {
            // Commas at both ends let contenders() search for whole names: ",turns," is found in
            // ",plain,turns," but not in ",turns100,".
            options.only = std::string(",") + argv[++i] + ",";
        } else if (arg == "--gap" && has_value) {
            options.gap_micros = std::atoi(argv[++i]);
        } else if (arg == "--threads" && has_value) {
            // The given list replaces the defaults instead of adding to them. Text that atoi reads
            // as 0 becomes 1, so "2,x" measures 2 threads and 1 thread.
            thread_counts().clear();
            std::istringstream list(argv[++i]);
            for (std::string count; std::getline(list, count, ',');) {
                thread_counts().push_back(std::max(1, std::atoi(count.c_str())));
            }
        } else if (arg == "--dir" && has_value) {
            options.dir = argv[++i];
        } else if (arg == "--size" && has_value) {
            // At least 1 byte. Sinks read the limit when they open or write, not when they are
            // registered, so the order of --size and --peer does not matter.
            bench::set_max_size(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--tails-only") {
            options.tails_only = true;
        } else if (arg == "--peer" && has_value) {
            // NAME=LIBRARY: another build of the library as a contender.
            const std::string peer = argv[++i];
            // Splits at the first '=', so the library's path may contain further ones.
            const std::size_t at = peer.find('=');
            // The reason shown when there is no '='; library_peer() replaces it when it fails
            // itself.
            std::string why = "no NAME=LIBRARY";
            const bench::Contender *who =
                at == std::string::npos
                    ? nullptr
                    : bench::library_peer(peer.substr(0, at), peer.substr(at + 1), why);
            if (who == nullptr) {
                std::fprintf(stderr, "%s: --peer %s: %s\n", argv[0], peer.c_str(), why.c_str());
                std::exit(2);
            }
            options.peers.push_back(who);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--rounds N] [--records N] "
                         "[--dir DIR] [--only A,B,..] [--gap MICROS] [--threads N,N,..] "
                         "[--size BYTES] [--tails-only] [--peer NAME=LIBRARY]..\n",
                         argv[0]);
            std::exit(2);
        }
    }
    return options;
}

// Counts the CPUs in the affinity mask, so a bench pinned to two CPUs of a larger machine reports
// 2. The hardware count is used only if the mask cannot be read.
int usable_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return static_cast<int>(std::thread::hardware_concurrency());
    }
    return CPU_COUNT(&set);
}

// std::exit runs no destructors of local objects, so a FreshDir alive in a calling function stays
// on disk with its files after a failure.
[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "wraplog_bench: %s\n", what.c_str());
    std::exit(1);
}

// A fresh directory, removed with everything in it at the end of scope.
class FreshDir {
public:
    explicit FreshDir(const std::string &base)
    {
        // mkdtemp replaces the six X characters in place, which is why it gets the string's
        // writable buffer and the result is read from the same string.
        std::string pattern = base + "/wraplog-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            fail("cannot make a directory under " + base);
        }
        path_ = pattern;
    }
    // Goes one level deep, which is enough for a log and its numbered files. Skipping names that
    // begin with a dot leaves out "." and "..", and rmdir needs the directory to be empty by then.
    ~FreshDir()
    {
        if (DIR *dir = opendir(path_.c_str())) {
            while (dirent *entry = readdir(dir)) {
                if (entry->d_name[0] != '.') {
                    unlink((path_ + "/" + entry->d_name).c_str());
                }
            }
            closedir(dir);
        }
        rmdir(path_.c_str());
    }
    // A copy would remove the same directory a second time, possibly while the first owner still
    // uses it.
    FreshDir(const FreshDir &) = delete;
    FreshDir &operator=(const FreshDir &) = delete;
    std::string log() const { return path_ + "/log"; }

private:
    std::string path_;
};

// An absent file and an empty one both give an empty string; `found` tells them apart for callers
// that need to know.
std::string read_file(const std::string &path, bool *found = nullptr)
{
    std::ifstream in(path, std::ios::binary);
    if (found != nullptr) {
        *found = static_cast<bool>(in);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Uses the same format and pad as the sinks, so a comparison with the result covers each byte of a
// record, its line end included.
std::string expected_record(int thread, int seq)
{
    char text[bench::kRecordBytes + 1];
    std::snprintf(text, sizeof text, bench::kRecordFormat, thread, seq,
                  bench::record_pad());
    return text;
}

// The floor's one file: every record whole, as many as were written.
void check_append_only(const std::string &log, int threads, int per_thread)
{
    const std::string text = read_file(log);
    const std::size_t want =
        static_cast<std::size_t>(threads) * per_thread * bench::kRecordBytes;
    // The exact size is checked first, so the loop below can step by whole records without meeting
    // a partial one at the end.
    if (text.size() != want) {
        fail("floor: " + std::to_string(text.size()) + " bytes, want " +
             std::to_string(want));
    }
    for (std::size_t at = 0; at < text.size(); at += bench::kRecordBytes) {
        // The first two characters name the thread, and threads may interleave in any order. The
        // sequence is 0 because the floor writes records prepared in advance.
        const int thread = std::atoi(text.substr(at, 2).c_str());
        if (text.compare(at, bench::kRecordBytes, expected_record(thread, 0)) != 0) {
            fail("floor: broken record at byte " + std::to_string(at));
        }
    }
}

// Rotating files, oldest first: each line a notice or a whole record;
// each thread's records consecutive, in order, ending with its last.
void check_rotating(const Contender &who, const std::string &log, int threads,
                    int per_thread)
{
    // The sequence expected next from each thread; -1 means none seen yet. The first one seen may
    // be any number, since rotation drops the oldest records.
    std::vector<int> next(threads, -1);
    // Starts one past the highest allowed number to catch a file that should not exist, then goes
    // from .5 down to .1 and last the log itself, which is oldest to newest. The order check
    // depends on this direction.
    for (int k = bench::kMaxFiles + 1; k >= 0; --k) {
        bool found = false;
        const std::string name = k == 0 ? log : log + "." + std::to_string(k);
        const std::string text = read_file(name, &found);
        if (!found) {
            continue;
        }
        if (k > bench::kMaxFiles) {
            fail(std::string(who.name) + ": made " + name);
        }
        if (static_cast<long>(text.size()) > bench::max_size() + kFileSlack) {
            fail(std::string(who.name) + ": " + name + " passed the limit");
        }
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // rfind with position 0 tests only the start of the line.
            if (line.rfind(kNoticePrefix, 0) == 0) {
                continue;
            }
            // In "03 0000000042 xxx" characters 0 and 1 give thread 3, and the ten from position 3
            // give sequence 42.
            const int thread = std::atoi(line.substr(0, 2).c_str());
            const int seq = std::atoi(line.substr(3, 10).c_str());
            // The parsed numbers are formatted again and compared with the whole line, so damage
            // to digits, spaces or pad shows. getline removed the line end, hence the added one.
            if (thread < 0 || thread >= threads ||
                line + "\n" != expected_record(thread, seq)) {
                fail(std::string(who.name) + ": broken line in " + name);
            }
            // After record 41 of a thread only 42 may follow; a gap, a repeat or a swap stops the
            // bench here.
            if (next[thread] >= 0 && seq != next[thread]) {
                fail(std::string(who.name) + ": thread " + std::to_string(thread) +
                     " record " + std::to_string(seq) + " out of order");
            }
            next[thread] = seq + 1;
        }
    }
    // Sequences run from 0 to per_thread - 1, so a complete thread ends with next equal to
    // per_thread. A log that lost its newest records fails here even if the rest is in order.
    for (int t = 0; t < threads; ++t) {
        if (next[t] != per_thread) {
            fail(std::string(who.name) + ": last record of thread " +
                 std::to_string(t) + " missing");
        }
    }
}

// The times of a run's calls, in microseconds: percentiles and the slowest.
struct Tail {
    // The digits are the percentile without its point: p999 is 99.9% and p9999 is 99.99%.
    double p50 = 0;
    double p99 = 0;
    double p999 = 0;
    double p9999 = 0;
    double max = 0;
};

struct RunResult {
    double rate = 0;  // records per second
    Tail tail;
};

constexpr std::uint32_t kNanosCeiling = UINT32_MAX;

// The value that a fraction q of the sorted samples does not pass.
double quantile_micros(const std::vector<std::uint32_t> &sorted, double q)
{
    // With 40000 samples and q = 0.5 the index is 20000. The clamp keeps a q of 1 inside the
    // array; the samples must be sorted and not empty.
    auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size()));
    if (at >= sorted.size()) {
        at = sorted.size() - 1;
    }
    // Samples are nanoseconds and the reports are in microseconds.
    return sorted[at] / 1000.0;
}

// Pools the calls of all threads before sorting, so a percentile describes the run as a whole and
// one starved thread shows in the upper figures.
Tail tail_of(const std::vector<std::vector<std::uint32_t>> &per_thread)
{
    std::vector<std::uint32_t> all;
    for (const std::vector<std::uint32_t> &calls : per_thread) {
        all.insert(all.end(), calls.begin(), calls.end());
    }
    std::sort(all.begin(), all.end());
    Tail tail;
    tail.p50 = quantile_micros(all, 0.5);
    tail.p99 = quantile_micros(all, 0.99);
    tail.p999 = quantile_micros(all, 0.999);
    tail.p9999 = quantile_micros(all, 0.9999);
    tail.max = all.back() / 1000.0;
    return tail;
}

// Records per second and the time of every call of one run, after
// checking what it wrote.  Each call is timed from the end of the one
// before (one clock read per call) into memory set aside before the run.
RunResult run_once(const Contender &who, int threads, const Options &options)
{
    // Declared first so that it is destroyed last: the sink has to be closed and its files checked
    // before the directory goes.
    const FreshDir dir(options.dir);
    // Integer division drops the remainder: 40000 records on 3 threads are 13333 each, 39999 in
    // total. The rate and the checks use this number, not the option's.
    const int per_thread = options.records / threads;
    // One array per thread, sized in advance, so workers store their times without a lock or an
    // allocation inside the measured loop.
    std::vector<std::vector<std::uint32_t>> nanos(
        threads, std::vector<std::uint32_t>(per_thread));
    const std::chrono::microseconds gap(options.gap_micros);
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    Clock::duration took{};
    {
        // The inner block ends the sink's life before the files are read back, so text still in a
        // stream's buffer is written out by then.
        const std::unique_ptr<bench::Sink> sink = who.open(dir.log());
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // t is captured by value because the loop changes it while earlier workers run; the
            // rest outlives the joins below and is captured by reference.
            workers.emplace_back([&, t] {
                std::uint32_t *calls = nanos[t].data();
                // Workers spin here until each has been created, so they start nearly together and
                // thread creation stays out of the measured time. The acquire load pairs with the
                // release store below.
                while (!go.load(std::memory_order_acquire)) {
                }
                Clock::time_point last = Clock::now();
                for (int s = 0; s < per_thread; ++s) {
                    // The gap is spent spinning rather than sleeping, so the thread keeps its CPU.
                    // `last` is read again afterwards to keep the gap out of the call's own time.
                    if (gap.count() > 0) {
                        while (Clock::now() - last < gap) {
                        }
                        last = Clock::now();
                    }
                    if (!sink->write(t, s)) {
                        // The worker carries on after a failed write; the flag is examined once
                        // the threads are joined, since fail() would end the process from a
                        // worker.
                        failed = true;
                    }
                    const Clock::time_point now = Clock::now();
                    const auto took_nanos =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now - last)
                            .count();
                    // Clamped before the cast, because a longer time would otherwise wrap round to
                    // a small number and hide the slowest call.
                    calls[s] = took_nanos > kNanosCeiling
                                   ? kNanosCeiling
                                   : static_cast<std::uint32_t>(took_nanos);
                    last = now;
                }
            });
        }
        // Read before the flag is set, so no record can be written ahead of the start time.
        const Clock::time_point start = Clock::now();
        go.store(true, std::memory_order_release);
        for (std::thread &worker : workers) {
            worker.join();
        }
        // Taken while the sink is still open, so the time to close the log is not part of the
        // rate.
        took = Clock::now() - start;
    }
    // Checked before the files are read, so a failed write is reported as such and not as a
    // missing record.
    if (failed) {
        fail(std::string(who.name) + ": a write failed");
    }
    if (who.layout == bench::Layout::append_only) {
        check_append_only(dir.log(), threads, per_thread);
    } else {
        check_rotating(who, dir.log(), threads, per_thread);
    }
    RunResult result;
    // With a gap set, the busy time between calls is in the elapsed time too, so such rates
    // compare only with others of the same gap.
    result.rate = threads * per_thread / std::chrono::duration<double>(took).count();
    result.tail = tail_of(nanos);
    return result;
}

// Takes a copy because it sorts. No values give 0; an even number gives the mean of the middle
// two, so 1, 2, 4, 9 has the median 3.
double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid]
                                   : (values[mid - 1] + values[mid]) / 2;
}

// Picks the nearest rank without interpolating: for 400 values and 0.9 the position is 0.9 * 399 +
// 0.5 = 359.6, so index 359. The values must not be empty.
double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * (values.size() - 1) + 0.5);
    return values[at];
}

// runs[contender][thread count index][round]
using Runs = std::vector<std::vector<std::vector<RunResult>>>;

std::vector<double> rates_of(const std::vector<RunResult> &runs)
{
    std::vector<double> rates;
    for (const RunResult &run : runs) {
        rates.push_back(run.rate);
    }
    return rates;
}

// Median over the rounds of one figure of the tail.
double median_of(const std::vector<RunResult> &runs, double Tail::*figure)
{
    std::vector<double> values;
    for (const RunResult &run : runs) {
        // `figure` is a pointer to a member of Tail, so one function serves each percentile and
        // the maximum.
        values.push_back(run.tail.*figure);
    }
    return median(values);
}

// The single slowest call over the rounds, where median_of() with &Tail::max gives the typical
// slowest call of one round.
double worst_of(const std::vector<RunResult> &runs)
{
    double worst = 0;
    for (const RunResult &run : runs) {
        worst = std::max(worst, run.tail.max);
    }
    return worst;
}

// Median over the rounds of a[r] / b[r].
double paired(const std::vector<double> &a, const std::vector<double> &b)
{
    // Dividing round by round before taking the median lets slow drift of the machine cancel out.
    // For {10, 30} over {5, 10} the ratios are 2 and 3 and the result 2.5. Both lists need the
    // same rounds in the same order.
    std::vector<double> ratios;
    for (std::size_t r = 0; r < a.size(); ++r) {
        ratios.push_back(a[r] / b[r]);
    }
    return median(ratios);
}

// Each column is 14 characters wide, the same as the " %13.0f" and " %13.3f" cells printed under
// it.
void print_header(const char *title)
{
    std::printf("\n%s\n%-12s", title, "contender");
    for (const int threads : thread_counts()) {
        std::printf(" %9d thr", threads);
    }
    std::printf("\n");
}

std::vector<const Contender *> contenders(const Options &options)
{
    // The order is relied on elsewhere: the floor is index 0 and the plain lock, first of the
    // inline contenders, is index 1, the value of kReference.
    std::vector<const Contender *> all{&bench::kFloor};
    const std::vector<const Contender *> &inline_ones = bench::inline_contenders();
    all.insert(all.end(), inline_ones.begin(), inline_ones.end());
    all.push_back(&bench::kLibrary);
    all.insert(all.end(), options.peers.begin(), options.peers.end());
    if (const Contender *peer = bench::spdlog_contender()) {
        all.push_back(peer);
    }
    if (!options.only.empty()) {
        // The floor and the plain lock stay: every ratio needs them.
        const auto unwanted = [&](const Contender *who) {
            // Reading all[0] and all[1] while remove_if moves elements works because these two are
            // kept, so they stay in place. Names are matched with their commas, as parse() stored
            // them.
            return who != all[0] && who != all[1] &&
                   options.only.find(std::string(",") + who->name + ",") ==
                       std::string::npos;
        };
        all.erase(std::remove_if(all.begin(), all.end(), unwanted), all.end());
    }
    return all;
}

// An index into the list from contenders() and so into Runs, whose first dimension follows that
// list.
constexpr std::size_t kReference = 1;  // the inline sequence, plain lock

// Rows follow `all` and columns follow thread_counts(); `runs` must have been filled with the same
// two orders.
void print_rates(const std::vector<const Contender *> &all, const Runs &runs)
{
    const std::size_t counts = thread_counts().size();
    print_header("median records/s (thousands)");
    for (std::size_t who = 0; who < all.size(); ++who) {
        std::printf("%-12s", all[who]->name);
        for (std::size_t c = 0; c < counts; ++c) {
            std::printf(" %13.0f", median(rates_of(runs[who][c])) / 1000);
        }
        std::printf("\n");
    }
    print_header("paired ratio to the inline sequence, plain lock, same threads");
    for (std::size_t who = 0; who < all.size(); ++who) {
        std::printf("%-12s", all[who]->name);
        for (std::size_t c = 0; c < counts; ++c) {
            std::printf(" %13.3f", paired(rates_of(runs[who][c]),
                                          rates_of(runs[kReference][c])));
        }
        std::printf("\n");
    }
    print_header("paired ratio to its own 1-thread rate");
    for (std::size_t who = 0; who < all.size(); ++who) {
        std::printf("%-12s", all[who]->name);
        for (std::size_t c = 0; c < counts; ++c) {
            // The base is the contender's own first column, so that column prints 1.000.
            std::printf(" %13.3f",
                        paired(rates_of(runs[who][c]), rates_of(runs[who][0])));
        }
        std::printf("\n");
    }
    std::printf("\npaired ratio to the floor, 1 thread:");
    // Starts at 1 because the floor's ratio to itself says nothing.
    for (std::size_t who = 1; who < all.size(); ++who) {
        std::printf(" %s %.3f", all[who]->name,
                    paired(rates_of(runs[who][0]), rates_of(runs[0][0])));
    }
    if (all.size() > 2 && all[all.size() - 2] == &bench::kLibrary) {
        std::printf("\nlibrary / spdlog, paired:");
        for (std::size_t c = 0; c < counts; ++c) {
            std::printf(" %d thr %.3f", thread_counts()[c],
                        paired(rates_of(runs[all.size() - 2][c]),
                               rates_of(runs.back()[c])));
        }
    }
    std::printf("\n");
}

// Prints one block per thread count, so that contenders under the same load stand beneath each
// other. The percentiles are computed within a run first and then reduced to a median over the
// rounds.
void print_tails(const std::vector<const Contender *> &all, const Runs &runs)
{
    std::printf("\nper-call time, microseconds: medians over the rounds of each "
                "run's percentile and slowest call; worst: slowest of all rounds\n");
    for (std::size_t c = 0; c < thread_counts().size(); ++c) {
        std::printf("%-2d thr       %8s %7s %7s %8s %9s %9s %9s\n",
                    thread_counts()[c], "krec/s", "p50", "p99", "p99.9", "p99.99",
                    "max", "worst");
        for (std::size_t who = 0; who < all.size(); ++who) {
            const std::vector<RunResult> &r = runs[who][c];
            std::printf("%-12s %8.0f %7.1f %7.1f %8.1f %9.0f %9.0f %9.0f\n",
                        all[who]->name, median(rates_of(r)) / 1000,
                        median_of(r, &Tail::p50), median_of(r, &Tail::p99),
                        median_of(r, &Tail::p999), median_of(r, &Tail::p9999),
                        median_of(r, &Tail::max), worst_of(r));
        }
    }
}

// One goal missed, e.g. " 4thr:p99 x5.20".
std::string miss(const char *where, const char *what, double figure)
{
    char text[64];
    std::snprintf(text, sizeof text, " %s%s%.2f", where, what, figure);
    return text;
}

// The goals of a shared log, each contender against the plain lock of
// the same run.  Flat out: at 1 thread at least 0.97 of plain's rate and
// a p99 no worse than plain's; at 2, 4 and 8 threads a p99.99 and a
// slowest call at most half plain's at 2 threads and a fifth at 4 and 8,
// at least its own 1-thread rate at 2 threads and, at 4 and 8, 1.3 times
// it with 4 CPUs or more (1.0 times with fewer), and a p99 at most 10
// times its own 1-thread p99.  With a gap between records: rate, p99.99
// and slowest call no worse than plain's at 2, 4 and 8 threads.
struct Goals {
    double one_rate = 0.97;
    double tail_at_two = 0.5;
    double tail_beyond = 0.2;
    double rate_at_two = 1.0;
    // print_goals() lowers this to 1.0 when fewer than kManyCpus CPUs are usable.
    double rate_beyond = 1.3;
    double own_p99 = 10.0;
};

constexpr int kManyCpus = 4;

// Appends to `misses` only what falls short, so an empty string afterwards means that each goal
// was met. Index 0 is read as the single-thread column, and the goals for shared logs begin at
// index 1.
void add_flat_out_misses(const Runs &runs, std::size_t who, const Goals &goals,
                           std::string &misses)
{
    const std::vector<RunResult> &own_one = runs[who][0];
    const std::vector<RunResult> &plain_one = runs[kReference][0];
    const double one = paired(rates_of(own_one), rates_of(plain_one));
    if (one < goals.one_rate) {
        misses += miss("1thr:", "rate ", one);
    }
    // Kept for the loop below, where it is the base of the contender's own p99 growth.
    const double p99_one = median_of(own_one, &Tail::p99);
    if (p99_one > median_of(plain_one, &Tail::p99)) {
        misses += miss("1thr:", "p99 x", p99_one / median_of(plain_one, &Tail::p99));
    }
    for (std::size_t c = 1; c < thread_counts().size(); ++c) {
        const std::vector<RunResult> &r = runs[who][c];
        const std::vector<RunResult> &plain = runs[kReference][c];
        const std::string at = std::to_string(thread_counts()[c]) + "thr:";
        // Only a count of exactly 2 gets the milder goals; other counts after the first are judged
        // by those for 4 and 8.
        const bool two = thread_counts()[c] == 2;
        const double tail_goal = two ? goals.tail_at_two : goals.tail_beyond;
        const double rate_goal = two ? goals.rate_at_two : goals.rate_beyond;
        const double own = paired(rates_of(r), rates_of(own_one));
        if (own < rate_goal) {
            misses += miss(at.c_str(), "rate ", own);
        }
        // A ratio of two medians, unlike the rates, which are paired round by round. A median
        // p99.99 of 300 against plain's 1000 gives 0.30: a miss at 4 threads, where the goal is
        // 0.2, but not at 2, where it is 0.5.
        const double p9999 = median_of(r, &Tail::p9999) / median_of(plain, &Tail::p9999);
        if (p9999 > tail_goal) {
            misses += miss(at.c_str(), "p99.99 x", p9999);
        }
        const double max = median_of(r, &Tail::max) / median_of(plain, &Tail::max);
        if (max > tail_goal) {
            misses += miss(at.c_str(), "max x", max);
        }
        // Measured against the contender itself at one thread, not against plain, so it shows how
        // much sharing the log costs an ordinary call.
        const double p99 = median_of(r, &Tail::p99) / p99_one;
        if (p99 > goals.own_p99) {
            misses += miss(at.c_str(), "p99 x", p99);
        }
    }
}

// Compares with plain at the same thread count, so a ratio of 1 meets each goal. The first thread
// count is not judged.
void add_gap_misses(const Runs &runs, std::size_t who, std::string &misses)
{
    for (std::size_t c = 1; c < thread_counts().size(); ++c) {
        const std::vector<RunResult> &r = runs[who][c];
        const std::vector<RunResult> &plain = runs[kReference][c];
        const std::string at = std::to_string(thread_counts()[c]) + "thr:";
        const double rate = paired(rates_of(r), rates_of(plain));
        if (rate < 1) {
            misses += miss(at.c_str(), "rate ", rate);
        }
        const double p9999 = median_of(r, &Tail::p9999) / median_of(plain, &Tail::p9999);
        if (p9999 > 1) {
            misses += miss(at.c_str(), "p99.99 x", p9999);
        }
        const double max = median_of(r, &Tail::max) / median_of(plain, &Tail::max);
        if (max > 1) {
            misses += miss(at.c_str(), "max x", max);
        }
    }
}

void print_goals(const std::vector<const Contender *> &all, const Runs &runs,
                 const Options &options)
{
    Goals goals;
    // With fewer CPUs than threads a contender cannot be expected to gain from more threads, only
    // not to lose.
    if (usable_cpus() < kManyCpus) {
        goals.rate_beyond = 1.0;
    }
    if (options.gap_micros > 0) {
        std::printf("\ngoal misses with a %d us gap (2, 4, 8 threads: rate, p99.99 "
                    "and max no worse than plain's)\n",
                    options.gap_micros);
    } else {
        std::printf("\ngoal misses (1 thread: rate >= %.2f of plain, p99 <= plain's; "
                    "2 threads: p99.99 and max <= %.1f of plain's, rate >= own "
                    "1-thread; 4 and 8: <= %.1f of plain's, rate >= %.1fx own "
                    "1-thread; p99 <= %.0fx own 1-thread p99)\n",
                    goals.one_rate, goals.tail_at_two, goals.tail_beyond,
                    goals.rate_beyond, goals.own_p99);
    }
    // Skips the floor. Plain is judged like the others: flat out its tail ratios to itself are 1,
    // above the goals of 0.5 and 0.2, so it lists misses that serve as a baseline.
    for (std::size_t who = 1; who < all.size(); ++who) {
        std::string misses;
        if (options.gap_micros > 0) {
            add_gap_misses(runs, who, misses);
        } else {
            add_flat_out_misses(runs, who, goals, misses);
        }
        std::printf("%-12s%s\n", all[who]->name, misses.empty() ? " none" : misses.c_str());
    }
}

void throughput(const Options &options)
{
    const std::vector<const Contender *> all = contenders(options);
    const std::size_t counts = thread_counts().size();
    // Sized for contenders and thread counts here; the rounds are appended as they finish.
    Runs runs(all.size(), std::vector<std::vector<RunResult>>(counts));

    std::printf("%d rounds of %d records of %d bytes, limit %d, %d files, "
                "%d CPUs usable\n",
                options.rounds, options.records, bench::kRecordBytes,
                bench::max_size(), bench::kMaxFiles,
                usable_cpus());
    // Rounds are the outer loop, so run r of each contender happens close in time to run r of the
    // others. Since results are appended in round order, index r means the same round everywhere,
    // which paired() needs.
    for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t c = 0; c < counts; ++c) {
            // Rotate the order so no contender always runs first.
            for (std::size_t i = 0; i < all.size(); ++i) {
                // Round 0 starts with contender 0, round 1 with contender 1, and so on round the
                // list; the result is stored under `who`, so the rotation does not disturb the
                // indices.
                const std::size_t who = (i + round) % all.size();
                runs[who][c].push_back(run_once(*all[who], thread_counts()[c], options));
            }
        }
    }
    print_rates(all, runs);
    print_tails(all, runs);
    print_goals(all, runs, options);
}

// ---- wrap cost ----

double micros_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The notice at the head of the file that the last wrap made, once the
// next record has flushed it (it is then the head of path.1).
double notice_micros(const std::string &name)
{
    const std::string text = read_file(name);
    // A missing file reads as empty text and fails this test as well.
    if (text.rfind(kNoticePrefix, 0) != 0) {
        fail("wrap: no timing notice at the head of " + name);
    }
    // atof stops at the first character that is not part of a number, so the words after the
    // figure do no harm.
    return std::atof(text.c_str() + std::strlen(kNoticePrefix));
}

// The system calls of one wrap once every numbered file exists, by hand.
double bare_wrap_micros(const std::string &log, int max_files)
{
    const Clock::time_point start = Clock::now();
    timeval clock{};
    gettimeofday(&clock, nullptr);
    // Renames from the top down, as a wrap does. With max_files 10 it moves .9 to .10 first and .1
    // to .2 last; with 1 the loop does not run and only the log itself is renamed.
    for (int i = max_files - 1; i >= 1; --i) {
        const std::string from = log + "." + std::to_string(i);
        const std::string to = log + "." + std::to_string(i + 1);
        struct stat info {};
        // The result is unused; the call is made because its cost belongs to a wrap.
        stat(from.c_str(), &info);
        std::rename(from.c_str(), to.c_str());
    }
    std::rename(log.c_str(), (log + ".1").c_str());
    std::FILE *stream = std::fopen(log.c_str(), "w");
    gettimeofday(&clock, nullptr);
    // Leaves a log behind for the next call to rename. Writing and closing it are inside the
    // measured time.
    std::fputs("x\n", stream);
    std::fclose(stream);
    return micros_since(start);
}

void wrap_cost(const Options &options)
{
    std::printf("\nwrap cost, max_size 1 (every record wraps), median (p90) "
                "of %d wraps, microseconds\n",
                options.wrap_samples);
    std::printf("%-10s %16s %16s %16s %16s\n", "max_files", "plain write",
                "wrapping write", "timing notice", "bare syscalls");
    for (const int max_files : {1, 10, 100}) {
        const FreshDir dir(options.dir);
        const std::string log = dir.log();
        std::vector<double> plain;
        {
            // A limit of 1 GiB is far beyond what these few hundred short records add up to, so
            // this loop times writes without a wrap.
            file_log_handle *handle = file_log_init(log.c_str(), max_files, 1 << 30);
            for (int i = 0; i < options.wrap_samples; ++i) {
                const Clock::time_point start = Clock::now();
                rlog_file_write(handle, "%s\n", bench::record_pad());
                plain.push_back(micros_since(start));
            }
            file_log_close(handle);
        }
        // Removes the plain records, so the next log at the same path starts empty.
        std::remove(log.c_str());
        std::vector<double> wrapping;
        std::vector<double> notices;
        file_log_handle *handle = file_log_init(log.c_str(), max_files, 1);
        // Fill every numbered file first, so each wrap does all its renames.
        for (int i = 0; i <= max_files; ++i) {
            rlog_file_write(handle, "%s\n", bench::record_pad());
        }
        for (int i = 0; i < options.wrap_samples; ++i) {
            const Clock::time_point start = Clock::now();
            if (rlog_file_write(handle, "%s\n", bench::record_pad()) == 0) {
                fail("wrap: a wrapping write failed");
            }
            wrapping.push_back(micros_since(start));
            // Read after the clock has stopped. The file now at .1 was begun by the wrap before,
            // so this notice gives that wrap's time, one behind the write just measured.
            notices.push_back(notice_micros(log + ".1"));
        }
        // Closed before the bare wraps, which rename the same files by hand and need the full set
        // that this log leaves behind.
        file_log_close(handle);
        std::vector<double> bare;
        for (int i = 0; i < options.wrap_samples; ++i) {
            bare.push_back(bare_wrap_micros(log, max_files));
        }
        std::printf("%-10d %8.1f (%5.1f) %8.1f (%5.1f) %8.1f (%5.1f) %8.1f (%5.1f)\n",
                    max_files, median(plain), percentile(plain, 0.9),
                    median(wrapping), percentile(wrapping, 0.9), median(notices),
                    percentile(notices, 0.9), median(bare), percentile(bare, 0.9));
    }
}

// ---- the va_list variant ----

// A host's own printf-like function over rlog_file_vwrite.
int log_info(file_log_handle *log, const char *format, ...) WRAPLOG_PRINTF(2, 3);
int log_info(file_log_handle *log, const char *format, ...)
{
    va_list ap;
    // The list is opened and closed in this function; after rlog_file_vwrite has consumed it, only
    // va_end may touch it.
    va_start(ap, format);
    const int n = rlog_file_vwrite(log, format, ap);
    va_end(ap);
    return n;
}

// Nanoseconds per call of `records` calls of write on a fresh log.
template <typename Write>
double nanos_per_call(const std::string &log, int records, Write write)
{
    // Removes only the log itself, so it starts empty; numbered files from an earlier call stay
    // and are there for the wraps to rename.
    std::remove(log.c_str());
    file_log_handle *handle = file_log_init(log.c_str(), bench::kMaxFiles, bench::max_size());
    // Opening and closing the log stay outside the clock, so the result is the cost of the writes
    // and their wraps alone.
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < records; ++i) {
        if (write(handle, i) == 0) {
            fail("vwrite: a write failed");
        }
    }
    const double nanos = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    file_log_close(handle);
    return nanos / records;
}

// rlog_file_vwrite against rlog_file_write, one thread, the throughput
// run's records and limits, rounds alternating which goes first.
void vwrite_cost(const Options &options)
{
    const FreshDir dir(options.dir);
    const std::string log = dir.log();
    // Both lambdas write the same text, so the difference between the two results is the extra
    // variadic layer of log_info.
    const auto variadic = [](file_log_handle *handle, int i) {
        return rlog_file_write(handle, bench::kRecordFormat, 1, i, bench::record_pad());
    };
    const auto v_variant = [](file_log_handle *handle, int i) {
        return log_info(handle, bench::kRecordFormat, 1, i, bench::record_pad());
    };
    std::vector<double> plain;
    std::vector<double> v;
    for (int round = 0; round < options.rounds; ++round) {
        // Even rounds run the direct call first and odd rounds the other, so neither gains
        // steadily from running second.
        if (round % 2 == 0) {
            plain.push_back(nanos_per_call(log, options.records, variadic));
            v.push_back(nanos_per_call(log, options.records, v_variant));
        } else {
            v.push_back(nanos_per_call(log, options.records, v_variant));
            plain.push_back(nanos_per_call(log, options.records, variadic));
        }
    }
    std::printf("\nva_list variant, 1 thread, %d rounds of %d records, ns per call, "
                "median (p90)\n",
                options.rounds, options.records);
    std::printf("rlog_file_write          %8.1f (%8.1f)\n", median(plain), percentile(plain, 0.9));
    // Relative to the direct call's median: 105 ns against 100 ns prints +5.0%.
    std::printf("host's log_info (vwrite) %8.1f (%8.1f)  %+.1f%%\n", median(v),
                percentile(v, 0.9), 100.0 * (median(v) / median(plain) - 1.0));
}

// ---- heap ----

void heap_use(const Options &options)
{
    const FreshDir dir(options.dir);
    const std::string log = dir.log();
    constexpr int kRecords = 10000;
    // The counter covers the whole process, so these differences are exact only while no other
    // thread runs; the workers of the throughput runs have been joined by now.
    const std::uint64_t before_open = bench::allocations();
    file_log_handle *handle = file_log_init(log.c_str(), 5, 1 << 30);
    const std::uint64_t at_open = bench::allocations() - before_open;
    rlog_file_write(handle, "%s\n", bench::record_pad());  // the stream's buffer
    // Subtracting both the starting count and the open's share leaves just what this first write
    // allocated.
    const std::uint64_t first = bench::allocations() - before_open - at_open;
    // A fresh baseline after the first write, so the stream's buffer is not charged to the records
    // that follow.
    const std::uint64_t before = bench::allocations();
    for (int i = 0; i < kRecords; ++i) {
        rlog_file_write(handle, "%02d %010d %s\n", 1, i, bench::record_pad());
    }
    const std::uint64_t per_records = bench::allocations() - before;
    file_log_close(handle);

    // Ten 100-byte records reach this limit, so 10000 records make about 1000 wraps, the divisor
    // of the per-wrap figure. The temporary path string is built before the next baseline is read
    // and so is not counted.
    handle = file_log_init((log + "w").c_str(), 5, bench::kRecordBytes * 10);
    const std::uint64_t before_wraps = bench::allocations();
    for (int i = 0; i < kRecords; ++i) {
        rlog_file_write(handle, "%02d %010d %s\n", 1, i, bench::record_pad());
    }
    const std::uint64_t with_wraps = bench::allocations() - before_wraps;
    file_log_close(handle);
    std::printf("\nheap: file_log_init %llu allocations (handle block and "
                "stream), first write %llu (stream buffer), %d records %llu, "
                "%d records wrapping every 10 %llu (%.2f per wrap)\n",
                static_cast<unsigned long long>(at_open),
                static_cast<unsigned long long>(first), kRecords,
                static_cast<unsigned long long>(per_records), kRecords,
                static_cast<unsigned long long>(with_wraps),
                static_cast<double>(with_wraps) / (kRecords / 10.0));
    // Only the run without wraps must be free of allocations; a wrap reopens the file, so its
    // count is reported and not judged. The figures are printed first, so they are visible when
    // this fails.
    if (per_records != 0) {
        fail("heap: records allocated");
    }
}

}  // namespace

// Parsing comes first because it also sets the shared thread counts and size limit. Each stage
// ends the process through fail() on a wrong result, so reaching a return here means that the
// stages run so far passed.
int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    throughput(options);
    if (options.tails_only) {
        return 0;
    }
    wrap_cost(options);
    vwrite_cost(options);
    heap_use(options);
    return 0;
}

// SPDX-License-Identifier: MIT
// The wraplog command as a user runs it: what reaches the files (lines,
// packed records, time stamps), the wraps and the arguments.  The log's
// lock, signals and recovery are in tool_supervise_test.cpp.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tool_runner.h"

using namespace tool_test;

namespace {

// ---- What reaches the files -----------------------------------------------

TEST_F(ToolTest, LinesOfEveryLengthArriveWhole)
{
    // The expected log is the input itself, so the seeded bytes must hold no NUL, which the tool
    // would drop.
    std::string input;
    unsigned seed = 1;
    // Lengths leave out the line end, so 1023 makes a line of 1024 bytes with it. The values sit
    // just below, at and just above 1024 and 2048, with an empty line at one end and a line of
    // several records at the other.
    for (std::size_t length : {0u, 1u, 1022u, 1023u, 1024u, 1025u, 2047u, 2048u, 2049u, 5000u}) {
        input += random_bytes(length, false, seed++) + "\n";
    }
    // The 1G limit is far above the input, so nothing wraps and the whole log can be read from one
    // file.
    const Result result = run({path_, "1", "1G"}, input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(path_), input);
}

TEST_F(ToolTest, LongLineIsSplitIntoFullRecordsInOrder)
{
    // With MAX_SIZE 1 every record wraps, so each file holds one record.
    const std::string line = random_bytes(2 * kRecordMax + 452, false, 7) + "\n";
    // MAX_FILES 9 leaves more numbered files than three records need, so nothing is dropped and
    // the missing fourth file below shows that there were exactly three records.
    const Result result = run({path_, "9", "1"}, line);
    ASSERT_EQ(result.status, 0) << result.err;
    // Each wrap moves the older files up by one number, so the first record of the line ends in .3
    // and the last, the 453 bytes that remain with the line end, in .1.
    EXPECT_EQ(without_notice(read_file(numbered(path_, 3))), line.substr(0, kRecordMax));
    EXPECT_EQ(without_notice(read_file(numbered(path_, 2))), line.substr(kRecordMax, kRecordMax));
    EXPECT_EQ(without_notice(read_file(numbered(path_, 1))), line.substr(2 * kRecordMax));
    EXPECT_FALSE(exists(numbered(path_, 4)));
    EXPECT_EQ(without_notice(read_file(path_)), "");
}

TEST_F(ToolTest, LinesReadTogetherArePackedIntoOneRecord)
{
    // One write below the pipe's atomic size is one read; with MAX_SIZE 1
    // each record wraps, so each numbered file shows one record.
    const std::string small = numbered_lines(1, 60, 16);  // 960 bytes: one record
    // A record takes whole lines only: 51 lines of 20 bytes make 1020, and a 52nd would make 1040
    // and pass the record's limit. So 3000 bytes split into 1020, 1020 and the last 960.
    const std::string more = numbered_lines(100, 150, 20);  // 3000 bytes: three records
    const Result result = run({path_, "9", "1"}, small);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(without_notice(read_file(numbered(path_, 1))), small);
    EXPECT_FALSE(exists(numbered(path_, 2)));

    // The second run needs a folder of its own. In the first one, three more wraps would push the
    // first run's .1 up to .4, and the last check would fail.
    TempDir dir;
    path_ = dir.file("app.log");
    const Result second = run({path_, "9", "1"}, more);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(without_notice(read_file(numbered(path_, 3))), more.substr(0, 1020));
    EXPECT_EQ(without_notice(read_file(numbered(path_, 2))), more.substr(1020, 1020));
    EXPECT_EQ(without_notice(read_file(numbered(path_, 1))), more.substr(2040));
    EXPECT_FALSE(exists(numbered(path_, 4)));
}

// Offsets in text where one line ends and the next begins, and the
// lengths of the lines (line end included).
std::vector<std::size_t> line_lengths(const std::string &text)
{
    // Text after the last line end is not counted: "ab\n\nc" gives 3 and 1.
    std::vector<std::size_t> lengths;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        lengths.push_back(end + 1 - start);
        start = end + 1;
    }
    return lengths;
}

constexpr std::size_t kStampLength = kTimeLength + 1;  // the time and one space

// Microseconds since 1970 of a well-formed stamp, or -1.
long long stamp_micros(const std::string &stamp)
{
    // The size is tested first, so back() is not called on an empty string, and a piece cut short
    // by the end of the text gives -1.
    if (stamp.size() != kStampLength || stamp.back() != ' ') {
        return -1;
    }
    return time_micros(stamp.substr(0, kTimeLength));
}

// The text with the stamp that starts each line taken out; empty if a
// line has none.
std::string without_stamps(const std::string &text)
{
    std::string bare;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // A last line without a line end also gives the empty result. A caller that compares with
        // a non-empty input therefore fails on a missing stamp as well as on a cut line.
        if (end == std::string::npos || stamp_micros(text.substr(at, kStampLength)) < 0) {
            return std::string();
        }
        // The whole line is end + 1 - at bytes, line end included, and the stamp is taken off that
        // count. An empty line thus adds just its "\n".
        bare += text.substr(at + kStampLength, end + 1 - at - kStampLength);
        at = end + 1;
    }
    return bare;
}

// The files are joined from oldest to newest while the offset of each join is kept, then the joins
// are compared with the places where lines start and end.
TEST_F(ToolTest, PackedRecordsNeverSplitALineShorterThanARecordAcrossWraps)
{
    // Lines of random lengths, some longer than a record, written in
    // writes of random sizes; small files, so wraps fall everywhere.
    std::mt19937 generator(21);
    std::uniform_int_distribution<int> short_length(1, 120);
    std::uniform_int_distribution<int> long_length(900, 2600);
    std::uniform_int_distribution<int> pick(0, 19);
    std::string input;
    while (input.size() < 300000) {
        // About one line in twenty is a long one. The length counts the line end, so a length of 1
        // gives an empty line.
        const int length = pick(generator) == 0 ? long_length(generator) : short_length(generator);
        // The input grows with each line, so its size serves as a new seed every time and lines of
        // equal length still differ.
        input += random_bytes(static_cast<std::size_t>(length) - 1, false,
                              static_cast<unsigned>(input.size())) + "\n";
    }
    constexpr int kFiles = 400;  // enough to keep every byte
    for (const bool stamps : {false, true}) {
        SCOPED_TRACE(stamps ? "with -T" : "without stamps");
        TempDir dir;
        path_ = dir.file("app.log");
        std::vector<std::string> args = {path_, std::to_string(kFiles), "4000"};
        if (stamps) {
            args.insert(args.begin(), "-T");
        }
        Child child = start(args);
        ASSERT_GT(child.pid, 0);
        std::uniform_int_distribution<std::size_t> piece(1, 20000);
        for (std::size_t done = 0; done < input.size();) {
            // Pieces pay no heed to line ends, so a line may reach the tool in parts. The minimum
            // stops the last piece at the end of the input.
            const std::size_t n = std::min(piece(generator), input.size() - done);
            ASSERT_TRUE(write_all(child.input, input.substr(done, n)));
            done += n;
        }
        // Closing the pipe is what gives the tool its end of input; waiting for the exit before
        // that would hang.
        close(child.input);
        ASSERT_EQ(wait_exit(child.pid), 0) << read_file(err_file_);
        // An unused last number shows that no file was pushed off the end, so the joined text
        // below can be held against the whole input.
        ASSERT_FALSE(exists(numbered(path_, kFiles)));

        // Byte for byte, and each file boundary falls between lines unless
        // the line it cuts (its stamp included) is longer than a record.
        std::string text;
        std::vector<std::size_t> boundaries;
        // The highest number is the oldest file, so counting down gives the text in the order it
        // was written, and the file without a number comes last.
        for (int k = kFiles - 1; k >= 1; --k) {
            const std::string file = without_notice(read_file(numbered(path_, k)));
            if (!file.empty()) {
                text += file;
                // The size after adding a file is the offset of the first byte of the next file.
                boundaries.push_back(text.size());
            }
        }
        text += without_notice(read_file(path_));
        // This must stop the test on a mismatch, since the offsets below mean nothing in a text
        // that is not the input.
        ASSERT_EQ(stamps ? without_stamps(text) : text, input);
        // Without enough wraps the loop below would pass with next to nothing tested.
        ASSERT_GT(boundaries.size(), 50u);
        std::size_t line_start = 0;
        std::size_t b = 0;
        for (const std::size_t length : line_lengths(text)) {
            // Lines and boundaries both go upwards, so b is not set back and each boundary is
            // looked at with one line. For a line of 50 bytes at 100, a boundary at 100 lies
            // between lines, one at 130 cuts the line, and one at 150 is left for the next line.
            for (; b < boundaries.size() && boundaries[b] < line_start + length; ++b) {
                if (boundaries[b] > line_start) {
                    EXPECT_GT(length, kRecordMax) << "a line of " << length
                                                  << " bytes was split at " << boundaries[b];
                }
            }
            line_start += length;
        }
    }
}

// The log is what the first run alone must leave; the copy on standard output is expected to equal
// the input.
struct UnfinishedCase {
    std::string input;
    std::string log;  // what the log holds afterwards
};

TEST_F(ToolTest, UnfinishedLastLineGetsALineEndAndTheNextRunStartsOnANewLine)
{
    // This tail is longer than a record, so part of it is written as a full record and only the
    // rest is left to be ended.
    const std::string long_tail = random_bytes(kRecordMax + 300, false, 3);
    const std::string record_tail = random_bytes(kRecordMax, false, 4);
    // The last case gives its length so that the NUL is part of the string. The NUL is dropped,
    // and the line end must still follow "cut".
    const std::vector<UnfinishedCase> cases = {
        {"", ""},
        {"no line end at all", "no line end at all\n"},
        {"one\ntwo", "one\ntwo\n"},
        {"one\n", "one\n"},
        {"head\n" + long_tail, "head\n" + long_tail + "\n"},
        {record_tail, record_tail + "\n"},  // a full record, then the line end alone
        {std::string("cut\0", 4), "cut\n"},
    };
    for (const UnfinishedCase &c : cases) {
        SCOPED_TRACE("input of " + std::to_string(c.input.size()) + " bytes");
        // Runs append to an existing log, so each case has to start without one.
        std::remove(path_.c_str());
        const Result result = run({"--tee", path_, "1", "1G"}, c.input);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_file(path_), c.log);
        EXPECT_EQ(result.out, c.input);  // the copy stays as it came
        // A second run on the same log shows that its first line does not join the tail left by
        // the first. After empty input the log is still empty, and no blank line may come before
        // "next run".
        const Result next = run({path_, "1", "1G"}, "next run\n");
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(read_file(path_), c.log + "next run\n");
    }
}

TEST_F(ToolTest, NulBytesAreDroppedAndEveryOtherByteKept)
{
    std::string input;
    // Each round holds all 256 byte values, so it also brings a NUL and a line end in the middle
    // of other bytes.
    for (int round = 0; round < 4; ++round) {
        for (int c = 0; c < 256; ++c) {
            input += static_cast<char>(c);
        }
    }
    // Only the NULs go: the line end stays and leaves an empty line in the log.
    input += std::string(10, '\0') + "\n";                // a line of NULs alone
    input += "crlf\r\n\xff\xfe\x80 high bytes\n";
    std::string dotted = random_bytes(3 * kRecordMax, false, 5);
    for (std::size_t i = 0; i < dotted.size(); i += 7) {
        dotted[i] = '\0';  // NULs across record boundaries
    }
    // The NULs after the last line end do not count as an unfinished line. The expected text
    // therefore ends with that line end and has no second one.
    input += dotted + "\n" + random_bytes(20000, true, 9) + "\n" + std::string(5, '\0');
    const Result result = run({path_, "1", "1G"}, input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(path_), without_nuls(input));
}

TEST_F(ToolTest, TeeCopiesInputToStandardOutputUnchanged)
{
    // The input has NULs and an unfinished last line, the two things that the log changes, so a
    // copy taken from the log's text instead of the raw input would show.
    const std::string input = random_bytes(300000, true, 11) + "tail without line end";
    for (const char *flag : {"-t", "--tee"}) {
        const Result result = run({flag, path_, "1", "1G"}, input);
        EXPECT_EQ(result.status, 0) << flag << ": " << result.err;
        EXPECT_EQ(result.out, input) << flag;
        EXPECT_EQ(read_file(path_), without_nuls(input) + "\n") << flag;
        // The next form of the flag would otherwise append to this log.
        std::remove(path_.c_str());
    }
}

TEST_F(ToolTest, WithoutTeeNothingGoesToStandardOutput)
{
    const Result result = run({path_, "1", "1G"}, "a line\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST_F(ToolTest, TeeReaderGoingAwayDoesNotStopTheLogging)
{
    int reader[2];
    ASSERT_EQ(pipe2(reader, O_CLOEXEC), 0);
    // With the only read end closed before the tool starts, a write to the pipe brings SIGPIPE or
    // EPIPE. The tool has to outlive both to exit with 0 and a full log.
    close(reader[0]);  // every copy to standard output now fails
    const std::string input = random_bytes(200000, false, 13) + "\n";
    const Result result = run({"--tee", path_, "1", "1G"}, input, reader[1]);
    close(reader[1]);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(path_), input);
    // The lost copy leaves the status at 0, so the message on standard error is where the user
    // learns of it.
    EXPECT_NE(result.err.find("standard output"), std::string::npos) << result.err;
}

// ---- Time stamps ---------------------------------------------------------------

TEST_F(ToolTest, TimestampsAreWellFormedIncreasingAndOncePerLine)
{
    const std::string long_line = random_bytes(3 * kRecordMax, false, 17) + "\n";
    // "second" and "third" go in one write and so must share a time. The long line spans several
    // records but may have one stamp only, and the empty line needs one too.
    const std::vector<std::string> writes = {"first\n", "second\nthird\n", long_line,
                                             "\n", "unfinished"};
    for (const char *flag : {"-T", "--timestamps"}) {
        SCOPED_TRACE(flag);
        std::remove(path_.c_str());
        const long long before = micros_now();
        Child child = spawn_tool({"--tee", flag, path_, "1", "1G"}, out_file_, err_file_);
        ASSERT_GT(child.pid, 0);
        std::string input;
        std::size_t lines = 0;
        for (const std::string &text : writes) {
            ASSERT_TRUE(write_all(child.input, text));
            input += text;
            // Only finished lines are counted. "unfinished" adds none, so the wait below ends at
            // once for it, and its line is completed when the input closes.
            lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
            // Each write read on its own, a little later than the one before.
            ASSERT_TRUE(eventually([&] {
                const std::string log = read_file(path_);
                return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) == lines;
            }));
            // Stamps are compared in microseconds and must strictly increase from one read to the
            // next; the pause keeps two reads from falling on the same time.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        close(child.input);
        ASSERT_EQ(wait_exit(child.pid), 0) << read_file(err_file_);
        const long long after = micros_now();
        EXPECT_EQ(read_file(out_file_), input);  // the copy has no stamps

        const std::string log = read_file(path_);
        const std::vector<std::string> expected = {"first\n", "second\n", "third\n", long_line,
                                                   "\n", "unfinished\n"};
        std::size_t at = 0;
        long long previous = before;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("line " + std::to_string(i));
            // This stops before substr and compare are given a start past the end of a short log,
            // where they would throw.
            ASSERT_LE(at + kStampLength, log.size());
            const long long when = stamp_micros(log.substr(at, kStampLength));
            ASSERT_GE(when, 0) << log.substr(at, kStampLength);
            EXPECT_EQ(log.compare(at + kStampLength, expected[i].size(), expected[i]), 0);
            // Lines of one read share a time; later reads come later.
            if (i == 2) {
                // Index 2 is "third", written together with "second".
                EXPECT_EQ(when, previous);
            } else {
                EXPECT_GT(when, previous);
            }
            previous = when;
            at += kStampLength + expected[i].size();
        }
        // Nothing may follow the last expected line, such as a second line end or a stamp without
        // a line.
        EXPECT_EQ(at, log.size());
        EXPECT_LE(previous, after);
    }
}

// ---- Wrapping with the given limits -----------------------------------------

struct WrapCase {
    // Limits are kept as the user types them, since how the suffix is read is part of what is
    // tested.
    const char *max_files;
    const char *max_size;
    // This can differ from max_files: the row with "0" still expects one numbered file.
    int kept;            // numbered files expected
    std::size_t bytes;   // MAX_SIZE in bytes
};

TEST_F(ToolTest, WrapsKeepTheGivenLimits)
{
    // Lines too long for two to share a record, so a file wraps within a
    // line of MAX_SIZE: 3k taken as 3000 instead of 3072 would keep three
    // such lines a file instead of four.
    constexpr std::size_t kLine = 1001;
    // Three lines make 3003 bytes, which reaches 3000 but not 3072, so the size of a file tells
    // the two readings of 3k apart.
    for (const WrapCase &c : {WrapCase{"2", "3K", 2, 3072}, WrapCase{"2", "3k", 2, 3072},
                              WrapCase{"0", "1k", 1, 1024}, WrapCase{"3", "5000", 3, 5000}}) {
        SCOPED_TRACE(std::string(c.max_files) + " " + c.max_size);
        TempDir dir;
        path_ = dir.file("app.log");
        const std::string input = numbered_lines(0, 40, kLine);
        const Result result = run({path_, c.max_files, c.max_size}, input);
        ASSERT_EQ(result.status, 0) << result.err;
        // A file wraps at the first record that brings it to MAX_SIZE.
        for (int k = 1; k <= c.kept; ++k) {
            const std::size_t size = read_file(numbered(path_, k)).size();
            EXPECT_GE(size, c.bytes) << "file ." << k;
            // The record that brings a file to its limit is one line at most, so the file passes
            // the limit by less than a line.
            EXPECT_LT(size, c.bytes + kLine) << "file ." << k;
        }
        EXPECT_FALSE(exists(numbered(path_, c.kept + 1)));
        const std::string kept = log_text(c.kept);
        // With more text kept than was written, the subtraction below would wrap around and substr
        // would throw.
        ASSERT_LE(kept.size(), input.size());
        // Whatever is kept must be the unbroken end of the input: old lines may go, but none may
        // be missing in between or at the end.
        EXPECT_EQ(kept, input.substr(input.size() - kept.size()));
    }
}

// ---- Arguments ---------------------------------------------------------------

struct BadArgs {
    std::vector<std::string> args;
    // This is looked for in the first line of standard error only, so a match in the usage line
    // does not count.
    const char *names;  // what the message must name
};

TEST_F(ToolTest, BadArgumentsAreNamedWithUsageAndStatus2)
{
    const std::string path = path_;
    // 2G, 2048M, 2097152K and 2147483648 are the same number, 2^31, one above the largest size
    // taken. For bundled letters the message names the letter that failed but shows the argument
    // as typed: -x from '-tx'.
    const std::vector<BadArgs> cases = {
        {{}, "PATH is missing"},
        {{path}, "MAX_FILES is missing"},
        {{path, "1"}, "MAX_SIZE is missing"},
        {{path, "1", "1", "extra"}, "too many"},
        {{"--bogus", path, "1", "1"}, "unknown option (got '--bogus')"},
        {{"-tx", path, "1", "1"}, "unknown option -x (got '-tx')"},
        {{"-t5", path, "1", "1"}, "unknown option -5 (got '-t5')"},
        {{"--tee=yes", path, "1", "1"}, "takes no value (got '--tee=yes')"},
        {{"--t", path, "1", "1"}, "unknown option (got '--t')"},  // --tee or --timestamps
        {{path, "1", "1", "-d"}, "needs a value after it (got '-d')"},
        {{path, "1", "1", "--sync-every"}, "needs a value after it (got '--sync-every')"},
        {{"--sync-every=0", path, "1", "1"}, "--sync-every needs a whole number"},
        {{"--sync-every=", path, "1", "1"}, "--sync-every needs a whole number"},
        {{"-dx", path, "1", "1"}, "-d needs a file descriptor number (got 'x')"},
        {{"-d0", path, "1", "1"}, "-d cannot name standard input"},
        {{"-d", "0", path, "1", "1"}, "-d cannot name standard input"},
        {{"-d", "1000", path, "1", "1"}, "-d names a descriptor that is not open (got '1000')"},
        {{"-Td1000", path, "1", "1"}, "-d names a descriptor that is not open"},
        {{"", "1", "1"}, "PATH must be"},
        {{dir_.file(std::string(300, 'p')), "1", "1"}, "PATH must be"},
        {{path, "x", "1"}, "MAX_FILES must be a whole number from 0"},
        {{path, "", "1"}, "MAX_FILES must be"},
        {{path, "-1", "1"}, "MAX_FILES must be"},
        {{path, "1K", "1"}, "MAX_FILES must be"},
        {{path, "1k", "1"}, "MAX_FILES must be"},
        {{path, "2147483648", "1"}, "MAX_FILES must be"},
        {{path, "1", "0"}, "MAX_SIZE must be a whole number of bytes from 1"},
        {{path, "1", ""}, "MAX_SIZE must be"},
        {{path, "1", "0K"}, "MAX_SIZE must be"},
        {{path, "1", "0k"}, "MAX_SIZE must be"},
        {{path, "1", "2G"}, "MAX_SIZE must be"},
        {{path, "1", "2g"}, "MAX_SIZE must be"},
        {{path, "1", "2048M"}, "MAX_SIZE must be"},
        {{path, "1", "2048m"}, "MAX_SIZE must be"},
        {{path, "1", "2097152K"}, "MAX_SIZE must be"},
        {{path, "1", "2147483648"}, "MAX_SIZE must be"},
        {{path, "1", "99999999999999999999"}, "MAX_SIZE must be"},
        {{path, "1", "1.5M"}, "MAX_SIZE must be"},
        {{path, "1", "1KB"}, "MAX_SIZE must be"},
        {{path, "1", "1kb"}, "MAX_SIZE must be"},
        {{path, "1", "1x"}, "MAX_SIZE must be"},
        {{path, "1", "1 k"}, "MAX_SIZE must be"},
        {{path, "1", "K"}, "MAX_SIZE must be"},
        {{path, "1", "k"}, "MAX_SIZE must be"},
        {{path, "1", "-5"}, "MAX_SIZE must be"},
        {{path, "1", " 5"}, "MAX_SIZE must be"},
    };
    for (const BadArgs &c : cases) {
        const Result result = run(c.args);
        SCOPED_TRACE(result.err);
        EXPECT_EQ(result.status, kExitUsage);
        const std::size_t line_end = result.err.find('\n');
        // If there were no line end, line_end + 1 would wrap to 0 and the checks below would
        // compare the wrong parts.
        ASSERT_NE(line_end, std::string::npos);
        EXPECT_NE(result.err.substr(0, line_end).find(c.names), std::string::npos);
        // The usage line must be all that follows the message.
        EXPECT_EQ(result.err.substr(line_end + 1), kUsageLine);
        // Bad arguments have to be found before the log is made.
        EXPECT_FALSE(exists(path_));
    }
}

TEST_F(ToolTest, LimitsAtTheEdgesAreAcceptedInEitherCase)
{
    // The largest value for each unit is the last whole one below 2^31: 2047M, 2097151K and
    // 2147483647 bytes. "007" shows that leading zeros are taken as decimal digits.
    for (const char *size : {"1", "1K", "1k", "1M", "1m", "1G", "1g", "2047M", "2047m",
                             "2097151K", "2097151k", "2147483647", "007"}) {
        const Result result = run({path_, "0", size}, "x\n");
        EXPECT_EQ(result.status, 0) << size << ": " << result.err;
    }
    const Result result = run({"--", path_, "2147483647", "1G"}, "x\n");
    EXPECT_EQ(result.status, 0) << result.err;
}

struct FormCase {
    // The operands are added after these, so an option that wrongly took the next argument as its
    // value would swallow PATH.
    std::vector<std::string> args;  // before PATH MAX_FILES MAX_SIZE
    bool tee;
    bool stamps;
};

TEST_F(ToolTest, BundledAndJoinedOptionsAreTakenAsTheirParts)
{
    // What each form does shows in the files: the copy on standard output,
    // a stamp before the line.  -d3 and --sync-every=1 must run at all.
    const std::vector<FormCase> cases = {
        {{"-tT"}, true, true},
        {{"-Tt"}, true, true},
        {{"-t", "-T"}, true, true},
        {{"--tee", "--timestamps"}, true, true},
        {{"--tim", "--te"}, true, true},  // unique abbreviations
        {{"-T"}, false, true},
        {{"--sync-every=1"}, false, false},
        {{"--sync-every", "1", "-t"}, true, false},
        {{"--sync=1", "--bl"}, false, false},
        {{"-tTd3"}, true, true},
        {{"-d3"}, false, false},
        {{"-d", "3", "--block"}, false, false},
    };
    for (const FormCase &c : cases) {
        std::string shown;
        for (const std::string &arg : c.args) {
            shown += arg + " ";
        }
        SCOPED_TRACE(shown);
        std::remove(path_.c_str());
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        Handover handover;
        // Every case gets the pipe as descriptor 3, also those without -d, so they show that the
        // tool writes nothing there unless told to.
        handover.extra_fd = ready[1];
        handover.extra_as = 3;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {path_, "1", "1M"});
        Child child = spawn_tool(args, out_file_, err_file_, -1, "", handover);
        // The test's own write end must be closed, or the read below would wait forever when the
        // tool writes no byte. With it closed, the tool's exit gives end of file and told is
        // false.
        close(ready[1]);
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(write_all(child.input, "a line\n"));
        close(child.input);
        EXPECT_EQ(wait_exit(child.pid), 0) << read_file(err_file_);
        char byte = 0;
        const bool told = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        // The joined arguments tell whether -d was given: "d3" matches -d3 and -tTd3, and "-d 3"
        // matches the form with a space.
        EXPECT_EQ(told, shown.find("d3") != std::string::npos || shown.find("-d 3") != std::string::npos);
        EXPECT_EQ(read_file(out_file_), c.tee ? "a line\n" : "");
        const std::string log = read_file(path_);
        if (c.stamps) {
            // The 7 is the length of "a line\n".
            ASSERT_EQ(log.size(), kStampLength + 7) << log;
            EXPECT_GE(stamp_micros(log.substr(0, kStampLength)), 0) << log;
            EXPECT_EQ(log.substr(kStampLength), "a line\n");
        } else {
            EXPECT_EQ(log, "a line\n");
        }
    }
}

struct OperandCase {
    std::vector<std::string> args;  // run in the test's folder
    const char *made;                // the log made there; nullptr: refused
};

TEST_F(ToolTest, OperandEdgesAreTakenAsOperands)
{
    // A PATH of exactly 255 bytes, and one of 256, in two folders.
    const std::string folders = std::string(120, 'a') + "/" + std::string(120, 'b');
    // The outer folder comes first because mkdir makes one level only. Each part of the path is
    // short, so the length of the whole PATH is what decides.
    ASSERT_EQ(mkdir(dir_.file(folders.substr(0, 120)).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.file(folders).c_str(), 0755), 0);
    // The folders take 241 bytes and the slash one, which leaves 13 for the name: 241 + 1 + 13 =
    // 255.
    const std::string longest = folders + "/" + std::string(255 - folders.size() - 1, 'n');
    const std::string too_long = longest + "n";
    // The made pointer for the longest PATH points into that string, so it must stay unchanged
    // while the cases are in use.
    const std::vector<OperandCase> cases = {
        {{"-", "1", "1K"}, "-"},                  // a lone dash is a name
        {{"--", "-t", "1", "1K"}, "-t"},          // after --, nothing is an option
        {{"--", "--", "1", "1K"}, "--"},
        {{"-T", "--", "-h", "1", "1K"}, "-h"},
        {{longest, "1", "1K"}, longest.c_str()},
        {{too_long, "1", "1K"}, nullptr},
        {{"-T", "-", "1", "-t", "1K"}, "-"},       // options among the operands
        {{"-", "-", "1K"}, nullptr},              // the lone dash after PATH is MAX_FILES
        {{"-", "", "1K"}, nullptr},               // an empty number is no number
        {{"-", "1", ""}, nullptr},
    };
    for (const OperandCase &c : cases) {
        std::string shown;
        for (const std::string &arg : c.args) {
            shown += "'" + arg.substr(0, 20) + "' ";
        }
        SCOPED_TRACE(shown);
        // The tool runs in the test's folder because names such as "-" and "-t" only look like
        // options without a folder before them.
        const Result result = run(c.args, "x\n", -1, dir_.path());
        if (c.made != nullptr) {
            EXPECT_EQ(result.status, 0) << result.err;
            const std::string log = read_file(dir_.file(c.made));
            // Some cases use -T, so the line is searched for and not compared with the whole log.
            EXPECT_NE(log.find("x\n"), std::string::npos) << log;
            // Several cases share the name "-". Removing the log here also means that one found
            // after the loop was left by a refused case.
            std::remove(dir_.file(c.made).c_str());
            std::remove(dir_.file(std::string(c.made) + ".lock").c_str());
        } else {
            EXPECT_EQ(result.status, kExitUsage) << result.err;
        }
    }
    for (const char *name : {"-", "-t", "--", "-h"}) {
        EXPECT_FALSE(exists(dir_.file(name))) << name;
    }
    EXPECT_FALSE(exists(dir_.file(too_long)));
}

struct NameCase {
    // The name is this much shorter than the folder's limit, so it is the longest suffix that can
    // still be added.
    std::size_t room;       // bytes the name leaves below the folder's limit
    const char *max_files;
    bool accepted;
};

TEST_F(ToolTest, NameWithoutRoomForTheNumberedFilesIsABadArgument)
{
    // The tool runs in the folder with a relative PATH, so the name can
    // reach the folder's name limit within PATH's 255 bytes.
    const long name_max = pathconf(dir_.path().c_str(), _PC_NAME_MAX);
    // The least room used is 4 bytes, and 259 - 4 is just 255. At the low end, 16 - 11 still
    // leaves a name of 5 bytes.
    if (name_max < 16 || name_max > 259) {  // the names below must fit in 255 bytes
        GTEST_SKIP() << "folder's name limit is " << name_max;
    }
    const auto limit = static_cast<std::size_t>(name_max);
    // The suffixes count their dot: .lock and .9999 take 5 bytes, .10000 takes 6 and .2147483647
    // takes 11. The longer of .lock and the highest number decides, so with 4 bytes of room even
    // MAX_FILES 0 is refused.
    const std::vector<NameCase> cases = {
        {5, "9", true},         // PATH.lock and PATH.9 just fit
        {5, "9999", true},      // PATH.9999 too
        {5, "10000", false},    // PATH.10000 passes the limit
        {6, "10000", true},
        {4, "0", false},        // PATH.lock passes it, whatever the numbers
        {4, "1", false},
        {8, "2147483647", false},
        {11, "2147483647", true},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.room) + " bytes of room, MAX_FILES " + c.max_files);
        const std::string name(limit - c.room, 'n');
        const Result result = run({name, c.max_files, "1M"}, "x\n", -1, dir_.path());
        if (c.accepted) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(read_file(dir_.file(name)), "x\n");
        } else {
            EXPECT_EQ(result.status, kExitUsage);
            EXPECT_NE(result.err.find("PATH's file name leaves no room"), std::string::npos)
                << result.err;
            EXPECT_FALSE(exists(dir_.file(name)));
        }
        // Cases with equal room have the same name, and a log left here would make the next one
        // hold "x\n" twice.
        std::remove(dir_.file(name).c_str());
        std::remove(dir_.file(name + ".lock").c_str());
    }
}

TEST_F(ToolTest, HelpAndVersionGoToStandardOutput)
{
    for (const char *flag : {"-h", "--help"}) {
        const Result result = run({flag});
        EXPECT_EQ(result.status, 0);
        // rfind with position 0 can match only at the start, so this asks whether the output
        // begins with the usage line; more text may follow.
        EXPECT_EQ(result.out.rfind(kUsageLine, 0), 0u) << result.out;
    }
    const Result result = run({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("wraplog ", 0), 0u) << result.out;
}

TEST_F(ToolTest, FolderAsPathIsABadArgumentWithAHint)
{
    // A missing folder is a bad argument too (tool_startup_test.cpp).
    // A folder given as PATH (the habit of other loggers' "DIR" argument)
    // is answered with the name of a file inside it, and nothing is made.
    const std::string folder = dir_.file("a-folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const Result result = run({folder, "1", "1K"}, "x\n");
    EXPECT_EQ(result.status, kExitUsage);
    EXPECT_NE(result.err.find("'" + folder + "'"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("name a file inside it, e.g. " + folder + "/current"),
              std::string::npos) << result.err;
    EXPECT_FALSE(exists(folder + ".lock"));
    EXPECT_FALSE(exists(folder + "/current"));
}

}  // namespace

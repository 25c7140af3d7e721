// SPDX-License-Identifier: MIT
// The command's text.c and lines.c on their own: the time
// stamps' text for fixed times, and the records the packer hands back
// after each read, taken as the command's read loop takes them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

extern "C" {
#include "wraplog_tool.h"
}

namespace {

constexpr std::size_t kRecord = kRecordMax;
constexpr std::size_t kStamp = kStampLength;
constexpr long kNanosPerMicro = 1000;

struct Sent {
    std::string bytes;
    unsigned line_ends;
};

std::vector<Sent> g_sent;

// The record the packer handed back, if any, kept for the test.
void keep_record(const packer &packer)
{
    if (packer.ready) {
        g_sent.push_back({std::string(packer.record, packer.used), packer.line_ends});
    }
}

// ---- Time stamps ---------------------------------------------------------------

// Sets TZ for the test and puts back what was there.
class ToolStamps : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *saved = getenv("TZ");
        had_zone_ = saved != nullptr;
        saved_ = had_zone_ ? saved : "";
    }
    void TearDown() override
    {
        if (had_zone_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    bool had_zone_ = false;
    std::string saved_;
};

struct TimeCase {
    time_t seconds;
    long nanos;
    const char *text;
};

// Stamps are UTC whatever the zone, every field zero-padded, and the
// microseconds cut (not rounded) from the nanoseconds.
TEST_F(ToolStamps, TimesAreUtcWithEveryFieldZeroPadded)
{
    const std::vector<TimeCase> cases = {
        {0, 0, "1970-01-01T00:00:00.000000Z"},
        {981173106, 7 * kNanosPerMicro, "2001-02-03T04:05:06.000007Z"},
        {981173106, 999, "2001-02-03T04:05:06.000000Z"},
        {981173106, 999999999, "2001-02-03T04:05:06.999999Z"},
        {1709164800, 120000 * kNanosPerMicro, "2024-02-29T00:00:00.120000Z"},
        {1798070399, 123456789, "2026-12-23T23:59:59.123456Z"},
    };
    // Half-hour zones on either side of UTC, so neither the hour nor the
    // day of a local time could pass for UTC's.
    for (const char *zone : {"UTC0", "XYZ-5:30", "ABC+9:30"}) {
        setenv("TZ", zone, 1);
        tzset();
        for (const TimeCase &c : cases) {
            SCOPED_TRACE(std::string(zone) + ": " + c.text);
            const timespec when = {c.seconds, c.nanos};
            char text[kTimeSize];
            std::fill(std::begin(text), std::end(text), '#');
            format_time(&when, text);
            EXPECT_EQ(std::string(text), c.text);
        }
    }
}

// ---- Packing -------------------------------------------------------------------

// One step: a read's text handed to the packer (or the end of input),
// and the records that must go out before it returns.  In an expected
// record, '@' stands for a line's time stamp.
struct Step {
    bool finish;
    std::string text;
    std::vector<std::string> records;
};

struct PackCase {
    const char *what;
    bool stamps;
    std::vector<Step> steps;
};

Step read_of(const std::string &text, std::vector<std::string> records)
{
    return {false, text, std::move(records)};
}

Step end_of_input(std::vector<std::string> records) { return {true, "", std::move(records)}; }

// True when bytes[at..) starts with a well-formed stamp.
bool stamp_at(const std::string &bytes, std::size_t at)
{
    const char *shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    if (at + kStamp > bytes.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kStamp; ++i) {
        const char c = bytes[at + i];
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) {
            return false;
        }
    }
    return true;
}

// The record matches the expected one, each '@' matched by a stamp.
bool matches(const std::string &record, const std::string &expected)
{
    std::size_t at = 0;
    for (const char c : expected) {
        if (c == '@') {
            if (!stamp_at(record, at)) {
                return false;
            }
            at += kStamp;
        } else if (at >= record.size() || record[at++] != c) {
            return false;
        }
    }
    return at == record.size();
}

std::string line(std::size_t length_with_end, char fill)
{
    return std::string(length_with_end - 1, fill) + "\n";
}

std::string show(const std::string &record)
{
    return std::to_string(record.size()) + " bytes: '" + record.substr(0, 60) +
           (record.size() > 60 ? "...'" : "'");
}

class ToolPacking : public ::testing::Test {
protected:
    void SetUp() override { g_sent.clear(); }

    // Runs the steps and checks each one's records, their size and their
    // count of line ends.
    void check(const PackCase &c)
    {
        SCOPED_TRACE(c.what);
        g_sent.clear();
        packer_start(&packer_, c.stamps);
        for (std::size_t s = 0; s < c.steps.size(); ++s) {
            SCOPED_TRACE("step " + std::to_string(s));
            const Step &step = c.steps[s];
            if (step.finish) {
                packer_finish(&packer_);
                keep_record(packer_);
            } else {
                ASSERT_NO_FATAL_FAILURE(add_read(step.text));
            }
            ASSERT_EQ(g_sent.size(), step.records.size());
            for (std::size_t r = 0; r < g_sent.size(); ++r) {
                const Sent &sent = g_sent[r];
                EXPECT_LE(sent.bytes.size(), kRecord);
                EXPECT_EQ(sent.line_ends,
                          static_cast<unsigned>(std::count(sent.bytes.begin(), sent.bytes.end(), '\n')));
                EXPECT_TRUE(matches(sent.bytes, step.records[r]))
                    << "record " << r << " is " << show(sent.bytes) << ", expected "
                    << show(step.records[r]);
            }
            g_sent.clear();
        }
    }

    // A read's text, handed in as the command's read loop does it.
    void add_read(const std::string &text)
    {
        packer_new_read(&packer_);
        std::size_t taken = 0;
        do {
            const std::size_t step = packer_add(&packer_, text.data() + taken, text.size() - taken);
            ASSERT_TRUE(step > 0 || packer_.ready || text.empty())
                << "the packer took nothing and handed nothing back";
            taken += step;
            keep_record(packer_);
        } while (taken < text.size());
    }

    packer packer_{};
};

TEST_F(ToolPacking, RecordsAreFullLinesUpToTheLimitAndNeverWait)
{
    const std::string x1024(kRecord, 'x');
    const std::string fill = line(kRecord - 4, 'f');  // fills a record behind "ab\n" plus one
    const std::string stamped_fill = line(kRecord - 2 * kStamp - 2, 's');
    const std::vector<PackCase> cases = {
        {"lines that exactly fill a record",
         false,
         {read_of("abc\n" + fill, {"abc\n" + fill}), end_of_input({})}},
        {"one byte more: the last line starts the next record",
         false,
         {read_of("abcd\n" + fill, {"abcd\n", fill}), end_of_input({})}},
        {"a line of exactly a record",
         false,
         {read_of(line(kRecord, 'l'), {line(kRecord, 'l')}), end_of_input({})}},
        {"a line one byte longer: its line end alone",
         false,
         {read_of(x1024 + "\n", {x1024, "\n"}), end_of_input({})}},
        {"an unfinished line of a record goes out at once; its end later",
         false,
         {read_of(x1024, {x1024}), read_of("\n", {"\n"}), end_of_input({})}},
        {"an unfinished line of a record at the end of input",
         false,
         {read_of(x1024, {x1024}), end_of_input({"\n"})}},
        {"a line continued across reads is one record",
         false,
         {read_of("one\ntw", {"one\n"}), read_of("o\nthree", {"two\n"}),
          end_of_input({"three\n"})}},
        {"held lines then an unfinished one",
         false,
         {read_of("a\nb\nrest", {"a\nb\n"}), read_of(x1024, {"rest" + x1024.substr(4)}),
          end_of_input({"xxxx\n"})}},
        {"stamped lines that exactly fill a record",
         true,
         {read_of("a\n" + stamped_fill, {"@a\n@" + stamped_fill}), end_of_input({})}},
        {"stamped: one byte more pushes the last line on",
         true,
         {read_of("ab\n" + stamped_fill, {"@ab\n", "@" + stamped_fill}), end_of_input({})}},
        {"a stamped line of exactly a record",
         true,
         {read_of(line(kRecord - kStamp, 'l'), {"@" + line(kRecord - kStamp, 'l')}),
          end_of_input({})}},
        {"a stamped line one byte longer: its line end alone",
         true,
         {read_of(std::string(kRecord - kStamp, 'y') + "\n",
                  {"@" + std::string(kRecord - kStamp, 'y'), "\n"}),
          end_of_input({})}},
        {"a stamped unfinished line of a record goes out at once",
         true,
         {read_of(std::string(kRecord - kStamp, 'u'), {"@" + std::string(kRecord - kStamp, 'u')}),
          read_of("\nnext\n", {"\n@next\n"}), end_of_input({})}},
    };
    for (const PackCase &c : cases) {
        check(c);
        if (HasFatalFailure()) {
            return;  // a packer that went wrong may loop on the next case
        }
    }
}

// ---- Line ends counted ---------------------------------------------------------

// The count of line ends, taken a word at a time, against one byte at a
// time: every length and start up to a few words (the tail and any
// alignment), and the bytes a word-wise count could take for a line end
// (a line end with its high bit set, its neighbours, one right after a
// line end, NUL, 0xff).
TEST(ToolText, LineEndsAreCountedAtEveryLengthAndAlignment)
{
    const std::string bytes = std::string("\n\x0b\x8a\x09\x00\xff\n\n\x01a\x0a\x7f", 12);
    std::string text;
    for (int i = 0; i < 5; ++i) {
        text += bytes;
        std::rotate(text.begin(), text.begin() + 5, text.end());
    }
    for (std::size_t start = 0; start < 8; ++start) {
        for (std::size_t length = 0; start + length <= text.size(); ++length) {
            const unsigned expected = static_cast<unsigned>(
                std::count(text.begin() + static_cast<long>(start),
                           text.begin() + static_cast<long>(start + length), '\n'));
            EXPECT_EQ(count_line_ends(text.data() + start, length), expected)
                << "start " << start << ", length " << length;
        }
    }
    EXPECT_EQ(count_line_ends(std::string(64, '\n').data(), 64), 64u);
}

}  // namespace

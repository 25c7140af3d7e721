// SPDX-License-Identifier: MIT
// The command's packer and line-end count (tools/lines.c, tools/text.c)
// fed input in reads cut where the fuzzer says, as the command's read
// loop feeds them: NULs dropped from each read, then the read's text
// handed to the packer until it is all taken, each finished record
// taken out before the next call.  Then the same input in one read.
//
// Input: a flags byte (bit 0: time stamps), a count of read sizes and
// that many two-byte sizes (used in turn; 0 counts as 1), then the text.
//
// What must hold, as wraplog(1) describes it:
//  - every record holds 1 to 1024 bytes, and its count of line ends is
//    the number of line ends in it;
//  - the records, stamps taken out, are the input with its NULs dropped,
//    and a line end added to an unfinished last line;
//  - with stamps, each line starts with the stamp of the read that its
//    first byte came in, once, never cut;
//  - a line that fits in a record is never cut; a longer one starts a
//    record and is cut every 1024 bytes from there;
//  - lines are packed: a record ends between two lines only when it is
//    full, the next line does not fit, the read ended there, or the
//    next line is unfinished in its read;
//  - once a read is taken, all its whole lines are out: what is held is
//    part of one unfinished line;
//  - the line ends counted equal the input's, at any alignment;
//  - the cuts inside lines are the same whatever the read boundaries.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_input.h"

extern "C" {
#include "wraplog_tool.h"
}

namespace {

using wraplog_fuzz::Input;
using wraplog_fuzz::require;
using wraplog_fuzz::shown;

constexpr size_t kRecord = kRecordMax;
constexpr size_t kStamp = kStampLength;
constexpr size_t kAlignments = 8;
// Reads at most: an input of a few KiB in reads of one byte.
constexpr size_t kMaxReads = 1 << 16;

struct Sent {
    std::string bytes;
    unsigned line_ends;
};

// One pass of the input through the packer, and what the checks need.
struct Pass {
    bool stamps = false;
    std::vector<Sent> records;
    std::string text;               // every read's text, NULs dropped
    std::vector<size_t> read_of;    // the read each byte of text came in
    std::vector<std::string> stamp; // each read's stamp
    std::vector<size_t> cuts;       // record ends inside lines, as offsets in the expected text
};

size_t bytewise_line_ends(const char *text, size_t length)
{
    return static_cast<size_t>(std::count(text, text + length, '\n'));
}

bool stamp_shaped(const std::string &stamp)
{
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    if (stamp.size() != kStamp) {
        return false;
    }
    for (size_t i = 0; i < kStamp; ++i) {
        const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
        if (kShape[i] == 'd' ? !digit : stamp[i] != kShape[i]) {
            return false;
        }
    }
    return true;
}

void keep_record(const packer &p, Pass &pass)
{
    if (!p.ready) {
        return;
    }
    require(p.used >= 1 && p.used <= kRecord, "a record holds 1 to 1024 bytes",
            std::to_string(p.used));
    const std::string bytes(p.record, p.used);
    require(p.line_ends == bytewise_line_ends(bytes.data(), bytes.size()),
            "a record's count of line ends is the line ends in it", shown(bytes));
    pass.records.push_back({bytes, p.line_ends});
}

// One read, as the command takes it: NULs dropped, then packed.
void take_read(packer &p, Pass &pass, std::string raw)
{
    std::string kept;
    std::copy_if(raw.begin(), raw.end(), std::back_inserter(kept), [](char c) { return c != '\0'; });
    const size_t length = drop_nuls(raw.data(), raw.size());
    require(length == kept.size() && raw.compare(0, length, kept) == 0,
            "drop_nuls leaves the bytes that are not NUL, in order", shown(kept));
    const size_t read = pass.stamp.size();
    packer_new_read(&p);
    pass.stamp.emplace_back(pass.stamps ? std::string(p.stamp, kStamp) : std::string());
    if (pass.stamps) {
        require(stamp_shaped(pass.stamp.back()), "a stamp is an RFC 3339 time and a space",
                shown(pass.stamp.back()));
    }
    pass.text += kept;
    pass.read_of.insert(pass.read_of.end(), length, read);
    size_t taken = 0;
    do {
        const size_t step = packer_add(&p, raw.data() + taken, length - taken);
        require(step > 0 || p.ready || length == 0, "the packer takes text or hands a record back");
        require(step <= length - taken, "the packer takes no more than it was given");
        taken += step;
        keep_record(p, pass);
    } while (taken < length);
    const size_t held = p.ready ? 0 : p.used;
    require(held == 0 || p.in_line, "after a read nothing is held but an unfinished line");
    require(bytewise_line_ends(p.record, held) == 0,
            "after a read every whole line of it has been handed out");
}

Pass run(const std::string &raw, const std::vector<size_t> &sizes, bool stamps)
{
    Pass pass;
    pass.stamps = stamps;
    packer p{};
    packer_start(&p, stamps);
    size_t at = 0;
    for (size_t r = 0; at < raw.size() && r < kMaxReads; ++r) {
        const size_t size = sizes.empty() ? raw.size() : std::max<size_t>(sizes[r % sizes.size()], 1);
        const size_t take = std::min(size, raw.size() - at);
        take_read(p, pass, raw.substr(at, take));
        at += take;
    }
    if (at < raw.size()) {
        take_read(p, pass, raw.substr(at));
    }
    packer_finish(&p);
    keep_record(p, pass);
    return pass;
}

// Whether bytes[at..) is a line end that ended its read: the read it came
// in has no byte after it.
bool ended_its_read(const Pass &pass, size_t at)
{
    return at + 1 >= pass.text.size() || pass.read_of[at + 1] != pass.read_of[at];
}

// Walks the records against the expected text, line by line.
void check_pass(Pass &pass)
{
    const std::string &text = pass.text;
    const bool added_end = !text.empty() && text.back() != '\n';
    const std::string expected = added_end ? text + "\n" : text;
    std::string out;
    std::vector<size_t> starts;  // where each record starts in out
    size_t counted = 0;
    for (const Sent &sent : pass.records) {
        starts.push_back(out.size());
        out += sent.bytes;
        counted += sent.line_ends;
    }
    require(counted == bytewise_line_ends(expected.data(), expected.size()),
            "the records' line ends are the input's, with one for an unfinished last line");
    const size_t stamp = pass.stamps ? kStamp : 0;
    const auto record_starts_at = [&](size_t offset) {
        return std::binary_search(starts.begin(), starts.end(), offset);
    };
    size_t pos = 0;  // in out
    size_t line = 0; // in expected
    while (line < expected.size()) {
        const size_t line_end = expected.find('\n', line);
        const size_t length = line_end - line + 1;
        const size_t begin = pos;
        if (pass.stamps) {
            const std::string &want = pass.stamp[pass.read_of[line]];
            require(out.compare(pos, kStamp, want) == 0,
                    "a line starts with the stamp of the read its first byte came in",
                    shown(out.substr(pos, kStamp + 8)));
            pos += kStamp;
        }
        require(out.compare(pos, length, expected, line, length) == 0,
                "the records hold the input, NULs dropped, in order",
                "at byte " + std::to_string(line) + ": " + shown(out.substr(pos, 40)) +
                    " for " + shown(expected.substr(line, 40)));
        const size_t end = pos + length;
        // Record starts strictly inside the line (its stamp included).
        const auto first_inside = std::upper_bound(starts.begin(), starts.end(), begin);
        const bool long_line = stamp + length > kRecord;
        size_t next_cut = begin + kRecord;
        for (auto cut = first_inside; cut != starts.end() && *cut < end; ++cut) {
            require(long_line, "a line that fits in a record is never cut",
                    shown(expected.substr(line, 60)));
            require(*cut == next_cut, "a long line is cut every 1024 bytes from its start");
            pass.cuts.push_back(*cut - begin - stamp + line);
            next_cut += kRecord;
        }
        if (long_line) {
            require(begin == 0 || record_starts_at(begin), "a long line starts a record");
            require(next_cut >= end, "a long line is cut wherever a record is full");
        }
        // A record that ends right before this line: packed as full as it may be.
        if (begin > 0 && record_starts_at(begin)) {
            const auto at = std::lower_bound(starts.begin(), starts.end(), begin);
            const size_t before = begin - *(at - 1);
            const bool full = before == kRecord;
            const bool read_ended = ended_its_read(pass, line - 1);
            const bool no_room = stamp + length > kRecord - before;
            const bool unfinished = line_end >= text.size() ||
                                    pass.read_of[line_end] != pass.read_of[line];
            require(full || read_ended || no_room || unfinished,
                    "whole lines of one read are packed together",
                    "a record of " + std::to_string(before) + " bytes ends before " +
                        shown(expected.substr(line, 40)));
        }
        pos = end;
        line = line_end + 1;
    }
    require(pos == out.size(), "the records hold nothing after the input",
            shown(out.substr(std::min(pos, out.size()), 40)));
}

void check_line_end_count(const std::string &raw)
{
    for (size_t offset = 0; offset < kAlignments && offset <= raw.size(); ++offset) {
        const char *text = raw.data() + offset;
        const size_t length = raw.size() - offset;
        require(count_line_ends(text, length) == bytewise_line_ends(text, length),
                "count_line_ends counts every line end, at any alignment",
                "offset " + std::to_string(offset));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input(data, size);
    const bool stamps = (input.byte() & 1U) != 0;
    const size_t count = input.byte();
    std::vector<size_t> sizes;
    for (size_t i = 0; i < count; ++i) {
        sizes.push_back(input.word());
    }
    const std::string raw = input.rest();
    check_line_end_count(raw);
    Pass split = run(raw, sizes, stamps);
    check_pass(split);
    Pass whole = run(raw, {}, stamps);
    check_pass(whole);
    require(split.cuts == whole.cuts, "lines are cut in the same places whatever the reads");
    return 0;
}

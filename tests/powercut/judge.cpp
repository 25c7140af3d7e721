// SPDX-License-Identifier: MIT
// Judges one power cut: what the console says the host had written, set
// against the trace files read back from the disk after the check.
//
//     judge [--command] FILES_DIR LOG_PATH CONSOLE_LOG
//
// FILES_DIR holds the file system's tree as the second boot copied it,
// LOG_PATH the log's path inside it (P), CONSOLE_LOG the host's console
// from the first boot.  With --command the writer was the wraplog command
// under the feeder (feed.cpp), whose console tells which file each line
// was found in; the records' own generation field is then 0 and not
// looked at.  Prints one line of key=value fields; ok=1 when the cut
// broke no rule:
//   - no file holds NUL bytes or bytes that are neither a whole record
//     nor a timing notice at a file's head (a record cut off at the end
//     of P is the write that was running; it counts as lost, not torn);
//   - every numbered file holds one generation of the log, the one its
//     number says (or, for a cut inside a wrap, the one the shift gave
//     it), and the names P, P.1, ... have no hole but the one an
//     interrupted shift leaves; the names of the last wrap may be found
//     undone, all or in part (they are synced by the next wrap), which
//     the verdict says as undone=1;
//   - no record of a generation already wrapped into a numbered file is
//     missing: only records written since the last wrap may be lost;
//   - for the command: the loss lines it writes are whole lines of its
//     own, anywhere in a file; records next to each other in a file
//     follow each other without a gap, unless a loss line stands between
//     them (gap=); and the feeder saw no file go on with another line
//     than the next, nor waited in vain for a line it had sent (live=).
//     A SIGALRM that brought no wrap is counted (unrotated=), not failed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "powercut_record.h"

namespace {

constexpr char kNoticeHead[] = "Time taken in wrapping trace files ";
constexpr char kNoticeTail[] = " micro secs\n";
constexpr char kLossHead[] = "wraplog: ";
constexpr char kLossMiddle[] = " lost since ";
constexpr int kHexBase = 16;
constexpr int kSeqDigits = 8;
constexpr int kGenDigits = 4;
constexpr int kMicrosDigits = 12;
constexpr int kSeqAt = 2;
constexpr int kGenAt = 11;
constexpr int kMicrosAt = 16;
constexpr std::uint64_t kMicrosPerMilli = 1000;
constexpr int kNoFile = -2;  // generation of a numbered file that is absent
constexpr int kNoRecords = -1;

// A record as the console tells of it: written (the host's write
// returned, or the feeder found it in a file), the generation of the file
// it went into, and its time.
struct Reported {
    bool written = false;
    std::uint32_t gen = 0;
    std::uint64_t micros = 0;
};

// The console of the first boot: the records by sequence number, the
// wraps done, lines the feeder found out of turn or waited for in vain,
// and SIGALRMs that brought no wrap.
struct Console {
    std::vector<Reported> records;
    std::uint32_t wraps = 0;
    unsigned live = 0;
    unsigned unrotated = 0;
};

std::string read_all(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The console's whole lines; one the cut broke off (no line end) is not
// taken.
std::vector<std::string> console_lines(const std::string &name)
{
    std::vector<std::string> out;
    std::istringstream in(read_all(name));
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) {
            break;  // the last line had no line end
        }
        out.push_back(line);
    }
    return out;
}

// The host's lines "w|f SEQ GEN_AFTER MICROS", one per write in turn: a
// record goes into the generation the write before it left.
Console read_host_console(const std::string &name)
{
    Console console;
    for (const std::string &line : console_lines(name)) {
        char kind = 0;
        unsigned seq = 0;
        unsigned gen_after = 0;
        unsigned long long micros = 0;
        if (std::sscanf(line.c_str(), "%c %x %x %llx", &kind, &seq, &gen_after, &micros) != 4 ||
            (kind != 'w' && kind != 'f') || seq != console.records.size()) {
            continue;
        }
        console.records.push_back(Reported{kind == 'w', console.wraps, micros});
        console.wraps = gen_after;
    }
    return console;
}

// The feeder's lines: "l SEQ GEN MICROS" for a record found in a file of
// generation GEN, "g GEN" for a fresh P, "x WANTED FOUND" for a file that
// went on with another record than the next, "s WANTED" for a record sent
// and not found 5 s later, "a" for a SIGALRM that brought no wrap.
Console read_feeder_console(const std::string &name)
{
    Console console;
    for (const std::string &line : console_lines(name)) {
        unsigned a = 0;
        unsigned b = 0;
        unsigned long long micros = 0;
        if (std::sscanf(line.c_str(), "l %x %x %llx", &a, &b, &micros) == 3) {
            if (a >= console.records.size()) {
                console.records.resize(static_cast<std::size_t>(a) + 1);
            }
            console.records[a] = Reported{true, b, micros};
            console.wraps = std::max(console.wraps, static_cast<std::uint32_t>(b));
        } else if (std::sscanf(line.c_str(), "g %x", &a) == 1) {
            console.wraps = std::max(console.wraps, static_cast<std::uint32_t>(a));
        } else if (std::sscanf(line.c_str(), "x %x %x", &a, &b) == 2 ||
                   std::sscanf(line.c_str(), "s %x", &a) == 1) {
            ++console.live;
        } else if (line == "a") {
            ++console.unrotated;
        }
    }
    return console;
}

bool hex_field(const std::string &text, std::size_t at, int digits, std::uint64_t &value)
{
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = text[at + static_cast<std::size_t>(i)];
        const char *digit_set = "0123456789abcdef";
        const char *found = std::char_traits<char>::find(digit_set, kHexBase, c);
        if (found == nullptr) {
            return false;
        }
        value = value * kHexBase + static_cast<std::uint64_t>(found - digit_set);
    }
    return true;
}

// Length of a whole record at pos (its fields in r), or 0.
std::size_t record_at(const std::string &text, std::size_t pos, powercut::Record &r)
{
    if (text.size() - pos < static_cast<std::size_t>(powercut::kHeadLength) ||
        text.compare(pos, 2, "R ") != 0) {
        return 0;
    }
    std::uint64_t seq = 0;
    std::uint64_t gen = 0;
    std::uint64_t micros = 0;
    if (!hex_field(text, pos + kSeqAt, kSeqDigits, seq) ||
        !hex_field(text, pos + kGenAt, kGenDigits, gen) ||
        !hex_field(text, pos + kMicrosAt, kMicrosDigits, micros)) {
        return 0;
    }
    r.seq = static_cast<std::uint32_t>(seq);
    r.gen = static_cast<std::uint32_t>(gen);
    r.micros = micros;
    const std::string line = powercut::make_line(r);
    return text.compare(pos, line.size(), line) == 0 ? line.size() : 0;
}

std::size_t notice_at(const std::string &text, std::size_t pos)
{
    const std::size_t head = sizeof kNoticeHead - 1;
    if (text.compare(pos, head, kNoticeHead) != 0) {
        return 0;
    }
    std::size_t at = pos + head;
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        ++at;
    }
    const std::size_t tail = sizeof kNoticeTail - 1;
    return at > digits && text.compare(at, tail, kNoticeTail) == 0 ? at + tail - pos : 0;
}

// Length of the command's loss line at pos ("wraplog: 5 lines lost since
// TIME: REASON\n"), or 0.
std::size_t loss_line_at(const std::string &text, std::size_t pos)
{
    const std::size_t head = sizeof kLossHead - 1;
    const std::size_t end = text.find('\n', pos);
    if (end == std::string::npos || text.compare(pos, head, kLossHead) != 0) {
        return 0;
    }
    std::size_t at = pos + head;
    const std::size_t digits = at;
    while (at < end && text[at] >= '0' && text[at] <= '9') {
        ++at;
    }
    const std::size_t middle = text.find(kLossMiddle, at);
    const bool whole = at > digits && middle != std::string::npos && middle < end &&
                       text.find('\0', pos) > end;
    return whole ? end + 1 - pos : 0;
}

struct Faults {
    unsigned garbage = 0;    // stretches that are no record
    unsigned nul_bytes = 0;
    unsigned torn = 0;       // a record's head with a wrong rest
    unsigned tail = 0;       // P ends inside a record: the write the cut stopped
    unsigned misplaced = 0;  // a record in a file or order it does not belong in
    unsigned hole = 0;
    unsigned gap = 0;        // records apart in a file with no loss line between
    unsigned command_lines = 0;  // the command's loss lines
    std::vector<std::string> why;
};

struct TraceFile {
    bool exists = false;
    long long size = 0;
    std::vector<powercut::Record> records;
    std::vector<bool> after_loss_line;  // a loss line stands just before the record
};

void note(Faults &faults, const std::string &what)
{
    if (faults.why.size() < 6) {
        faults.why.push_back(what);
    }
}

// Reads the records of one file, noting every stretch that is not one.
// The command's loss lines are taken where it writes them: anywhere.
void parse(const std::string &label, const std::string &text, bool is_current, bool command,
           TraceFile &file, Faults &faults)
{
    std::size_t pos = notice_at(text, 0);
    bool after_loss_line = false;
    while (pos < text.size()) {
        powercut::Record r;
        if (const std::size_t length = record_at(text, pos, r)) {
            file.records.push_back(r);
            file.after_loss_line.push_back(after_loss_line);
            after_loss_line = false;
            pos += length;
            continue;
        }
        if (const std::size_t length = command ? loss_line_at(text, pos) : 0) {
            ++faults.command_lines;
            after_loss_line = true;
            pos += length;
            continue;
        }
        const std::size_t line_end = text.find('\n', pos);
        const std::size_t end = line_end == std::string::npos ? text.size() : line_end + 1;
        const auto nuls = static_cast<unsigned>(
            std::count(text.begin() + static_cast<long>(pos), text.begin() + static_cast<long>(end), '\0'));
        if (nuls > 0) {
            faults.nul_bytes += nuls;
            note(faults, label + ":nul@" + std::to_string(pos));
        } else if (is_current && line_end == std::string::npos) {
            ++faults.tail;
        } else if (text.compare(pos, 2, "R ") == 0) {
            ++faults.torn;
            note(faults, label + ":torn@" + std::to_string(pos));
        } else {
            ++faults.garbage;
            note(faults, label + ":garbage@" + std::to_string(pos));
        }
        pos = end;
    }
}

// Bytes in regular files of the tree other than the log's own.
void stray_bytes(const std::string &dir, const std::set<std::string> &own, long long &bytes,
                 unsigned &files)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (const dirent *entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string full = dir + "/" + name;
        struct stat info {};
        if (lstat(full.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            stray_bytes(full, own, bytes, files);
        } else if (S_ISREG(info.st_mode) && own.count(full) == 0 && info.st_size > 0) {
            bytes += info.st_size;
            ++files;
        }
    }
    closedir(d);
}

// How the files stand against w wraps done: the numbered files that
// hold a generation their number does not give them, the names missing
// below an existing one, and whether a shift (of wrap w + 1) had begun.
struct Placement {
    bool in_wrap = false;
    unsigned misplaced = 0;
    unsigned hole = 0;
    std::vector<std::string> why;
};

Placement place(const std::vector<TraceFile> &files, const std::vector<int> &file_gen, int w,
                int max_files)
{
    Placement placed;
    // A cut inside a wrap: the shift had begun (a numbered file holds the
    // generation one wrap later would give it).
    for (int k = 1; k <= max_files; ++k) {
        placed.in_wrap = placed.in_wrap || (file_gen[static_cast<std::size_t>(k)] >= 0 &&
                                            file_gen[static_cast<std::size_t>(k)] == w + 1 - k);
    }
    auto shifted = [&](int k) {
        return k >= 1 && k <= max_files && file_gen[static_cast<std::size_t>(k)] == w + 1 - k &&
               w + 1 - k >= 0;
    };
    for (int k = 1; k < static_cast<int>(files.size()); ++k) {
        const int gen = file_gen[static_cast<std::size_t>(k)];
        const bool expected = gen < 0 || (k <= max_files && (gen == w - k || shifted(k)));
        if (!expected) {
            ++placed.misplaced;
            placed.why.push_back("P." + std::to_string(k) + ":holds-gen:" + std::to_string(gen));
        }
    }
    if (file_gen[0] >= 0 && file_gen[0] != w) {
        ++placed.misplaced;
        placed.why.push_back("P:holds-gen:" + std::to_string(file_gen[0]));
    }
    // Holes in the names: a missing P.k below an existing one, or a
    // missing P beside numbered files, except where a shift stopped.
    int highest = 0;
    for (int k = 1; k < static_cast<int>(files.size()); ++k) {
        if (files[static_cast<std::size_t>(k)].exists) {
            highest = k;
        }
    }
    for (int k = 0; k < highest; ++k) {
        if (files[static_cast<std::size_t>(k)].exists) {
            continue;
        }
        const bool shift_stopped_here = placed.in_wrap && shifted(k + 1) && !shifted(k - 1);
        if (!shift_stopped_here) {
            ++placed.hole;
            placed.why.push_back((k == 0 ? std::string("P") : "P." + std::to_string(k)) +
                                 ":missing");
        }
    }
    return placed;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool command = argc == 5 && std::string(argv[1]) == "--command";
    if (argc != (command ? 5 : 4)) {
        std::fprintf(stderr, "usage: %s [--command] FILES_DIR LOG_PATH CONSOLE_LOG\n", argv[0]);
        return 2;
    }
    argv += command ? 1 : 0;
    const std::string root = argv[1];
    const std::string path = root + "/" + argv[2];
    const Console console = command ? read_feeder_console(argv[3]) : read_host_console(argv[3]);
    const std::vector<Reported> &reported = console.records;
    const std::uint32_t wraps = console.wraps;
    const int max_files = powercut::kMaxFiles;

    // P is file 0; P.k is file k.  One past the kept files is looked at too.
    Faults faults;
    std::vector<TraceFile> files(static_cast<std::size_t>(max_files) + 2);
    std::set<std::string> own;
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::string name = k == 0 ? path : path + "." + std::to_string(k);
        struct stat info {};
        if (lstat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        own.insert(name);
        files[k].exists = true;
        files[k].size = info.st_size;
        parse(k == 0 ? "P" : "P." + std::to_string(k), read_all(name), k == 0, command, files[k],
              faults);
    }

    // The generation a record went into.  The command's records carry
    // none: the feeder told it, and one it had not found yet is of the
    // newest generation.
    auto gen_of = [&](std::uint32_t seq) {
        return seq < reported.size() && (!command || reported[seq].written) ? reported[seq].gen
                                                                             : wraps;
    };
    // The generation each file holds, and records out of place.
    std::set<std::uint32_t> on_disk;
    std::vector<int> file_gen(files.size(), kNoFile);
    for (std::size_t k = 0; k < files.size(); ++k) {
        if (!files[k].exists) {
            continue;
        }
        file_gen[k] = kNoRecords;
        const std::string label = k == 0 ? "P" : "P." + std::to_string(k);
        for (std::size_t i = 0; i < files[k].records.size(); ++i) {
            const powercut::Record &r = files[k].records[i];
            if (!on_disk.insert(r.seq).second) {
                ++faults.misplaced;
                note(faults, label + ":twice:" + std::to_string(r.seq));
            }
            if (i > 0 && r.seq <= files[k].records[i - 1].seq) {
                ++faults.misplaced;
                note(faults, label + ":order:" + std::to_string(r.seq));
            } else if (command && i > 0 && r.seq != files[k].records[i - 1].seq + 1 &&
                       !files[k].after_loss_line[i]) {
                ++faults.gap;
                note(faults, label + ":gap:" + std::to_string(r.seq));
            }
            if (!command && r.seq < reported.size() && r.gen != gen_of(r.seq)) {
                ++faults.misplaced;
                note(faults, label + ":gen:" + std::to_string(r.seq));
            }
            const int gen = static_cast<int>(command ? gen_of(r.seq) : r.gen);
            if (file_gen[k] == kNoRecords) {
                file_gen[k] = gen;
            } else if (file_gen[k] != gen) {
                ++faults.misplaced;
                note(faults, label + ":mixed");
            }
        }
    }

    // Where the files stand: as after the last wrap reported (or inside
    // the next one), or, since a wrap's names are synced only by the next
    // wrap or the close, as before the last wrap, or inside it.
    const int w = static_cast<int>(wraps);
    Placement placed = place(files, file_gen, w, max_files);
    bool undone = false;
    if (w >= 1 && (placed.misplaced > 0 || placed.hole > 0)) {
        const Placement before = place(files, file_gen, w - 1, max_files);
        if (before.misplaced == 0 && before.hole == 0) {
            placed = before;
            undone = true;
        }
    }
    faults.misplaced += placed.misplaced;
    faults.hole += placed.hole;
    for (const std::string &item : placed.why) {
        note(faults, item);
    }
    const bool in_wrap = placed.in_wrap;

    // Records lost: every reported record of the kept generations should be
    // on disk; those of the generation since the last wrap may be lost.
    const int oldest_kept = std::max(0, w - max_files + (in_wrap && !undone ? 1 : 0));
    unsigned lost = 0;
    unsigned lost_wrapped = 0;
    unsigned stale = 0;
    std::uint64_t first_lost_micros = 0;
    bool any_lost = false;
    for (std::uint32_t seq = 0; seq < reported.size(); ++seq) {
        const int gen = static_cast<int>(gen_of(seq));
        if (gen < oldest_kept) {
            stale += on_disk.count(seq) != 0 ? 1U : 0U;
            continue;
        }
        if (!reported[seq].written || on_disk.count(seq) != 0) {
            continue;
        }
        ++lost;
        if (!any_lost) {
            any_lost = true;
            first_lost_micros = reported[seq].micros;
        }
        if (gen < w) {
            ++lost_wrapped;
        }
    }
    const std::uint64_t last_micros = reported.empty() ? 0 : reported.back().micros;
    const std::uint64_t back_ms = any_lost ? (last_micros - first_lost_micros) / kMicrosPerMilli : 0;
    const bool all_gone = on_disk.empty();

    long long stray = 0;
    unsigned stray_files = 0;
    stray_bytes(root, own, stray, stray_files);

    std::string sizes;
    for (std::size_t k = 0; k < files.size(); ++k) {
        sizes += (k == 0 ? "" : ",") + std::string(files[k].exists ? std::to_string(files[k].size) : "-");
    }
    if (all_gone) {
        note(faults, "all-gone");
    }
    if (lost_wrapped > 0) {
        note(faults, "lost-wrapped:" + std::to_string(lost_wrapped));
    }
    if (console.live > 0) {
        note(faults, "live:" + std::to_string(console.live));
    }
    const bool ok = !reported.empty() && faults.garbage == 0 && faults.nul_bytes == 0 &&
                    faults.torn == 0 && faults.misplaced == 0 && faults.hole == 0 &&
                    faults.gap == 0 && console.live == 0 && lost_wrapped == 0 && !all_gone;
    std::string why;
    for (const std::string &item : faults.why) {
        why += (why.empty() ? "" : ",") + item;
    }
    std::printf("reported=%zu wraps=%u on_disk=%zu in_wrap=%d undone=%d all_gone=%d lost_wrapped=%u "
                "lost=%u back_ms=%llu garbage=%u nul_bytes=%u torn=%u tail=%u misplaced=%u "
                "hole=%u gap=%u command_lines=%u live=%u unrotated=%u stale=%u stray_files=%u "
                "stray_bytes=%lld sizes=%s ok=%d why=%s\n",
                reported.size(), wraps, on_disk.size(), in_wrap ? 1 : 0, undone ? 1 : 0,
                all_gone ? 1 : 0,
                lost_wrapped, lost, static_cast<unsigned long long>(back_ms), faults.garbage,
                faults.nul_bytes, faults.torn, faults.tail, faults.misplaced, faults.hole,
                faults.gap, faults.command_lines, console.live, console.unrotated, stale,
                stray_files, stray, sizes.c_str(), ok ? 1 : 0, why.empty() ? "-" : why.c_str());
    return 0;
}

// SPDX-License-Identifier: MIT
// The records the power-cut host writes and the judge reads back.
//
// A record is one line:
//     "R SSSSSSSS GGGG UUUUUUUUUUUU CCCCCCCC " + body + "\n"
// S the sequence number, G the wrap generation the host had seen when it
// wrote the record (the number of wraps before it), U the microseconds
// since the host started, all in hex, and C a checksum of everything in
// the line but C itself.  The body's length and letters follow from S,
// so a torn, shifted or NUL-filled line never passes as whole.
#ifndef WRAPLOG_POWERCUT_RECORD_H
#define WRAPLOG_POWERCUT_RECORD_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace powercut {

constexpr int kHeadLength = 38;  // "R " + 8 + " " + 4 + " " + 12 + " " + 8 + " "
constexpr int kChecksumAt = 29;  // offset of C in the head
constexpr int kChecksumDigits = 8;
constexpr int kBodyMin = 20;
constexpr int kBodySpread = 140;  // bodies of 20 to 159 letters
constexpr int kAlphabet = 26;
constexpr std::uint32_t kFnvBasis = 2166136261U;
constexpr std::uint32_t kFnvPrime = 16777619U;

// The host's log: 64 KiB files, 4 numbered files.
constexpr int kMaxSize = 64 * 1024;
constexpr int kMaxFiles = 4;

struct Record {
    std::uint32_t seq = 0;
    std::uint32_t gen = 0;
    std::uint64_t micros = 0;
};

inline int body_length(std::uint32_t seq)
{
    std::uint32_t h = seq * 2654435761U;
    h ^= h >> 15;
    return kBodyMin + static_cast<int>(h % kBodySpread);
}

inline std::uint32_t fnv(const std::string &text, std::size_t skip_at, std::size_t skip_length)
{
    std::uint32_t hash = kFnvBasis;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i >= skip_at && i < skip_at + skip_length) {
            continue;
        }
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= kFnvPrime;
    }
    return hash;
}

// The full line of a record.
inline std::string make_line(const Record &r)
{
    char head[kHeadLength + 8];
    std::snprintf(head, sizeof head, "R %08x %04x %012llx %08x ", static_cast<unsigned>(r.seq),
                  static_cast<unsigned>(r.gen & 0xffffU),
                  static_cast<unsigned long long>(r.micros), 0U);
    std::string line(head, kHeadLength);
    const int length = body_length(r.seq);
    for (int i = 0; i < length; ++i) {
        line.push_back(static_cast<char>('a' + (r.seq + static_cast<unsigned>(i)) % kAlphabet));
    }
    line.push_back('\n');
    char sum[kChecksumDigits + 1];
    std::snprintf(sum, sizeof sum, "%08x",
                  static_cast<unsigned>(fnv(line, kChecksumAt, kChecksumDigits)));
    line.replace(kChecksumAt, kChecksumDigits, sum);
    return line;
}

}  // namespace powercut

#endif  // WRAPLOG_POWERCUT_RECORD_H

// SPDX-License-Identifier: MIT
// What the fuzz targets share: the fuzzer's bytes read as small numbers
// and chunks, and a broken invariant reported so that libFuzzer keeps
// the input (and the replay fails).
#ifndef WRAPLOG_FUZZ_INPUT_H
#define WRAPLOG_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace wraplog_fuzz {

// A broken invariant: said on standard error, then abort(), which
// libFuzzer takes as a crash and saves the input for.
[[noreturn]] inline void broken(const char *what, const std::string &detail = std::string())
{
    std::fprintf(stderr, "fuzz invariant broken: %s%s%s\n", what, detail.empty() ? "" : ": ",
                 detail.c_str());
    std::abort();
}

inline void require(bool holds, const char *what, const std::string &detail = std::string())
{
    if (!holds) {
        broken(what, detail);
    }
}

// The input, taken from the front; past its end every read gives 0.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    [[nodiscard]] bool empty() const { return at_ == size_; }
    [[nodiscard]] size_t left() const { return size_ - at_; }

    uint8_t byte()
    {
        return at_ < size_ ? data_[at_++] : 0;
    }
    // Two bytes, little-endian.
    uint16_t word()
    {
        const uint16_t low = byte();
        return static_cast<uint16_t>(low | (byte() << 8));
    }
    // The next `length` bytes (fewer at the end).
    std::string bytes(size_t length)
    {
        const size_t take = length < left() ? length : left();
        std::string out(reinterpret_cast<const char *>(data_ + at_), take);
        at_ += take;
        return out;
    }
    std::string rest() { return bytes(left()); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// A short form of bytes for a message: printable ones as they are.
inline std::string shown(const std::string &bytes, size_t limit = 80)
{
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return bytes.size() > limit ? out + "..." : out;
}

}  // namespace wraplog_fuzz

#endif  // WRAPLOG_FUZZ_INPUT_H

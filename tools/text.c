/* SPDX-License-Identifier: MIT */
/*
 * Input text as bytes, for the packer and for the count of lines written
 * and lost: NULs dropped (a record goes to the library through "%.*s",
 * which would end at one), line ends counted.
 */
#include <stdint.h>
#include <string.h>

#include "wraplog_tool.h"

size_t drop_nuls(char *bytes, size_t length)
{
    char *nul = memchr(bytes, '\0', length);
    if (nul == NULL) {
        return length;
    }
    char *out = nul;
    for (const char *in = nul + 1; in < bytes + length; ++in) {
        if (*in != '\0') {
            *out++ = *in;
        }
    }
    return (size_t)(out - bytes);
}

/*
 * The line ends among the eight bytes of word.  Each byte is 0 where a
 * line end was; a byte's high bit is then set exactly for the zero bytes
 * (no carry crosses bytes), and the multiply sums those bits into the
 * top byte.
 */
static unsigned line_ends_in_word(uint64_t word)
{
    const uint64_t kLineEnds = 0x0a0a0a0a0a0a0a0aULL;
    const uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
    const uint64_t kOnes = 0x0101010101010101ULL;
    const int kTopByteShift = 56;
    const uint64_t v = word ^ kLineEnds;
    const uint64_t zeros = ~(((v & kLow7) + kLow7) | v | kLow7);
    return (unsigned)(((zeros >> 7) * kOnes) >> kTopByteShift);
}

/* Counted a word at a time: the count is most of the command's own work. */
unsigned count_line_ends(const char *text, size_t length)
{
    unsigned count = 0;
    size_t i = 0;
    for (; length - i >= sizeof(uint64_t); i += sizeof(uint64_t)) {
        uint64_t word;
        memcpy(&word, text + i, sizeof word);
        count += line_ends_in_word(word);
    }
    for (; i < length; ++i) {
        count += (unsigned)(text[i] == '\n');
    }
    return count;
}

/* SPDX-License-Identifier: MIT */
/*
 * Bytes and times: NULs dropped (a record goes to the library through
 * "%.*s", which would end at one), line ends counted, the time of day as
 * RFC 3339 text, and the monotonic clock that paces the waits.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "wraplog_tool.h"

enum { kNanosPerMicro = 1000, kMicrosPerSecond = 1000000, kNanosPerMilli = 1000000 };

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

/* A word at a time: the count is most of the command's own work. */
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

void format_time(const struct timespec *when, char *out)
{
    const time_t seconds = when->tv_sec;
    struct tm parts;
    if (gmtime_r(&seconds, &parts) == NULL) {
        memset(&parts, 0, sizeof parts);
    }
    const size_t length = strftime(out, kTimeSize, "%Y-%m-%dT%H:%M:%S", &parts);
    snprintf(out + length, kTimeSize - length, ".%06ldZ",
             (long)(when->tv_nsec / kNanosPerMicro) % kMicrosPerSecond);
}

void format_stamp(char *out)
{
    const struct timespec now = time_now();
    format_time(&now, out);
    out[kTimeLength] = ' ';
    out[kStampLength] = '\0';
}

struct timespec time_now(void)
{
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

struct timespec monotonic_now(void)
{
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

long long elapsed_ms(const struct timespec *since, const struct timespec *now)
{
    return (long long)(now->tv_sec - since->tv_sec) * kMillisPerSecond +
           (now->tv_nsec - since->tv_nsec) / kNanosPerMilli;
}

/* PATH's folder into folder[kPathMax + 1]: "." for a bare name, "/" for "/name". */
const char *split_path(const char *path, char *folder)
{
    const char *slash = strrchr(path, '/');
    const size_t length = slash == NULL ? 0 : slash == path ? 1 : (size_t)(slash - path);
    if (length == 0) {
        strcpy(folder, ".");
    } else {
        memcpy(folder, path, length);
        folder[length] = '\0';
    }
    return slash != NULL ? slash + 1 : path;
}

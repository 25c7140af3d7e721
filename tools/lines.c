/* SPDX-License-Identifier: MIT */
/*
 * Input text into records.  Whole lines already read are packed into one
 * record of up to kRecordMax bytes, and a record never ends inside a line
 * that fits in one, so such a line is never split, not even by a wrap.
 * A longer line starts a record of its own and goes out in pieces of
 * kRecordMax bytes.  What a read returned is written before the next
 * read, all but an unfinished last line, which waits for its line end.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "wraplog_tool.h"

enum { kNanosPerMicro = 1000, kMicrosPerSecond = 1000000 };

struct timespec time_now(void)
{
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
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

void packer_start(struct packer *packer, struct supervisor *log, int stamps)
{
    memset(packer, 0, sizeof *packer);
    packer->log = log;
    packer->stamps = stamps;
}

/* Writes the record held, if any. */
static void send_record(struct packer *packer)
{
    if (packer->used > 0) {
        supervisor_write(packer->log, packer->record, packer->used, packer->line_ends);
        packer->used = 0;
        packer->line_ends = 0;
    }
}

/* Appends bytes without a line end, sending each record that fills. */
static void append(struct packer *packer, const char *bytes, size_t length)
{
    while (length > 0) {
        const size_t room = kRecordMax - packer->used;
        const size_t take = length < room ? length : room;
        memcpy(packer->record + packer->used, bytes, take);
        packer->used += take;
        bytes += take;
        length -= take;
        if (packer->used == kRecordMax) {
            send_record(packer);
        }
    }
}

/* Ends the line; a full record never waits, so there is room for it. */
static void end_line(struct packer *packer)
{
    packer->record[packer->used++] = '\n';
    ++packer->line_ends;
    packer->in_line = 0;
    if (packer->used == kRecordMax) {
        send_record(packer);
    }
}

/*
 * Before a line of length bytes (its line end included when complete):
 * the lines held go out first unless the whole line fits behind them.
 * An unfinished line always starts a record, so that what is held after
 * a read is that line alone.
 */
static void start_line(struct packer *packer, size_t length, int complete)
{
    const size_t need = (packer->stamps ? (size_t)kStampLength : 0) + length;
    if (!complete || need > kRecordMax - packer->used) {
        send_record(packer);
    }
    if (packer->stamps) {
        append(packer, packer->stamp, kStampLength);
    }
    packer->in_line = 1;
}

/* The stamp for lines that start in this read: the time it returned. */
static void take_stamp(struct packer *packer)
{
    const struct timespec now = time_now();
    format_time(&now, packer->stamp);
    packer->stamp[kTimeLength] = ' ';
    packer->stamp[kStampLength] = '\0';
}

/* Bytes up to and including the last line end in text[0..length), or 0. */
static size_t through_last_line_end(const char *text, size_t length)
{
    while (length > 0 && text[length - 1] != '\n') {
        --length;
    }
    return length;
}

static unsigned count_line_ends(const char *text, size_t length)
{
    unsigned count = 0;
    for (size_t i = 0; i < length; ++i) {
        count += (unsigned)(text[i] == '\n');
    }
    return count;
}

/*
 * Without stamps, the whole lines that fit in the record go in with one
 * copy: the same records as line by line, with far less work per line.
 * The bytes taken, or 0 when the next line does not fit.
 */
static size_t pack_whole_lines(struct packer *packer, const char *text, size_t length)
{
    const size_t room = kRecordMax - packer->used;
    const size_t take = through_last_line_end(text, length < room ? length : room);
    if (take == 0) {
        return 0;
    }
    memcpy(packer->record + packer->used, text, take);
    packer->used += take;
    packer->line_ends += count_line_ends(text, take);
    if (packer->used == kRecordMax) {
        send_record(packer);
    }
    return take;
}

void packer_add(struct packer *packer, const char *text, size_t length)
{
    if (packer->stamps) {
        take_stamp(packer);
    }
    while (length > 0) {
        const size_t packed =
            packer->stamps || packer->in_line ? 0 : pack_whole_lines(packer, text, length);
        if (packed > 0) {
            text += packed;
            length -= packed;
            continue;
        }
        const char *line_end = memchr(text, '\n', length);
        const int complete = line_end != NULL;
        const size_t line = complete ? (size_t)(line_end - text) + 1 : length;
        if (!packer->in_line) {
            start_line(packer, line, complete);
        }
        append(packer, text, complete ? line - 1 : line);
        if (complete) {
            end_line(packer);
        }
        text += line;
        length -= line;
    }
    if (!packer->in_line) {
        send_record(packer);
    }
}

void packer_finish(struct packer *packer)
{
    if (packer->in_line) {
        end_line(packer);
    }
    send_record(packer);
}

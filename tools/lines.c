/* SPDX-License-Identifier: MIT */
/*
 * Input text into records.  Whole lines already read are packed into one
 * record of up to kRecordMax bytes, and a record never ends inside a line
 * that fits in one, so such a line is never split, not even by a wrap.
 * A longer line starts a record of its own and goes out in pieces of
 * kRecordMax bytes.  What a read returned is written before the next
 * read, all but an unfinished last line, which waits for its line end.
 * The packer writes nothing itself: each finished record is handed back
 * to the caller, which writes it before it hands in more text.
 */
#include <string.h>

#include "wraplog_tool.h"

void packer_start(struct packer *packer, int stamps)
{
    memset(packer, 0, sizeof *packer);
    packer->stamps = stamps;
}

/* Hands the record held, if any, back: nothing more goes in until it is taken. */
static void send_record(struct packer *packer)
{
    if (packer->used > 0) {
        packer->ready = 1;
    }
}

/* The record handed out was written: the next one starts empty. */
static void take_back(struct packer *packer)
{
    if (packer->ready) {
        packer->ready = 0;
        packer->used = 0;
        packer->line_ends = 0;
    }
}

/* Appends bytes without a line end up to a full record, which is sent; the bytes taken. */
static size_t append(struct packer *packer, const char *bytes, size_t length)
{
    const size_t room = kRecordMax - packer->used;
    const size_t take = length < room ? length : room;
    memcpy(packer->record + packer->used, bytes, take);
    packer->used += take;
    if (packer->used == kRecordMax) {
        send_record(packer);
    }
    return take;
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
 * a read is that line alone.  False when the lines held went out: the
 * line starts once they are written.
 */
static int start_line(struct packer *packer, size_t length, int complete)
{
    const size_t need = (packer->stamps ? (size_t)kStampLength : 0) + length;
    if (!complete || need > kRecordMax - packer->used) {
        send_record(packer);
        if (packer->ready) {
            return 0;
        }
    }
    if (packer->stamps) {
        append(packer, packer->stamp, kStampLength);
    }
    packer->in_line = 1;
    return 1;
}

/* Bytes up to and including the last line end in text[0..length), or 0. */
static size_t through_last_line_end(const char *text, size_t length)
{
    while (length > 0 && text[length - 1] != '\n') {
        --length;
    }
    return length;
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

/*
 * The next line of text, or as much of it as goes in before the record
 * is sent; the bytes taken.  A line end more than a record away changes
 * nothing for this record, so the search stops there and a long line is
 * not searched again for each of its records.
 */
static size_t take_line(struct packer *packer, const char *text, size_t length)
{
    const size_t reach = length < (size_t)kRecordMax + 1 ? length : (size_t)kRecordMax + 1;
    const char *line_end = memchr(text, '\n', reach);
    const int complete = line_end != NULL;
    const size_t line = complete ? (size_t)(line_end - text) + 1 : length;
    if (!packer->in_line && !start_line(packer, line, complete)) {
        return 0;
    }
    const size_t body = complete ? line - 1 : line;
    const size_t taken = append(packer, text, body);
    if (!complete || packer->ready) {
        return taken; /* a line end left behind goes in the next record */
    }
    end_line(packer);
    return line;
}

void packer_new_read(struct packer *packer)
{
    if (packer->stamps) {
        format_stamp(packer->stamp);
    }
}

size_t packer_add(struct packer *packer, const char *text, size_t length)
{
    take_back(packer);
    size_t taken = 0;
    while (taken < length && !packer->ready) {
        const size_t packed = packer->stamps || packer->in_line
                                  ? 0
                                  : pack_whole_lines(packer, text + taken, length - taken);
        taken += packed > 0 ? packed : take_line(packer, text + taken, length - taken);
    }
    if (taken == length && !packer->in_line) {
        send_record(packer);
    }
    return taken;
}

void packer_finish(struct packer *packer)
{
    take_back(packer);
    if (packer->in_line) {
        end_line(packer);
    }
    send_record(packer);
}

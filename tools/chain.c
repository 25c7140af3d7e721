/* SPDX-License-Identifier: MIT */
/*
 * The numbered files across handles.  A handle counts from 0: its first
 * wrap renames PATH onto PATH.1 and, wrapping on, moves only the files it
 * made itself.  Files left by an earlier handle (an earlier run, a log
 * opened again) would be replaced from the bottom up, leaving a hole in
 * the history.  So before a record that may wrap a handle that does not
 * yet account for every file on disk, the files above its own move up by
 * one, oldest first: the handle's wrap then lands on a free name.  That
 * is at most one rename per kept file per wrap, as a wrap costs anyway.
 *
 * Names are looked at without following links: a link is a name to move
 * like a file.  A device, FIFO or socket among them is never moved or
 * replaced, as the library's own wrap treats one.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "wraplog_tool.h"

enum kind { kMissing, kSpecial, kMovable };

void numbered_name(char *name, const char *path, int k)
{
    snprintf(name, kNumberedNameSize, "%s.%d", path, k);
}

static enum kind kind_of(const char *name)
{
    struct stat info;
    if (lstat(name, &info) != 0) {
        return kMissing;
    }
    const int special = S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ||
                        S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
    return special ? kSpecial : kMovable;
}

static enum kind kind_of_numbered(const char *path, int k)
{
    char name[kNumberedNameSize];
    numbered_name(name, path, k);
    return kind_of(name);
}

/* The unbroken run PATH.1 .. PATH.top on disk, up to max_files. */
static int scan_top(const char *path, int max_files)
{
    int top = 0;
    while (top < max_files && kind_of_numbered(path, top + 1) != kMissing) {
        ++top;
    }
    return top;
}

void chain_start(struct chain *chain, const char *path, int max_files)
{
    chain->path = path;
    chain->max_files = max_files > 1 ? max_files : 1;
    chain->wrapped = 0;
    chain->top = scan_top(path, chain->max_files);
    chain->room = 0;
}

/*
 * Moves PATH.k to PATH.(k+1) for k = from down to to, passing over
 * missing and special files and never replacing a special one.  PATH.max
 * is only ever replaced, by the oldest file moving up.  The rename that
 * fails stops the shift: what was moved stays in order.
 */
static int shift_up(const struct chain *chain, int from, int to)
{
    char source[kNumberedNameSize];
    char target[kNumberedNameSize];
    for (int k = from; k >= to; --k) {
        numbered_name(source, chain->path, k);
        if (kind_of(source) != kMovable) {
            continue;
        }
        numbered_name(target, chain->path, k + 1);
        if (kind_of(target) == kSpecial) {
            continue;
        }
        if (rename(source, target) != 0) {
            return 0;
        }
    }
    return 1;
}

/* The highest file that may move up, below PATH.max. */
static int highest_to_move(const struct chain *chain)
{
    return chain->top < chain->max_files - 1 ? chain->top : chain->max_files - 1;
}

void chain_make_room(struct chain *chain)
{
    const int first = chain->wrapped + 1;
    if (chain->room || first > highest_to_move(chain)) {
        return; /* the wrap replaces nothing, or only the oldest kept file */
    }
    if (!shift_up(chain, highest_to_move(chain), first)) {
        const int reason = errno;
        fprintf(stderr, "wraplog: %s: moving the numbered files up failed: %s\n",
                chain->path, strerror(reason));
        chain->top = scan_top(chain->path, chain->max_files);
        return;
    }
    if (chain->top < chain->max_files) {
        ++chain->top;
    }
    chain->room = 1;
}

void chain_wrapped(struct chain *chain)
{
    if (chain->wrapped < chain->max_files) {
        ++chain->wrapped;
    }
    if (chain->top < chain->wrapped) {
        chain->top = chain->wrapped;
    }
    chain->room = 0;
}

void chain_restarted(struct chain *chain)
{
    chain->wrapped = 0;
    chain->room = 0;
    chain->top = scan_top(chain->path, chain->max_files);
}

int chain_rotate(struct chain *chain)
{
    char first[kNumberedNameSize];
    numbered_name(first, chain->path, 1);
    if (kind_of(first) == kSpecial) {
        errno = EEXIST;
        return 0; /* PATH.1 may not be replaced */
    }
    chain->wrapped = 0;
    chain->room = 0;
    chain_make_room(chain);
    if (rename(chain->path, first) != 0) {
        return 0;
    }
    if (chain->top < 1) {
        chain->top = 1;
    }
    return 1;
}

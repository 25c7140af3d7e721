/* SPDX-License-Identifier: MIT */
/*
 * "Rotate now" with no handle open: the renames of the library's wrap.
 * The unbroken run PATH.1 .. PATH.k moves up by one, PATH.k first, into
 * the free name above it or onto the oldest kept file, then PATH becomes
 * PATH.1.  With MAX_FILES 3 and every file there:
 *     PATH.2 -> PATH.3   (replacing the oldest)
 *     PATH.1 -> PATH.2
 *     PATH   -> PATH.1
 * A handle opened afterwards goes on with these files, as the library
 * counts the run when it opens a log.
 *
 * Every name is taken in the log's folder, through the descriptor the
 * command opened at start: a folder renamed, and a link put in its place,
 * does not move the renames elsewhere.
 * Names are looked at without following links: a link is a name to move
 * like a file.  A device, FIFO or socket among them is never moved or
 * replaced, and a directory ends the run, as in the library's own wrap.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "wraplog_tool.h"

enum kind { kMissing, kSpecial, kDirectory, kMovable };

/* PATH.k into name[kNumberedNameSize]. */
static void numbered_name(char *name, const char *path, int k)
{
    snprintf(name, kNumberedNameSize, "%s.%d", path, k);
}

static enum kind kind_of(int folder, const char *name)
{
    struct stat info;
    if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return kMissing;
    }
    if (S_ISDIR(info.st_mode)) {
        return kDirectory;
    }
    const int special = S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ||
                        S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
    return special ? kSpecial : kMovable;
}

static enum kind kind_of_numbered(int folder, const char *path, int k)
{
    char name[kNumberedNameSize];
    numbered_name(name, path, k);
    return kind_of(folder, name);
}

/* The unbroken run PATH.1 .. PATH.k on disk, up to kept. */
static int run_length(int folder, const char *path, int kept)
{
    int run = 0;
    while (run < kept) {
        const enum kind kind = kind_of_numbered(folder, path, run + 1);
        if (kind == kMissing || kind == kDirectory) {
            break;
        }
        ++run;
    }
    return run;
}

/*
 * Moves PATH.k to PATH.(k+1) for k = highest down to 1.  A special file
 * stays, and the file below it stays too, to be replaced by the one
 * below that.  A failed rename stops the shift: what moved stays in order.
 */
static int shift_up(int folder, const char *path, int highest)
{
    char source[kNumberedNameSize];
    char target[kNumberedNameSize];
    enum kind above = kind_of_numbered(folder, path, highest + 1);
    for (int k = highest; k >= 1; --k) {
        numbered_name(source, path, k);
        enum kind here = kind_of(folder, source);
        if (here == kMovable && above != kSpecial) {
            numbered_name(target, path, k + 1);
            if (renameat(folder, source, folder, target) != 0) {
                return 0;
            }
            here = kMissing;
        }
        above = here;
    }
    return 1;
}

int rotate_files(int folder, const char *path, int max_files)
{
    char first[kNumberedNameSize];
    numbered_name(first, path, 1);
    if (kind_of(folder, first) == kSpecial) {
        errno = EEXIST;
        return 0; /* PATH.1 may not be replaced: nothing moves */
    }
    const int kept = max_files > 1 ? max_files : 1;
    const int run = run_length(folder, path, kept);
    if (!shift_up(folder, path, run < kept - 1 ? run : kept - 1)) {
        return 0;
    }
    return renameat(folder, path, folder, first) == 0;
}

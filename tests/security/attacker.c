/* SPDX-License-Identifier: MIT */
/*
 * The other user of a shared log folder, for the attack tests; run as
 * uid 65534.  Each mode races the writer for a bounded time and prints
 * what it got on standard output:
 *   attacker link NAME TARGET MILLIS  plants a symbolic link at NAME
 *                                     whenever the name is free
 *   attacker fifo NAME MILLIS         plants a FIFO at NAME whenever the
 *                                     name is free and reads what comes
 *   attacker move FROM NAME MILLIS    moves FROM onto NAME whenever the
 *                                     name is free (another's file that
 *                                     it may rename: its folder is ours)
 *   attacker swap NAME OTHER MILLIS   swaps the names NAME and OTHER,
 *                                     again and again, in one atomic
 *                                     step each (its link for the
 *                                     writer's)
 *   attacker plant NAME MILLIS        plants a 0666 file of its own,
 *                                     kept under a second name NAME.keepN,
 *                                     at NAME whenever the name is free;
 *                                     bytes: what the kept names hold
 * Output: "plants N bytes M".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum {
    NANOS_PER_MILLI = 1000000,
    READ_CHUNK = 4096,
    READS_PER_PLANT = 50,
    NAME_BUFFER = 512,
    NO_REPLACE = 1, /* RENAME_NOREPLACE */
    EXCHANGE = 2    /* RENAME_EXCHANGE */
};

static long long now_nanos(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* Renames from onto to only while to is free, as one atomic step. */
static int move_if_free(const char *from, const char *to)
{
    return (int)syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, NO_REPLACE);
}

/* Swaps the two names as one atomic step. */
static int swap_names(const char *a, const char *b)
{
    return (int)syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, EXCHANGE);
}

/* Reads what the FIFO holds for a short while, then takes it away. */
static long drain_fifo(const char *name)
{
    char chunk[READ_CHUNK];
    long got = 0;
    int i;
    const int fd = open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return 0;
    }
    for (i = 0; i < READS_PER_PLANT; ++i) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            got += (long)n;
        }
    }
    close(fd);
    unlink(name);
    return got;
}

/* A 0666 file of ours at spare, also named keep. */
static int make_kept_file(const char *spare, const char *keep)
{
    const int fd = open(spare, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        fchmod(fd, 0666);
        close(fd);
    }
    return link(spare, keep) == 0 || errno == EEXIST;
}

/* Bytes the kept names 1 .. plants hold. */
static long kept_bytes(const char *name, long plants)
{
    char keep[NAME_BUFFER];
    long bytes = 0;
    long k;
    for (k = 1; k <= plants; ++k) {
        struct stat info;
        snprintf(keep, sizeof keep, "%s.keep%ld", name, k);
        if (stat(keep, &info) == 0) {
            bytes += (long)info.st_size;
        }
    }
    return bytes;
}

static long plant_kept_files(const char *name, long long until)
{
    char spare[NAME_BUFFER];
    char keep[NAME_BUFFER];
    long plants = 0;
    snprintf(spare, sizeof spare, "%s.spare", name);
    snprintf(keep, sizeof keep, "%s.keep%ld", name, plants + 1);
    while (now_nanos() < until) {
        if (access(keep, F_OK) != 0 && !make_kept_file(spare, keep)) {
            continue;
        }
        if (move_if_free(spare, name) == 0) {
            ++plants;
            snprintf(keep, sizeof keep, "%s.keep%ld", name, plants + 1);
        }
    }
    return plants;
}

int main(int argc, char **argv)
{
    long plants = 0;
    long bytes = 0;
    long long until;
    const char mode = argc > 1 ? argv[1][0] : '\0';
    const int known = (argc == 5 && (mode == 'l' || mode == 'm' || mode == 's')) ||
                      (argc == 4 && (mode == 'f' || mode == 'p'));
    if (!known) {
        fprintf(stderr, "usage: attacker link NAME TARGET MILLIS | fifo NAME MILLIS | "
                        "move FROM NAME MILLIS | swap NAME OTHER MILLIS | plant NAME MILLIS\n");
        return 2;
    }
    until = now_nanos() + atoll(argv[argc - 1]) * NANOS_PER_MILLI;
    if (mode == 'p') {
        plants = plant_kept_files(argv[2], until);
        bytes = kept_bytes(argv[2], plants);
    }
    while (mode != 'p' && now_nanos() < until) {
        if (mode == 'l') {
            plants += symlink(argv[3], argv[2]) == 0;
        } else if (mode == 'm') {
            plants += move_if_free(argv[2], argv[3]) == 0;
        } else if (mode == 's') {
            plants += swap_names(argv[2], argv[3]) == 0;
        } else if (mkfifo(argv[2], 0666) == 0) {
            ++plants;
            bytes += drain_fifo(argv[2]);
        }
    }
    printf("plants %ld bytes %ld\n", plants, bytes);
    return 0;
}

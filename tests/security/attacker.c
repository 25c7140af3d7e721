/* SPDX-License-Identifier: MIT */
/*
 * The other user of a shared log folder, for the attack tests; run as
 * uid 65534.  Each mode races the writer for a bounded time and prints
 * what it got on standard output:
 *   attacker link NAME TARGET MILLIS  plants a symbolic link at NAME
 *                                     whenever the name is free
 *   attacker fifo NAME MILLIS         plants a FIFO at NAME whenever the
 *                                     name is free and reads what comes
 * Output: "plants N bytes M".
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { NANOS_PER_MILLI = 1000000, READ_CHUNK = 4096, READS_PER_PLANT = 50 };

static long long now_nanos(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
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

int main(int argc, char **argv)
{
    long plants = 0;
    long bytes = 0;
    long long until;
    const int is_link = argc == 5 && argv[1][0] == 'l';
    if (!is_link && !(argc == 4 && argv[1][0] == 'f')) {
        fprintf(stderr, "usage: attacker link NAME TARGET MILLIS | fifo NAME MILLIS\n");
        return 2;
    }
    until = now_nanos() + atoll(argv[argc - 1]) * NANOS_PER_MILLI;
    while (now_nanos() < until) {
        if (is_link) {
            plants += symlink(argv[3], argv[2]) == 0;
        } else if (mkfifo(argv[2], 0666) == 0) {
            ++plants;
            bytes += drain_fifo(argv[2]);
        }
    }
    printf("plants %ld bytes %ld\n", plants, bytes);
    return 0;
}

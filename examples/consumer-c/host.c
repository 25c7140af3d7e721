/* SPDX-License-Identifier: MIT */
/* A C host built against an installed wraplog through pkg-config.
 * Usage: host PATH   -- writes until PATH wraps once, then closes. */
#include <stdio.h>
#include <sys/stat.h>

#include <wraplog.h>

enum { MAX_FILES = 2, MAX_SIZE = 64, RECORDS = 8 };

int main(int argc, char **argv)
{
    char first[WRAPLOG_PATH_MAX + 3];
    struct stat info;
    file_log_handle *log;
    int i;

    if (argc != 2) {
        fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 2;
    }
    log = file_log_init(argv[1], MAX_FILES, MAX_SIZE);
    if (log == NULL) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    for (i = 0; i < RECORDS; ++i) {
        if (rlog_file_write(log, "c host record %d\n", i) == 0) {
            fprintf(stderr, "record %d not written\n", i);
        }
    }
    if (file_log_close(log) != WRAPLOG_CLOSE_OK) {
        fprintf(stderr, "close failed\n");
        return 1;
    }
    snprintf(first, sizeof first, "%s.1", argv[1]);
    if (stat(first, &info) != 0) {
        fprintf(stderr, "%s did not wrap into %s\n", argv[1], first);
        return 1;
    }
    printf("c host: wrote %d records, %s wrapped\n", RECORDS, argv[1]);
    return 0;
}

/* SPDX-License-Identifier: MIT */
/* A host that logs `count` records of 40 bytes to PATH (2 numbered files,
 * limit 200 bytes, so it wraps often) and exits 0 when every write
 * returned its length and the close returned 0.
 * Usage: daemon_host PATH COUNT */
#include <stdio.h>
#include <stdlib.h>

#include "wraplog.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        return 2;
    }
    file_log_handle *log = file_log_init(argv[1], 2, 200);
    if (log == NULL) {
        return 3;
    }
    const int count = atoi(argv[2]);
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        if (rlog_file_write(log, "record %04d ...........................\n", i) != 40) {
            failed = 1;
        }
    }
    if (file_log_close(log) != 0) {
        return 4;
    }
    return failed ? 5 : 0;
}

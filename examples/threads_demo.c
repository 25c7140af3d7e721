/* SPDX-License-Identifier: MIT */
/* Four threads share one small log; the files wrap while they write.
 * Usage: threads_demo [PATH]   (default: demo.log) */
#include <pthread.h>
#include <stdio.h>

#include "wraplog.h"

/* Starts four threads that write through one shared handle, each counting failures in its own
   worker, then joins them, sums the counts and closes the log; a failed record or close gives exit
   status 1. */
enum { THREADS = 4, RECORDS = 500, MAX_FILES = 3, MAX_SIZE = 16 * 1024 };

struct worker {
    file_log_handle *log;
    int id;
    int failed;
};

static void *write_records(void *arg)
{
    struct worker *w = arg;
    for (int i = 0; i < RECORDS; ++i) {
        if (rlog_file_write(w->log, "thread %d record %d\n", w->id, i) == 0) {
            ++w->failed;
        }
    }
    return NULL;
}

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "demo.log";
    file_log_handle *log = file_log_init(path, MAX_FILES, MAX_SIZE);
    if (log == NULL) {
        fprintf(stderr, "threads_demo: cannot open %s\n", path);
        return 1;
    }
    pthread_t threads[THREADS];
    struct worker workers[THREADS];
    for (int t = 0; t < THREADS; ++t) {
        workers[t] = (struct worker){log, t, 0};
        pthread_create(&threads[t], NULL, write_records, &workers[t]);
    }
    int failed = 0;
    for (int t = 0; t < THREADS; ++t) {
        /* After the join this thread's count is final and can be read without a lock. The joins
           also come before file_log_close, which must not run while a write is in progress. */
        pthread_join(threads[t], NULL);
        failed += workers[t].failed;
    }
    const int closed = file_log_close(log);
    printf("%d records written to %s (%d failed), close returned %d\n",
           THREADS * RECORDS - failed, path, failed, closed);
    return failed == 0 && closed == WRAPLOG_CLOSE_OK ? 0 : 1;
}

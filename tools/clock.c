/* SPDX-License-Identifier: MIT */
/*
 * The clocks: the time of day that stamps lines and dates a loss, as
 * RFC 3339 text, and the monotonic clock that paces the looks, the
 * retries and the syncs, which a change of the time of day never upsets.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "wraplog_tool.h"

enum {
    kNanosPerMicro = 1000,
    kMicrosPerSecond = 1000000,
    kMillisPerSecond = 1000,
    kNanosPerMilli = 1000000
};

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

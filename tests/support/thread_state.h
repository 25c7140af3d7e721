// SPDX-License-Identifier: MIT
// The scheduler's state of one of this process's threads, so that a test
// can wait until a writer sleeps in the library before it goes on.
#ifndef WRAPLOG_THREAD_STATE_H
#define WRAPLOG_THREAD_STATE_H

#include <sys/types.h>

#include <cstdio>
#include <cstring>

namespace wraplog_test {

// The state letter of /proc/self/task/TID/stat ('S' while it sleeps), or
// '?' when it cannot be read.
inline char thread_state(pid_t tid)
{
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/task/%d/stat", static_cast<int>(tid));
    std::FILE *stat = std::fopen(name, "r");
    if (stat == nullptr) {
        return '?';
    }
    char text[512] = {};
    const std::size_t length = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    text[length] = '\0';
    const char *end = std::strrchr(text, ')');
    return end != nullptr && end[1] == ' ' ? end[2] : '?';
}

}  // namespace wraplog_test

#endif  // WRAPLOG_THREAD_STATE_H

// SPDX-License-Identifier: MIT
// What the fault tests share: a log in a fresh directory, pending
// failures cleared around each test, and a count of open descriptors to
// show that a failure leaves none behind.
#ifndef WRAPLOG_FAULT_FIXTURE_H
#define WRAPLOG_FAULT_FIXTURE_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "libc_faults.h"
#include "log_fixture.h"
#include "test_support.h"
#include "wraplog.h"

namespace fault_test {

using wraplog_test::FileSizeLimit;

// Entries in /proc/self/fd, the directory stream's own included.
inline int open_descriptors()
{
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return -1;
    }
    int count = 0;
    while (readdir(fds) != nullptr) {
        ++count;
    }
    closedir(fds);
    return count;
}

// The log fixture, with pending failures cleared around each test.
class FaultTest : public wraplog_test::LogTest {
protected:
    libc_faults::Scope faults_;
};

}  // namespace fault_test

#endif  // WRAPLOG_FAULT_FIXTURE_H

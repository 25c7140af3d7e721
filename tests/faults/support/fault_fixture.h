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
#include "test_support.h"
#include "trace_files.h"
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

class FaultTest : public ::testing::Test {
protected:
    void open(int max_files, int max_size)
    {
        log_ = file_log_init(path_.c_str(), max_files, max_size);
        ASSERT_NE(log_, nullptr);
    }
    int close()
    {
        const int result = file_log_close(log_);
        log_ = nullptr;
        return result;
    }
    void TearDown() override
    {
        if (log_ != nullptr) {
            file_log_close(log_);
        }
    }
    int write(const std::string &text) { return rlog_file_write(log_, "%s", text.c_str()); }
    std::string file(int k) const { return trace_files::contents(trace_files::numbered(path_, k)); }
    std::string current() const { return trace_files::contents(path_); }

    libc_faults::Scope faults_;
    wraplog_test::TempDir dir_;
    std::string path_ = dir_.file("app.log");
    file_log_handle *log_ = nullptr;
};

}  // namespace fault_test

#endif  // WRAPLOG_FAULT_FIXTURE_H

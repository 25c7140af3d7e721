// SPDX-License-Identifier: MIT
// A test fixture with one log at dir/app.log in a fresh directory, read
// back through the trace-file helpers; a log the test leaves open is
// closed at the end.
#ifndef WRAPLOG_LOG_FIXTURE_H
#define WRAPLOG_LOG_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "trace_files.h"
#include "wraplog.h"

namespace wraplog_test {

class LogTest : public ::testing::Test {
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
            close();
        }
    }
    int write(const std::string &text) { return rlog_file_write(log_, "%s", text.c_str()); }
    std::string file(int k) const
    {
        return trace_files::contents(trace_files::numbered(path_, k));
    }
    std::string current() const { return trace_files::contents(path_); }

    TempDir dir_;
    std::string path_ = dir_.file("app.log");
    file_log_handle *log_ = nullptr;
};

}  // namespace wraplog_test

#endif  // WRAPLOG_LOG_FIXTURE_H

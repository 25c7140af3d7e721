// SPDX-License-Identifier: MIT
// rlog_file_vwrite and the C++ face give what rlog_file_write gives: the
// same results and the same bytes on disk, cut records and errors
// included; the C++ log closes itself.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdarg>
#include <string>
#include <utility>

#include "test_support.h"
#include "wraplog.hpp"

using wraplog_test::TempDir;
using wraplog_test::read_file;

namespace {

// A host's own printf-like function, as the header's comment shows it.
int log_info(file_log_handle *log, const char *format, ...) WRAPLOG_PRINTF(2, 3);
int log_info(file_log_handle *log, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int n = rlog_file_vwrite(log, format, ap);
    va_end(ap);
    return n;
}

// The same without a format attribute, as a host passing on a format
// from a table would: the compiler then cannot see a NULL format.
int log_unchecked(file_log_handle *log, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int n = rlog_file_vwrite(log, format, ap);
    va_end(ap);
    return n;
}

const std::string kLong(3000, 'x');

// Each call is made once through rlog_file_write, once through log_info
// and once through the C++ face, on three logs with the same limits.
struct Call {
    const char *name;
    int (*write)(file_log_handle *log);
    int (*v_write)(file_log_handle *log);
    int (*cxx_write)(wraplog::log &log);
};

#define WRAPLOG_TEST_CALL(name, ...)                                                   \
    Call                                                                                \
    {                                                                                   \
        name, [](file_log_handle *log) { return rlog_file_write(log, __VA_ARGS__); },  \
            [](file_log_handle *log) { return log_info(log, __VA_ARGS__); },           \
            [](wraplog::log &log) { return log.write(__VA_ARGS__); }                    \
    }

const Call kCalls[] = {
    WRAPLOG_TEST_CALL("plain", "plain\n"),
    WRAPLOG_TEST_CALL("numbers", "%d %u %lld %.3f|%5s|\n", -7, 7U, 1LL << 40, 2.5, "ab"),
    WRAPLOG_TEST_CALL("empty", "%s", ""),
    WRAPLOG_TEST_CALL("cut_at_the_record_limit", "%s\n", kLong.c_str()),
    WRAPLOG_TEST_CALL("embedded_nul", "a%cb\n", '\0'),
    WRAPLOG_TEST_CALL("wraps", "%0200d\n", 1),
};

TEST(VWrite, SameResultsAndBytesAsTheVariadicWrite)
{
    TempDir dir;
    const std::string paths[] = {dir.file("plain.log"), dir.file("v.log"), dir.file("cxx.log")};
    file_log_handle *plain = file_log_init(paths[0].c_str(), 2, 300);
    file_log_handle *v = file_log_init(paths[1].c_str(), 2, 300);
    wraplog::log cxx(paths[2].c_str(), 2, 300);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(cxx);
    for (int round = 0; round < 2; ++round) {
        for (const Call &call : kCalls) {
            const int n = call.write(plain);
            EXPECT_EQ(call.v_write(v), n) << call.name;
            EXPECT_EQ(call.cxx_write(cxx), n) << call.name;
        }
    }
    EXPECT_EQ(file_log_close(plain), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(file_log_close(v), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(cxx.close(), WRAPLOG_CLOSE_OK);
    // The timing notices differ in their figures; the records do not.
    const auto records = [](const std::string &text) {
        return text.substr(text.find('\n', text.find("micro secs")) + 1);
    };
    for (const char *suffix : {"", ".1", ".2"}) {
        const std::string expected = records(read_file(paths[0] + suffix));
        EXPECT_EQ(records(read_file(paths[1] + suffix)), expected) << suffix;
        EXPECT_EQ(records(read_file(paths[2] + suffix)), expected) << suffix;
    }
}

TEST(VWrite, NullLogOrFormatWritesNothing)
{
    TempDir dir;
    const std::string path = dir.file("app.log");
    file_log_handle *log = file_log_init(path.c_str(), 2, 300);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log_info(nullptr, "%d\n", 1), 0);
    EXPECT_EQ(log_unchecked(log, nullptr), 0);
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(read_file(path), "");
    wraplog::log closed(nullptr, 2, 300);
    EXPECT_FALSE(closed);
    EXPECT_EQ(closed.write("%d\n", 1), 0);
    EXPECT_EQ(closed.close(), WRAPLOG_CLOSE_NULL);
}

// The process's open descriptors.
int open_descriptors()
{
    int count = 0;
    DIR *fds = opendir("/proc/self/fd");
    while (fds != nullptr && readdir(fds) != nullptr) {
        ++count;
    }
    if (fds != nullptr) {
        closedir(fds);
    }
    return count;
}

TEST(CxxLog, ClosesItselfOnceWhereverItWasMoved)
{
    TempDir dir;
    const int before = open_descriptors();
    {
        wraplog::log first(dir.file("a.log").c_str(), 2, 300);
        wraplog::log second(std::move(first));
        EXPECT_FALSE(first);
        ASSERT_TRUE(second);
        wraplog::log third(dir.file("b.log").c_str(), 2, 300);
        third = std::move(second);  // b.log closed, a.log now held by third
        EXPECT_EQ(third.write("moved\n"), 6);
        EXPECT_GT(open_descriptors(), before);
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_file(dir.file("a.log")), "moved\n");
}

}  // namespace

// SPDX-License-Identifier: MIT
// Opening and closing: path limits, existing data, close codes.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_support.h"
#include "wraplog.h"

using wraplog_test::TempDir;
using wraplog_test::exists;
using wraplog_test::read_file;
using wraplog_test::write_file;

namespace {

// A path inside dir that is exactly length bytes long; empty when dir's
// own path leaves no room (a long TMPDIR).
std::string path_of_length(const TempDir &dir, std::size_t length)
{
    // The slash counts towards the length, so it belongs to the prefix that the padding is
    // measured from.
    const std::string prefix = dir.path() + "/";
    // Equality is refused too: with no byte left for a name, the result would be the folder itself
    // with a slash after it.
    if (prefix.size() >= length) {
        return {};
    }
    return prefix + std::string(length - prefix.size(), 'p');
}

// One path length and whether file_log_init must take it; name becomes the suffix of the generated
// test's name.
struct PathCase {
    const char *name;
    std::size_t length;  // 0: the shortest path in the folder
    bool opens;
};

class PathLength : public ::testing::TestWithParam<PathCase> {};

// The handle, the file on disk and the close code must all agree with c.opens, so a refusal that
// still left a file behind fails as well.
TEST_P(PathLength, OpensOnlyUpToTheLimitAndCreatesNothingBeyond)
{
    TempDir dir;
    const PathCase &c = GetParam();
    // The 2 is the slash and one byte: a folder path of 15 bytes gives 17, ending in "/p".
    const std::string path =
        path_of_length(dir, c.length != 0 ? c.length : dir.path().size() + 2);  // one byte of name
    if (path.empty()) {
        GTEST_SKIP() << "TMPDIR (" << dir.path().size() << " bytes with the test's folder) "
                     << "leaves no room for a path of " << c.length << " bytes";
    }
    // Cleared first so that a value left by the set-up cannot pass for the refusal's own.
    errno = 0;
    file_log_handle *log = file_log_init(path.c_str(), 3, 1000);
    EXPECT_EQ(log != nullptr, c.opens);
    if (!c.opens) {
        EXPECT_EQ(errno, ENAMETOOLONG) << std::strerror(errno);
    }
    EXPECT_EQ(exists(path), c.opens);
    // A refused open hands nullptr to the close, which reports it by a code of its own, so one
    // line serves both outcomes.
    EXPECT_EQ(file_log_close(log), c.opens ? WRAPLOG_CLOSE_OK : WRAPLOG_CLOSE_NULL);
}

// 255 and 256 sit on either side of the limit. At 256 the last name is still short enough for the
// file system, so the refusal comes from the limit on the whole path.
INSTANTIATE_TEST_SUITE_P(Limits, PathLength,
                         ::testing::Values(PathCase{"short", 0, true},
                                           PathCase{"longest", 255, true},
                                           PathCase{"one_over", 256, false},
                                           PathCase{"far_over", 4000, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// One refusal: the shell command that prepares the folder, the path to open there and the errno
// expected.
struct RefusalCase {
    const char *name;
    const char *plant;  // run in the folder before the open
    const char *path;   // in the folder; nullptr for a NULL path, "" for ""
    int error;          // what file_log_init leaves in errno
};

class InitSaysWhy : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal of file_log_init leaves in errno a value that names it.
TEST_P(InitSaysWhy, InErrno)
{
    TempDir dir;
    const RefusalCase &c = GetParam();
    if (c.plant[0] != '\0') {
        // The && keeps the planted command from running elsewhere if cd fails, and the assertion
        // ends the test if the set-up did not succeed.
        ASSERT_EQ(std::system(("cd '" + dir.path() + "' && " + c.plant).c_str()), 0);
    }
    std::string path;
    // For an empty c.path the string stays empty, so file_log_init gets "" itself and not a path
    // inside the folder.
    if (c.path != nullptr && c.path[0] != '\0') {
        path = dir.file(c.path);
    }
    errno = 0;
    file_log_handle *log = file_log_init(c.path == nullptr ? nullptr : path.c_str(), 3, 1000);
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
    // Normally this closes nullptr, which is allowed; if an open wrongly succeeded, it still gives
    // the handle back.
    file_log_close(log);
}

// RefusalCase stores only a pointer to these characters, so the string lives at namespace scope
// and outlasts the tests.
const std::string kNoRoomForNumbers(NAME_MAX - 1, 'n');

// A symbolic link is refused with ELOOP whether or not its target exists, while a second hard link
// to the file gives EMLINK.
INSTANTIATE_TEST_SUITE_P(
    Init, InitSaysWhy,
    ::testing::Values(RefusalCase{"null_path", "", nullptr, EINVAL},
                      RefusalCase{"empty_path", "", "", ENOENT},
                      RefusalCase{"folder_with_slash", "mkdir sub", "sub/", EISDIR},
                      RefusalCase{"folder", "mkdir sub", "sub", EISDIR},
                      RefusalCase{"missing_folder", "", "missing/app.log", ENOENT},
                      RefusalCase{"no_room_for_numbers", "", kNoRoomForNumbers.c_str(),
                                  ENAMETOOLONG},
                      RefusalCase{"link_to_a_file", ": > real && ln -s real app.log", "app.log",
                                  ELOOP},
                      RefusalCase{"link_to_nothing", "ln -s nowhere app.log", "app.log", ELOOP},
                      RefusalCase{"file_with_a_second_name", ": > app.log && ln app.log keep",
                                  "app.log", EMLINK}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Init, RejectsPathsThatCannotBeOpened)
{
    TempDir dir;
    EXPECT_EQ(file_log_init(nullptr, 3, 1000), nullptr);
    EXPECT_EQ(file_log_init("", 3, 1000), nullptr);
    EXPECT_EQ(file_log_init(dir.path().c_str(), 3, 1000), nullptr);  // a directory
    EXPECT_EQ(file_log_init(dir.file("missing/app.log").c_str(), 3, 1000), nullptr);
}

// All 25 pairs use the same path, each handle being closed before the next open, so extreme limits
// are also tried on a file that already exists.
TEST(Init, AcceptsAnyLimits)
{
    TempDir dir;
    const int limits[] = {INT_MIN, -1, 0, 1, INT_MAX};
    for (int files : limits) {
        for (int size : limits) {
            file_log_handle *log = file_log_init(dir.file("app.log").c_str(), files, size);
            ASSERT_NE(log, nullptr) << files << " " << size;
            EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
        }
    }
}

// The limit tells the two ways of counting apart: from the 500 bytes already there, two records of
// 5 reach 510, while a count from 0 would stand at 10 and not wrap.
TEST(Init, KeepsWhatTheFileHeldAndCountsOnFromItsSize)
{
    TempDir dir;
    const std::string path = dir.file("app.log");
    write_file(path, std::string(500, 'o'));
    file_log_handle *log = file_log_init(path.c_str(), 3, 510);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(rlog_file_write(log, "%s", "new1\n"), 5);
    EXPECT_FALSE(exists(path + ".1")) << "505 bytes are below the limit";
    EXPECT_EQ(read_file(path), std::string(500, 'o') + "new1\n");
    // The size check follows the write, so the record that reaches the limit stays with the older
    // ones and moves to ".1" with them.
    EXPECT_EQ(rlog_file_write(log, "%s", "new2\n"), 5);  // 510 counted: wraps
    EXPECT_EQ(read_file(path + ".1"), std::string(500, 'o') + "new1\nnew2\n");
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
}

TEST(Close, ReportsNullAndSuccess)
{
    TempDir dir;
    EXPECT_EQ(file_log_close(nullptr), WRAPLOG_CLOSE_NULL);
    file_log_handle *log = file_log_init(dir.file("app.log").c_str(), 1, 100);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
}

// Nothing waits in the stream between calls, the wrap's notice included,
// so the close has nothing left to write.
TEST(Close, FindsNothingBuffered)
{
    TempDir dir;
    const std::string path = dir.file("app.log");
    file_log_handle *log = file_log_init(path.c_str(), 1, 10);
    ASSERT_NE(log, nullptr);
    // Ten bytes meet the limit of 10 exactly, which is enough to wrap.
    ASSERT_EQ(rlog_file_write(log, "0123456789"), 10);  // wraps
    const std::string fresh = read_file(path);
    // rfind with position 0 matches only at the start, so this checks the notice's opening words
    // and leaves the rest of it free to vary.
    EXPECT_EQ(fresh.rfind("Time taken in wrapping trace files ", 0), 0U);
    EXPECT_EQ(file_log_close(log), WRAPLOG_CLOSE_OK);
    // The same content before and after shows that the close added nothing and cut nothing.
    EXPECT_EQ(read_file(path), fresh);
}

}  // namespace

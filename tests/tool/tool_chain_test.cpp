// SPDX-License-Identifier: MIT
// "Rotate now" (SIGALRM) over numbered names that an earlier run, or
// someone else, left behind.  The renames follow the library's wrap: a
// device or FIFO is never moved, replaced or written, and the shift passes
// over it (the files above it still move up; the one just below it is
// replaced like the oldest); one at PATH.1 keeps anything from moving.  A
// dangling link is a name, moved or replaced, never followed.  A rename
// that fails is reported and stops the shift, and PATH goes on: nothing
// is lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <string>

#include "tool_runner.h"

using namespace tool_test;

namespace {

// The null device's numbers, for a node of the test's own.
constexpr unsigned kNullMajor = 1;
constexpr unsigned kNullMinor = 3;
constexpr std::size_t kLinkTargetMax = 4096;
const char kNotice[] = "Time taken in wrapping trace files ";
const char kRefused[] = "cannot start a fresh log";
const char kBefore[] = "before\n";
const char kAfter[] = "after\n";

// One layout of the numbered names and what "rotate now" makes of it.
// `before` says what stands at PATH.1, PATH.2, ... one letter a name:
//   f  a file holding "file K\n"      p  a FIFO
//   c  a character device (the null device's numbers)
//   l  a link to a name that does not exist
//   d  a folder with a file in it     -  nothing
// `after` says what stands at PATH.1 .. PATH.max_files afterwards:
//   0  PATH's text    K  what stood at PATH.K before    -  nothing
struct ChainCase {
    const char *name;
    int max_files;
    const char *before;
    const char *after;
    bool refused;  // reported on stderr, nothing moves, PATH goes on
};

void PrintTo(const ChainCase &c, std::ostream *out) { *out << c.name; }

const ChainCase kCases[] = {
    // The files above a node move up; the one below it is the oldest.
    {"fifo_passed_over", 4, "fpf", "02-3", false},
    {"device_passed_over", 4, "fcf", "02-3", false},
    {"device_at_the_oldest_name", 3, "ffc", "013", false},
    {"fifo_with_nothing_above", 3, "fp", "02-", false},
    // PATH cannot become PATH.1: nothing moves.
    {"fifo_first", 3, "pf", "12-", true},
    {"device_first", 3, "cf", "12-", true},
    // A dangling link moves up as a link, or is replaced as the oldest.
    {"dangling_link_first", 3, "l", "01-", false},
    {"dangling_link_below_a_file", 4, "lf", "012-", false},
    {"dangling_link_at_the_oldest_name", 2, "fl", "01", false},
    // A folder ends the run, and the rename onto it fails.
    {"full_folder_above", 4, "ffd", "123-", true},
    {"full_folder_first", 3, "d", "1--", true},
};

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    dev_t node = 0;
};

bool operator==(const Identity &a, const Identity &b)
{
    return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.node == b.node;
}

// The name itself, not what a link there leads to; all zero when missing.
Identity identity(const std::string &name)
{
    struct stat info {};
    if (lstat(name.c_str(), &info) != 0) {
        return {};
    }
    return {info.st_dev, info.st_ino, info.st_mode, info.st_rdev};
}

bool missing(const std::string &name)
{
    struct stat info {};
    return lstat(name.c_str(), &info) != 0 && errno == ENOENT;
}

std::string link_target(const std::string &name)
{
    char target[kLinkTargetMax];
    const ssize_t length = readlink(name.c_str(), target, sizeof target);
    return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

std::string file_text(int k)
{
    return "file " + std::to_string(k) + "\n";
}

class AlarmShift : public ToolTest, public ::testing::WithParamInterface<ChainCase> {
protected:
    void TearDown() override
    {
        for (const auto &reader : readers_) {
            close(reader.second);
        }
    }

    // Puts what `letter` says at PATH.k; empty, or why it cannot be made.
    std::string place(int k, char letter)
    {
        const std::string name = numbered(path_, k);
        switch (letter) {
        case 'f':
            wraplog_test::write_file(name, file_text(k));
            break;
        case 'p':
            if (mkfifo(name.c_str(), 0600) != 0) {
                return std::string("mkfifo: ") + std::strerror(errno);
            }
            // A reader of its own: whatever the command wrote would be
            // read here, and an open for writing could not hang.
            readers_[k] = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (readers_[k] < 0) {
                return std::string("open of the FIFO: ") + std::strerror(errno);
            }
            break;
        case 'c':
            if (mknod(name.c_str(), S_IFCHR | 0666, makedev(kNullMajor, kNullMinor)) != 0) {
                return std::string("mknod: ") + std::strerror(errno);
            }
            break;
        case 'l':
            if (symlink(target(k).c_str(), name.c_str()) != 0) {
                return std::string("symlink: ") + std::strerror(errno);
            }
            break;
        case 'd':
            if (mkdir(name.c_str(), 0700) != 0) {
                return std::string("mkdir: ") + std::strerror(errno);
            }
            wraplog_test::write_file(name + "/kept", file_text(k));
            break;
        default:
            break;
        }
        placed_[k] = identity(name);
        return std::string();
    }

    std::string target(int k) const { return dir_.file("gone." + std::to_string(k)); }

    // What stands at PATH.j is what `origin` says (see ChainCase).
    void expect_at(int j, char origin) const
    {
        const std::string name = numbered(path_, j);
        SCOPED_TRACE(name + " should hold '" + origin + "'");
        if (origin == '-') {
            EXPECT_TRUE(missing(name));
            return;
        }
        if (origin == '0') {
            EXPECT_TRUE(S_ISREG(identity(name).mode));
            EXPECT_EQ(read_file(name), kBefore);
            return;
        }
        const int k = origin - '0';
        const char letter = GetParam().before[k - 1];
        EXPECT_TRUE(identity(name) == placed_.at(k)) << "not the same " << letter << " as before";
        switch (letter) {
        case 'f': EXPECT_EQ(read_file(name), file_text(k)); break;
        case 'l': EXPECT_EQ(link_target(name), target(k)); break;
        case 'd': EXPECT_EQ(read_file(name + "/kept"), file_text(k)); break;
        default: break;  // a node: its identity says it all
        }
    }

    std::map<int, Identity> placed_;
    std::map<int, int> readers_;  // FIFO at PATH.k: its reader
};

TEST_P(AlarmShift, NumberedNamesLeftByOthers)
{
    const ChainCase &c = GetParam();
    ASSERT_EQ(std::strlen(c.after), static_cast<std::size_t>(c.max_files));
    const int placed = static_cast<int>(std::strlen(c.before));
    for (int k = 1; k <= placed; ++k) {
        const std::string why = place(k, c.before[k - 1]);
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    Child child = start({path_, std::to_string(c.max_files), "1M"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, kBefore));
    ASSERT_TRUE(wait_for_content(path_, kBefore));
    kill(child.pid, SIGALRM);
    if (c.refused) {
        ASSERT_TRUE(wait_for_text(err_file_, kRefused)) << read_file(err_file_);
    } else {
        ASSERT_TRUE(wait_for_text(path_, kNotice)) << read_file(err_file_);
    }
    ASSERT_TRUE(write_all(child.input, kAfter));
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), 0) << read_file(err_file_);

    const std::string err = read_file(err_file_);
    if (c.refused) {
        EXPECT_NE(err.find(path_ + ": " + kRefused), std::string::npos) << err;
        EXPECT_EQ(read_file(path_), std::string(kBefore) + kAfter);
    } else {
        EXPECT_EQ(err, "");
        const std::string fresh = read_file(path_);
        EXPECT_EQ(fresh.rfind(kNotice, 0), 0u) << fresh;
        EXPECT_EQ(without_notice(fresh), kAfter);
    }
    for (int j = 1; j <= c.max_files; ++j) {
        expect_at(j, c.after[j - 1]);
    }
    EXPECT_TRUE(missing(numbered(path_, c.max_files + 1)));
    for (int k = 1; k <= placed; ++k) {
        EXPECT_TRUE(missing(target(k))) << "a link was followed to " << target(k);
    }
    for (const auto &reader : readers_) {
        char byte = 0;
        EXPECT_LE(read(reader.second, &byte, 1), 0) << "PATH." << reader.first << " was written";
    }
}

INSTANTIATE_TEST_SUITE_P(Chain, AlarmShift, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

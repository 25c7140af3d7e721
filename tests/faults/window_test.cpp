// SPDX-License-Identifier: MIT
// Something put at P in the moment between the wrap's rename of P and
// its open of the fresh P, as another user of the folder could: the wrap
// writes only a P of its own making, so whatever was put there, even a
// regular file of the writer's own, is left as it was, and the handle is
// left without a stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "fault_fixture.h"
#include "test_support.h"

using fault_test::FaultTest;
using fault_test::open_descriptors;
using libc_faults::Call;
using wraplog_test::exists;
using wraplog_test::read_file;
using wraplog_test::write_file;

namespace {

constexpr char kVictimText[] = "not the log's\n";
constexpr mode_t kVictimMode = 0600;

// What the planter needs: the name to plant at and a file elsewhere.
struct Scene {
    std::string p;
    std::string victim;
    std::string elsewhere;  // a name in another folder, not yet there
};

struct PlantCase {
    const char *name;
    // Puts the thing at P; returns "" or why this machine cannot.
    std::function<std::string(const Scene &)> plant;
    bool needs_root;
};

std::string plant_link_to_victim(const Scene &s)
{
    return symlink(s.victim.c_str(), s.p.c_str()) == 0 ? "" : "symlink";
}

std::string plant_dangling_link(const Scene &s)
{
    return symlink(s.elsewhere.c_str(), s.p.c_str()) == 0 ? "" : "symlink";
}

std::string plant_hard_link(const Scene &s)
{
    return link(s.victim.c_str(), s.p.c_str()) == 0 ? "" : "link";
}

std::string plant_fifo(const Scene &s)
{
    return mkfifo(s.p.c_str(), 0666) == 0 ? "" : "mkfifo";
}

std::string plant_device(const Scene &s)
{
    return mknod(s.p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? "" : "mknod refused";
}

std::string plant_directory(const Scene &s)
{
    return mkdir(s.p.c_str(), 0777) == 0 ? "" : "mkdir";
}

std::string plant_other_users_file(const Scene &s)
{
    write_file(s.p, "someone else's\n");
    return wraplog_test::give_to_other_user(s.p) ? "" : "chown refused";
}

std::string plant_own_file(const Scene &s)
{
    write_file(s.p, "left by the writer\n");
    return "";
}

// The node at a name, links not followed, and a regular file's bytes.
struct Look {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    std::string text;
    bool operator==(const Look &o) const
    {
        return present == o.present && device == o.device && inode == o.inode &&
               mode == o.mode && text == o.text;
    }
};

Look look(const std::string &name)
{
    struct stat info {};
    Look seen;
    if (lstat(name.c_str(), &info) != 0) {
        return seen;
    }
    seen = {true, info.st_dev, info.st_ino, info.st_mode, ""};
    if (S_ISREG(info.st_mode)) {
        seen.text = read_file(name);
    }
    return seen;
}

// The log, a private victim in another folder, and the names a planter
// uses.
class WindowScene : public FaultTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(other_.c_str(), 0700), 0);
        write_file(scene_.victim, kVictimText);
        ASSERT_EQ(chmod(scene_.victim.c_str(), kVictimMode), 0);
    }
    std::string other_ = dir_.file("other");
    Scene scene_{path_, other_ + "/victim", other_ + "/made"};
};

class Planted : public WindowScene, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(Planted, IsLeftAloneAndNothingIsWritten)
{
    const PlantCase &c = GetParam();
    if (c.needs_root && geteuid() != 0) {
        GTEST_SKIP() << "planting this needs root";
    }
    open(2, 1);
    std::string refused;
    Look planted;
    int reader = -1;
    libc_faults::after_nth(Call::rename, 1, [&] {
        refused = c.plant(scene_);
        if (S_ISFIFO(look(path_).mode) && std::string(c.name) == "fifo_with_reader") {
            reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        }
        planted = look(path_);
    });
    const int before = open_descriptors();
    EXPECT_EQ(write("1"), 1) << "the record is safe in P.1";
    if (!refused.empty()) {
        ASSERT_TRUE(c.needs_root) << refused;
        GTEST_SKIP() << "cannot plant here: " << refused;
    }
    EXPECT_EQ(read_file(trace_files::numbered(path_, 1)), "1");
    const int reading = reader >= 0 ? 1 : 0;
    EXPECT_EQ(open_descriptors(), before - 1 + reading) << "the planted file was left open";
    EXPECT_EQ(write("2"), 0);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_NO_STREAM);
    EXPECT_TRUE(look(path_) == planted) << "what was planted at P changed";
    if (reader >= 0) {
        char byte = 0;
        EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO's reader got a record";
        ::close(reader);
    }
    EXPECT_EQ(read_file(scene_.victim), kVictimText);
    EXPECT_EQ(look(scene_.victim).mode & 07777, kVictimMode);
    EXPECT_FALSE(exists(scene_.elsewhere)) << "a file was made through a link";
}

INSTANTIATE_TEST_SUITE_P(
    AtP, Planted,
    ::testing::Values(PlantCase{"link_to_a_file", plant_link_to_victim, false},
                      PlantCase{"dangling_link", plant_dangling_link, false},
                      PlantCase{"hard_link", plant_hard_link, false},
                      PlantCase{"fifo_without_reader", plant_fifo, false},
                      PlantCase{"fifo_with_reader", plant_fifo, false},
                      PlantCase{"device", plant_device, true},
                      PlantCase{"directory", plant_directory, false},
                      PlantCase{"other_users_file", plant_other_users_file, true},
                      PlantCase{"own_file", plant_own_file, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct RestartCase {
    const char *name;
    // Takes the log's file away from P, and perhaps puts something there.
    std::function<void(const Scene &)> meddle;
    bool made_anew;  // nothing is left at P, so the restart makes P itself
};

void moved_away(const Scene &s) { ASSERT_EQ(rename(s.p.c_str(), s.elsewhere.c_str()), 0); }

class RestartFinds : public WindowScene, public ::testing::WithParamInterface<RestartCase> {};

// The rename of P fails (a folder stands at P.1) and, before the restart
// opens P again, the log's file is taken from P.  The restart empties P
// only while it is the file the handle was writing: anything else found
// there is left as it is and the handle has no stream; a P that is gone
// is made anew.
TEST_P(RestartFinds, OnlyTheHandlesOwnFileIsEmptied)
{
    const RestartCase &c = GetParam();
    open(2, 10);
    ASSERT_EQ(write("12345"), 5);
    const std::string first = trace_files::numbered(path_, 1);
    ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
    write_file(first + "/inside", "x");
    Look planted;
    libc_faults::after_nth(Call::rename, 1, [&] {
        c.meddle(scene_);
        planted = look(path_);
    });
    EXPECT_EQ(write("67890"), 0) << "the wrap failed";
    EXPECT_EQ(read_file(scene_.elsewhere), "1234567890") << "the log's own file was changed";
    if (c.made_anew) {
        EXPECT_EQ(write("abc"), 3);
        EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
        EXPECT_EQ(read_file(path_), "abc");
    } else {
        EXPECT_EQ(write("abc"), 0);
        EXPECT_EQ(close(), WRAPLOG_CLOSE_NO_STREAM);
        EXPECT_TRUE(look(path_) == planted) << "what was put at P changed";
    }
    EXPECT_EQ(read_file(scene_.victim), kVictimText);
}

INSTANTIATE_TEST_SUITE_P(
    AfterAFailedRename, RestartFinds,
    ::testing::Values(
        RestartCase{"nothing", moved_away, true},
        RestartCase{"another_file",
                    [](const Scene &s) {
                        moved_away(s);
                        write_file(s.p, "another daemon's log\n");
                    },
                    false},
        RestartCase{"a_link_to_a_file",
                    [](const Scene &s) {
                        moved_away(s);
                        ASSERT_EQ(symlink(s.victim.c_str(), s.p.c_str()), 0);
                    },
                    false},
        RestartCase{"a_fifo",
                    [](const Scene &s) {
                        moved_away(s);
                        ASSERT_EQ(mkfifo(s.p.c_str(), 0666), 0);
                    },
                    false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

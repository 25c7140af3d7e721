// SPDX-License-Identifier: MIT
// Logs on devices, FIFOs and sockets, and such files among the numbered
// names: the wrap never renames or replaces one.  Every special file is
// made in the test's own folder: a private null device, and a block device
// node that is never opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "log_fixture.h"
#include "test_support.h"
#include "trace_files.h"
#include "wraplog.h"

using trace_files::kNoticeMark;
using trace_files::numbered;
using wraplog_test::exists;
using wraplog_test::read_file;

namespace {

constexpr unsigned kNullMajor = 1;
constexpr unsigned kNullMinor = 3;
// A block device node (the first loop device's numbers); it is made in
// the test's folder and never opened.
constexpr unsigned kLoopMajor = 7;
constexpr unsigned kLoopMinor = 0;
constexpr int kMaxSize = 100;
constexpr int kRecords = 60;  // about 15 times max_size
constexpr int kWraps = 8;
constexpr char kMissing[] = "(missing)";

enum class Node { device, block, fifo, socket };

const char *node_name(Node node)
{
    switch (node) {
    case Node::device: return "device";
    case Node::block: return "block_device";
    case Node::fifo: return "fifo";
    case Node::socket: return "socket";
    }
    return "?";
}

// A bound Unix socket leaves its node behind once the descriptor is closed.
std::string make_socket(const std::string &name)
{
    sockaddr_un address{};
    if (name.size() >= sizeof address.sun_path) {
        return "the folder's name is too long for a socket";
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.c_str(), name.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return std::strerror(errno);
    }
    const int bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const std::string reason = bound == 0 ? "" : std::strerror(errno);
    ::close(fd);
    return reason;
}

// Makes the node; returns why the system refused, or "" when it is made.
// The device must also open, which a folder on a nodev mount forbids.
std::string make_node(const std::string &name, Node node)
{
    switch (node) {
    case Node::device: {
        if (mknod(name.c_str(), S_IFCHR | 0666, makedev(kNullMajor, kNullMinor)) != 0) {
            return std::string("mknod: ") + std::strerror(errno);
        }
        const int fd = ::open(name.c_str(), O_WRONLY);
        if (fd < 0) {
            return std::string("opening the device: ") + std::strerror(errno);
        }
        ::close(fd);
        return "";
    }
    case Node::block:
        return mknod(name.c_str(), S_IFBLK | 0600, makedev(kLoopMajor, kLoopMinor)) == 0
                   ? ""
                   : std::string("mknod: ") + std::strerror(errno);
    case Node::fifo:
        return mkfifo(name.c_str(), 0666) == 0 ? "" : std::strerror(errno);
    case Node::socket: return make_socket(name);
    }
    return "unknown node";
}

// Makes the node, or ends the test: skipped where making a device is
// refused (that needs privilege), failed for anything else.  The caller
// returns when the test has ended.
void make_node_or_skip(const std::string &name, Node node)
{
    const std::string refused = make_node(name, node);
    if (refused.empty()) {
        return;
    }
    ASSERT_TRUE(node == Node::device || node == Node::block)
        << "cannot make a " << node_name(node) << ": " << refused;
    GTEST_SKIP() << "cannot make a device here: " << refused;
}

bool test_ended() { return ::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure(); }

// The identity and kind of whatever name refers to, links not followed.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    dev_t special = 0;
    bool operator==(const Identity &other) const
    {
        return device == other.device && inode == other.inode && mode == other.mode &&
               special == other.special;
    }
};

Identity identity(const std::string &name)
{
    struct stat info {};
    if (lstat(name.c_str(), &info) != 0) {
        return {};
    }
    return {info.st_dev, info.st_ino, info.st_mode, info.st_rdev};
}

// What the name refers to, links followed, is a node of this kind.
bool is_node(const std::string &name, Node node)
{
    struct stat info {};
    if (stat(name.c_str(), &info) != 0) {
        return false;
    }
    switch (node) {
    case Node::device:
        return S_ISCHR(info.st_mode) && info.st_rdev == makedev(kNullMajor, kNullMinor);
    case Node::block:
        return S_ISBLK(info.st_mode) && info.st_rdev == makedev(kLoopMajor, kLoopMinor);
    case Node::fifo: return S_ISFIFO(info.st_mode);
    case Node::socket: return S_ISSOCK(info.st_mode);
    }
    return false;
}

std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Reads a FIFO until its last writer closes it.  The read end is opened
// at once without waiting, so the log's open does not block and a failed
// open cannot leave the test hanging.
class FifoReader {
public:
    explicit FifoReader(const std::string &name)
        : fd_(::open(name.c_str(), O_RDONLY | O_NONBLOCK))
    {
    }
    ~FifoReader()
    {
        finish();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FifoReader(const FifoReader &) = delete;
    FifoReader &operator=(const FifoReader &) = delete;

    bool opened() const { return fd_ >= 0; }
    // Called once the writer is open: until then a read would see the end.
    void start()
    {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        thread_ = std::thread([this] {
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
                received_.append(buffer, static_cast<std::size_t>(got));
            }
        });
    }
    // Everything read, once the writer has closed.
    const std::string &finish()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
        return received_;
    }

private:
    int fd_;
    std::thread thread_;
    std::string received_;
};

struct CurrentCase {
    const char *name;
    Node node;
    bool through_link;  // P is a symbolic link to the node
};

// The reader belongs to the fixture: it ends only once the log is
// closed, which the fixture's tear-down does should a test stop early.
class SpecialCurrentFile : public wraplog_test::LogTest,
                           public ::testing::WithParamInterface<CurrentCase> {
protected:
    std::optional<FifoReader> reader_;
};

// Records keep reaching the node, far past max_size: no wrap renames it
// or the link to it, no numbered file or notice appears, every write
// returns its length, and a FIFO's reader gets every byte.
TEST_P(SpecialCurrentFile, NeverWrapsAndTakesEveryRecord)
{
    const CurrentCase &c = GetParam();
    const std::string node = c.through_link ? dir_.file("node") : path_;
    make_node_or_skip(node, c.node);
    if (test_ended()) {
        return;
    }
    if (c.through_link) {
        ASSERT_EQ(symlink(node.c_str(), path_.c_str()), 0);
    }
    const Identity before = identity(path_);
    const std::set<std::string> names = entries(dir_.path());
    if (c.node == Node::fifo) {
        reader_.emplace(node);
        ASSERT_TRUE(reader_->opened());
    }
    open(3, kMaxSize);
    if (reader_) {
        reader_->start();
    }

    std::string sent;
    for (int i = 0; i < kRecords; ++i) {
        const std::string record = "record " + std::to_string(i) + " of the run\n";
        ASSERT_EQ(write(record), static_cast<int>(record.size())) << "record " << i;
        sent += record;
    }
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);

    EXPECT_TRUE(is_node(node, c.node));
    EXPECT_TRUE(identity(path_) == before) << "the log's name was replaced";
    EXPECT_FALSE(exists(numbered(path_, 1)));
    EXPECT_EQ(entries(dir_.path()), names) << "the wrap made or moved a file";
    if (reader_) {
        EXPECT_EQ(reader_->finish(), sent);
    }
}

INSTANTIATE_TEST_SUITE_P(Nodes, SpecialCurrentFile,
                         ::testing::Values(CurrentCase{"device", Node::device, false},
                                           CurrentCase{"link_to_device", Node::device, true},
                                           CurrentCase{"fifo", Node::fifo, false},
                                           CurrentCase{"link_to_fifo", Node::fifo, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A log with a node at one of its numbered names.
class NodeAtNumber : public wraplog_test::LogTest {
protected:
    // Makes the node at P.k, or ends the test.
    void place(Node node, int k)
    {
        node_ = numbered(path_, k);
        make_node_or_skip(node_, node);
        before_ = identity(node_);
    }
    bool untouched(Node node) const { return is_node(node_, node) && identity(node_) == before_; }

    std::string node_;
    Identity before_;
};

class SpecialNumberedFile : public NodeAtNumber,
                            public ::testing::WithParamInterface<std::tuple<Node, int>> {};

// Record w of a run where every record wraps.
std::string wrapped_record(int w)
{
    const std::string text = "record " + std::to_string(w) + "\n";
    return w == 1 ? text : kNoticeMark + text;
}

// A node at P.k, max_files 3: it is neither moved nor replaced, so the
// chain ends below it.  P.1 .. P.(k-1) hold the newest records, P.(k-1)
// being replaced like the oldest; nothing moves past the node.
TEST_P(SpecialNumberedFile, StaysInPlaceWhileTheLogWrapsBelowIt)
{
    const auto [node, k] = GetParam();
    place(node, k);
    if (test_ended()) {
        return;
    }
    open(3, 1);
    for (int w = 1; w <= kWraps; ++w) {
        ASSERT_EQ(write("record " + std::to_string(w) + "\n"), 9);
        for (int j = 1; j < k; ++j) {
            EXPECT_EQ(file(j), w - j >= 0 ? wrapped_record(w - j + 1) : kMissing)
                << "after wrap " << w << ", file ." << j;
        }
        EXPECT_TRUE(untouched(node)) << "after wrap " << w;
        EXPECT_FALSE(exists(numbered(path_, k + 1))) << "after wrap " << w;
    }
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    EXPECT_TRUE(untouched(node));
}

INSTANTIATE_TEST_SUITE_P(Nodes, SpecialNumberedFile,
                         ::testing::Combine(::testing::Values(Node::device, Node::block,
                                                              Node::fifo, Node::socket),
                                            ::testing::Values(2, 3)),
                         [](const auto &info) {
                             return std::string(node_name(std::get<0>(info.param))) + "_at_" +
                                    std::to_string(std::get<1>(info.param));
                         });

class SpecialFirstFile : public NodeAtNumber, public ::testing::WithParamInterface<Node> {};

// A node at P.1: P cannot become P.1 without replacing it, so the wrap
// does what a failed rename does: P starts again empty and the write
// that set it off returns 0.  P stays bounded and the node untouched.
TEST_P(SpecialFirstFile, StartsTheCurrentFileAgainInstead)
{
    const Node node = GetParam();
    place(node, 1);
    if (test_ended()) {
        return;
    }
    open(3, kMaxSize);
    const std::string full(kMaxSize, 'f');
    const std::string half(kMaxSize / 2, 'h');
    EXPECT_EQ(write(full), 0);
    EXPECT_EQ(read_file(path_), "");
    EXPECT_EQ(write(half), kMaxSize / 2);
    EXPECT_EQ(read_file(path_), half) << "a restart writes no notice and counts from 0";
    EXPECT_EQ(write(half), 0);
    EXPECT_EQ(read_file(path_), "");
    EXPECT_TRUE(untouched(node));
    EXPECT_FALSE(exists(numbered(path_, 2)));
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
}

INSTANTIATE_TEST_SUITE_P(Nodes, SpecialFirstFile,
                         ::testing::Values(Node::device, Node::block, Node::fifo,
                                           Node::socket),
                         [](const auto &info) { return std::string(node_name(info.param)); });

}  // namespace

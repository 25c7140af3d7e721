// SPDX-License-Identifier: MIT
// What the command says and leaves behind when it cannot start as asked:
// a folder that cannot take the log, a PATH refused as a link, standard
// streams it was started without, a folder others control; and the lock
// that stays taken while no input comes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "tool_runner.h"

using namespace tool_test;

namespace {

// The names in a folder.
std::set<std::string> names_in(const std::string &folder)
{
    std::set<std::string> names;
    DIR *dir = opendir(folder.c_str());
    // A folder that cannot be opened gives the same empty set as an empty one, so a check that a
    // folder is empty means something only if the folder is known to exist.
    if (dir == nullptr) {
        return names;
    }
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Without the two dot entries an empty folder compares as an empty set.
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    closedir(dir);
    return names;
}

// An empty file of that name.
bool touch(const std::string &name)
{
    // With neither O_TRUNC nor O_EXCL, a file already there keeps its content and still counts as
    // success.
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    return fd >= 0 && close(fd) == 0;
}

// Runs words (a whole command line) to the end, with input on standard
// input, output and errors into files; the exit status.
int run_words(std::vector<std::string> words, const std::string &input,
              const std::string &out_file, const std::string &err_file,
              const std::vector<int> &closed = {})
{
    const std::vector<char *> argv = exec_argv(words);
    int pipe_fds[2];
    // Close-on-exec keeps the child from inheriting the write end. Holding it, the child would
    // never see the end of its own input. The copy that dup2 puts on standard input does not carry
    // the flag and stays open.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    // The child opens these files before it executes the command, so a command that starts with
    // setpriv has them opened with the test's own rights, not those of uid 65534.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added. The closes come last, after the redirections,
    // so the descriptor is really missing when the command starts; the output file is still
    // created, and stays empty.
    for (const int fd : closed) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    pid_t pid = -1;
    // The p variant searches the PATH variable, which a bare name such as setpriv needs. It
    // returns an error number instead of setting errno.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[0]);
    if (spawned != 0) {
        close(pipe_fds[1]);
        return -1;
    }
    // The result is not looked at: a child that refuses to start may be gone before it reads, and
    // its exit status tells the outcome.
    write_all(pipe_fds[1], input);
    // Must come before the wait: a child that reads to the end of its input would otherwise not
    // finish, and neither would this function.
    close(pipe_fds[1]);
    return wait_exit(pid);
}

// The words that run the tool with args as uid 65534.
std::vector<std::string> as_nobody(const std::vector<std::string> &args)
{
    // Clearing the supplementary groups keeps group rights of the caller from reaching the child.
    // The "--" ends setpriv's own options, so those in args go to the tool.
    std::vector<std::string> words = {"setpriv", "--reuid", "65534", "--regid", "65534",
                                      "--clear-groups", "--"};
    const std::vector<std::string> tool = tool_command(args);
    words.insert(words.end(), tool.begin(), tool.end());
    return words;
}

// Whether this test can run a child as uid 65534 (root, and a namespace
// that maps that user); found by trying.
bool can_act_as_nobody(const TempDir &dir)
{
    return wraplog_test::closed_to_others_above(dir.path()).empty() &&
           run_words({"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                      "--", "true"},
                     "", dir.file("nobody.out"), dir.file("nobody.err")) == 0;
}

// One refused PATH; says is matched as a part of the line, not as the whole of it.
struct FolderCase {
    const char *what;
    std::string path;       // PATH given
    std::string says;       // in the first line of standard error
    bool as_other_user;     // run as uid 65534
};

TEST_F(ToolTest, FolderThatCannotTakeTheLogIsABadArgumentAndNothingIsMade)
{
    ASSERT_EQ(mkdir(dir_.file("root-only").c_str(), 0755), 0);
    ASSERT_TRUE(touch(dir_.file("a-file")));
    const bool other_user = can_act_as_nobody(dir_);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // the other user may look in
    ASSERT_TRUE(touch(out_file_) && touch(err_file_));
    const std::vector<FolderCase> cases = {
        {"missing folder", dir_.file("no-such-dir/app.log"),
         "PATH's folder '" + dir_.file("no-such-dir") + "' cannot be used: it does not exist",
         false},
        {"missing folders", dir_.file("a/b/app.log"), "it does not exist", false},
        {"a file as the folder", dir_.file("a-file/app.log"),
         "PATH's folder '" + dir_.file("a-file") + "' is not a folder", false},
        {"a folder the writer may not write", dir_.file("root-only/app.log"),
         "PATH's folder '" + dir_.file("root-only") +
             "' cannot take the log's files: this user may not write it",
         true},
    };
    for (const FolderCase &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.as_other_user && !other_user) {
            std::printf("skipped '%s': cannot run a child as uid 65534 here, or it cannot reach the test's folder\n", c.what);
            continue;
        }
        const std::set<std::string> before = names_in(dir_.path());
        const std::vector<std::string> args = {c.path, "1", "1K"};
        const int status = c.as_other_user
                               ? run_words(as_nobody(args), "x\n", out_file_, err_file_)
                               : run(args, "x\n").status;
        const std::string err = read_file(err_file_);
        EXPECT_EQ(status, kExitUsage) << err;
        EXPECT_NE(err.substr(0, err.find('\n')).find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find("(got '" + c.path + "')\n" + kUsageLine), std::string::npos) << err;
        EXPECT_EQ(names_in(dir_.path()), before);
        EXPECT_TRUE(names_in(dir_.file("root-only")).empty());
    }
}

TEST_F(ToolTest, PathRefusedAsALinkLeavesNoLockFileBehind)
{
    const std::string target = dir_.file("target");
    ASSERT_TRUE(touch(target));
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    const Result result = run({path_, "1", "1K"}, "x\n");
    EXPECT_EQ(result.status, kExitFailed);
    EXPECT_NE(result.err.find("it is a symbolic link"), std::string::npos) << result.err;
    EXPECT_FALSE(exists(path_ + ".lock"));
    // Still empty: the refused run did not write its line through the link.
    EXPECT_EQ(read_file(target), "");
    // A lock file that was there before stays.
    ASSERT_TRUE(touch(path_ + ".lock"));
    EXPECT_EQ(run({path_, "1", "1K"}, "x\n").status, kExitFailed);
    EXPECT_TRUE(exists(path_ + ".lock"));
}

// A lock file that is a second name of another file of the writer's is
// not the command's to lock or to make 0600: the log goes on without it,
// and the other file keeps its mode.
TEST_F(ToolTest, LockFileWithASecondNameIsNotTakenAndKeepsItsMode)
{
    const std::string other = dir_.file("notes");
    ASSERT_TRUE(touch(other));
    ASSERT_EQ(chmod(other.c_str(), 0644), 0);
    ASSERT_EQ(link(other.c_str(), (path_ + ".lock").c_str()), 0);
    const Result result = run({path_, "1", "1K"}, "x\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(path_), "x\n");
    EXPECT_NE(result.err.find(".lock cannot be used: it has 2 names"), std::string::npos)
        << result.err;
    struct stat info {};
    ASSERT_EQ(stat(other.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

struct StreamCase {
    const char *what;
    std::vector<int> closed;
    std::vector<std::string> options;
    int status;
    const char *says;   // the one line on standard error; "" for none
    const char *log;    // what PATH holds; nullptr: not made
};

TEST_F(ToolTest, ClosedStandardStreamsAreSaidOnceOnStandardError)
{
    if (kEmulator[0] != nullptr) {
        GTEST_SKIP() << "the emulator holds descriptors of its own";
    }
    const std::vector<StreamCase> cases = {
        {"input closed", {STDIN_FILENO}, {}, kExitFailed,
         "wraplog: standard input is closed: there is nothing to log\n", nullptr},
        {"input closed, with --tee", {STDIN_FILENO}, {"--tee"}, kExitFailed,
         "wraplog: standard input is closed: there is nothing to log\n", nullptr},
        {"output closed, with --tee", {STDOUT_FILENO}, {"--tee"}, 0,
         "wraplog: standard output is closed: --tee copies nothing; logging goes on\n",
         "a line\n"},
        {"output closed, no copy asked", {STDOUT_FILENO}, {}, 0, "", "a line\n"},
    };
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one PATH. Left in place, the log of the third case would make the fourth
        // read "a line" twice, and a leftover file would break the checks that nothing was made.
        std::remove(path_.c_str());
        std::remove((path_ + ".lock").c_str());
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {path_, "1", "1K"});
        const int status =
            run_words(tool_command(args), "a line\n", out_file_, err_file_, c.closed);
        EXPECT_EQ(status, c.status);
        // Compares the whole text, so a message said twice fails as well as a missing one.
        EXPECT_EQ(read_file(err_file_), c.says);
        if (c.log == nullptr) {
            EXPECT_FALSE(exists(path_));
            EXPECT_FALSE(exists(path_ + ".lock"));
        } else {
            EXPECT_EQ(read_file(path_), c.log);
        }
    }
}

TEST_F(ToolTest, LockFileRemovedWhileNoInputComesIsMadeAndTakenAgain)
{
    Child first = start_ready({path_, "1", "1M"});
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(write_all(first.input, "first\n"));
    // Once its line is in the log, the first process is past its start and holds the lock, so the
    // removal below hits a running writer.
    ASSERT_TRUE(wait_for_content(path_, "first\n"));
    ASSERT_EQ(std::remove((path_ + ".lock").c_str()), 0);
    // No more input: the look that comes about once a second makes it again.
    ASSERT_TRUE(eventually([&] { return exists(path_ + ".lock"); }));
    // That the file exists does not show that it is locked; the refusal of a second writer does.
    const Result second = run({path_, "1", "1M"}, "second\n");
    EXPECT_EQ(second.status, kExitFailed);
    EXPECT_NE(second.err.find("another wraplog is writing to this log"), std::string::npos)
        << second.err;
    close(first.input);
    EXPECT_EQ(wait_exit(first.pid), 0) << read_file(err_file_);
    EXPECT_EQ(read_file(path_), "first\n");
}

struct WarningCase {
    const char *what;
    uid_t owner;
    mode_t mode;
    const char *says;  // nullptr: no warning
};

TEST_F(ToolTest, FolderOthersControlIsWarnedOfAtStart)
{
    const uid_t other = wraplog_test::other_user();
    const std::string belongs = "belongs to user " + std::to_string(other);
    const std::string who_can = belongs + ", who can";
    const std::string and_others = belongs + " and can be written by other users";
    const std::vector<WarningCase> cases = {
        {"the writer's own 0755 folder", getuid(), 0755, nullptr},
        {"a 0755 folder of another user", other, 0755, who_can.c_str()},
        {"a 0775 folder of the writer", getuid(), 0775, "can be written by other users"},
        {"a 1777 folder of another user", other, 01777, and_others.c_str()},
    };
    for (const WarningCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string folder = dir.file("logs");
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        if (c.owner != getuid() && chown(folder.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
            std::printf("skipped '%s': chown: %s\n", c.what, std::strerror(errno));
            continue;
        }
        path_ = folder + "/app.log";
        const Result result = run({path_, "1", "1K"}, "x\n");
        EXPECT_EQ(result.status, 0) << result.err;
        if (c.says == nullptr) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.err.rfind("wraplog: warning: " + path_ + ": its folder " + folder, 0),
                      0u)
                << result.err;
            EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
        EXPECT_EQ(read_file(path_), "x\n");
    }
}

}  // namespace

// The wraplog command as a user runs it: input piped in, the log files,
// standard output, standard error and the exit status read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tool_location.h"

extern char **environ;

using wraplog_test::TempDir;
using wraplog_test::exists;
using wraplog_test::read_file;

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailed = 1;
constexpr std::size_t kRecordMax = 1024;
// A stuck tool is killed after this long (qemu and sanitizers are slow).
constexpr auto kExitWait = std::chrono::seconds(120);
constexpr auto kPollPause = std::chrono::milliseconds(5);
const char kUsageLine[] = "usage: wraplog [-t|--tee] PATH MAX_FILES MAX_SIZE\n";
const std::string kNoticeHead = "Time taken in wrapping trace files ";
const std::string kNoticeTail = " micro secs\n";

// A started tool: its pid and the write end of its standard input.
struct Child {
    pid_t pid = -1;
    int input = -1;
};

// Starts the tool with args; standard output goes to stdout_fd when given
// (>= 0), else to out_file; standard error to err_file.
Child spawn_tool(const std::vector<std::string> &args, const std::string &out_file,
                 const std::string &err_file, int stdout_fd = -1)
{
    std::vector<std::string> words;
    for (const char *const *part = tool_test::kEmulator; *part != nullptr; ++part) {
        words.emplace_back(*part);
    }
    words.emplace_back(tool_test::kToolPath);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The tool starts with default signal actions and nothing blocked,
    // whatever this test program did to its own.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    Child child;
    if (posix_spawn(&child.pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) {
        child.pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[0]);
    child.input = pipe_fds[1];
    return child;
}

// Writes all of text to fd; false when the reader went away.
bool write_all(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The exit status, 128 + N for death by signal N, or -1 when the tool
// had not ended within kExitWait (it is then killed).
int wait_exit(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(kPollPause);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

// True once the file holds exactly text; false if it never does in time.
bool wait_for_content(const std::string &name, const std::string &text)
{
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    while (read_file(name) != text) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollPause);
    }
    return true;
}

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string without_nuls(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return text;
}

// Text of one trace file without the notice a wrap puts at its head.
std::string without_notice(const std::string &text)
{
    if (text.rfind(kNoticeHead, 0) != 0) {
        return text;
    }
    std::size_t end = kNoticeHead.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
        ++end;
    }
    if (end == kNoticeHead.size() || text.compare(end, kNoticeTail.size(), kNoticeTail) != 0) {
        return text;
    }
    return text.substr(end + kNoticeTail.size());
}

// Random bytes: printable ones, or any byte at all (line ends included).
std::string random_bytes(std::size_t length, bool any_byte, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> printable(' ', '~');
    std::uniform_int_distribution<int> byte(0, 255);
    std::string text(length, ' ');
    for (char &c : text) {
        c = static_cast<char>(any_byte ? byte(generator) : printable(generator));
    }
    return text;
}

std::string numbered(const std::string &path, int k)
{
    return path + "." + std::to_string(k);
}

// A fresh directory with a log path in it, and ways to run the tool.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);  // a tool that quit early must not end the test
    }

    // Runs the tool over input to its end.
    Result run(const std::vector<std::string> &args, const std::string &input = "",
               int stdout_fd = -1)
    {
        Child child = spawn_tool(args, out_file_, err_file_, stdout_fd);
        Result result;
        if (child.pid < 0) {
            ADD_FAILURE() << "could not start " << tool_test::kToolPath;
            return result;
        }
        write_all(child.input, input);
        close(child.input);
        result.status = wait_exit(child.pid);
        result.out = read_file(out_file_);
        result.err = read_file(err_file_);
        return result;
    }

    // The log's text from its oldest file to PATH, notices taken out.
    std::string log_text(int max_files) const
    {
        std::string text;
        for (int k = max_files < 1 ? 1 : max_files; k >= 1; --k) {
            text += without_notice(read_file(numbered(path_, k)));
        }
        return text + without_notice(read_file(path_));
    }

    TempDir dir_;
    std::string path_ = dir_.file("app.log");
    std::string out_file_ = dir_.file("stdout");
    std::string err_file_ = dir_.file("stderr");
};

// ---- What reaches the files -----------------------------------------------

TEST_F(ToolTest, LinesOfEveryLengthArriveWhole)
{
    std::string input;
    unsigned seed = 1;
    for (std::size_t length : {0u, 1u, 1022u, 1023u, 1024u, 1025u, 2047u, 2048u, 2049u, 5000u}) {
        input += random_bytes(length, false, seed++) + "\n";
    }
    const Result result = run({path_, "1", "1G"}, input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(path_), input);
}

TEST_F(ToolTest, LongLineIsSplitIntoFullRecordsInOrder)
{
    // With MAX_SIZE 1 every record wraps, so each file holds one record.
    const std::string line = random_bytes(2 * kRecordMax + 452, false, 7) + "\n";
    const Result result = run({path_, "9", "1"}, line);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(without_notice(read_file(numbered(path_, 3))), line.substr(0, kRecordMax));
    EXPECT_EQ(without_notice(read_file(numbered(path_, 2))), line.substr(kRecordMax, kRecordMax));
    EXPECT_EQ(without_notice(read_file(numbered(path_, 1))), line.substr(2 * kRecordMax));
    EXPECT_FALSE(exists(numbered(path_, 4)));
    EXPECT_EQ(without_notice(read_file(path_)), "");
}

TEST_F(ToolTest, InputWithoutFinalLineEndIsWrittenAsItIs)
{
    const std::string long_tail = random_bytes(kRecordMax + 300, false, 3);
    for (const std::string &input :
         {std::string(), std::string("no line end at all"), std::string("one\ntwo"),
          std::string("head\n") + long_tail}) {
        const Result result = run({path_, "1", "1G"}, input);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_file(path_), input) << "input of " << input.size() << " bytes";
        std::remove(path_.c_str());
    }
}

TEST_F(ToolTest, NulBytesAreDroppedAndEveryOtherByteKept)
{
    std::string input;
    for (int round = 0; round < 4; ++round) {
        for (int c = 0; c < 256; ++c) {
            input += static_cast<char>(c);
        }
    }
    input += std::string(10, '\0') + "\n";                // a line of NULs alone
    input += "crlf\r\n\xff\xfe\x80 high bytes\n";
    std::string dotted = random_bytes(3 * kRecordMax, false, 5);
    for (std::size_t i = 0; i < dotted.size(); i += 7) {
        dotted[i] = '\0';  // NULs across record boundaries
    }
    input += dotted + "\n" + random_bytes(20000, true, 9) + std::string(5, '\0');
    const Result result = run({path_, "1", "1G"}, input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(path_), without_nuls(input));
}

TEST_F(ToolTest, TeeCopiesInputToStandardOutputUnchanged)
{
    const std::string input = random_bytes(300000, true, 11) + "tail without line end";
    for (const char *flag : {"-t", "--tee"}) {
        const Result result = run({flag, path_, "1", "1G"}, input);
        EXPECT_EQ(result.status, 0) << flag << ": " << result.err;
        EXPECT_EQ(result.out, input) << flag;
        EXPECT_EQ(read_file(path_), without_nuls(input)) << flag;
        std::remove(path_.c_str());
    }
}

TEST_F(ToolTest, WithoutTeeNothingGoesToStandardOutput)
{
    const Result result = run({path_, "1", "1G"}, "a line\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST_F(ToolTest, TeeReaderGoingAwayDoesNotStopTheLogging)
{
    int reader[2];
    ASSERT_EQ(pipe2(reader, O_CLOEXEC), 0);
    close(reader[0]);  // every copy to standard output now fails
    const std::string input = random_bytes(200000, false, 13) + "\n";
    const Result result = run({"--tee", path_, "1", "1G"}, input, reader[1]);
    close(reader[1]);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(path_), input);
    EXPECT_NE(result.err.find("standard output"), std::string::npos) << result.err;
}

// ---- Wrapping with the given limits -----------------------------------------

struct WrapCase {
    const char *max_files;
    const char *max_size;
    int kept;            // numbered files expected
    std::size_t bytes;   // MAX_SIZE in bytes
};

TEST_F(ToolTest, WrapsKeepTheGivenLimits)
{
    // Short lines, so a file wraps within a few bytes of MAX_SIZE: a
    // K of 1000 instead of 1024 would show in the sizes.
    constexpr std::size_t kLine = 16;
    for (const WrapCase &c : {WrapCase{"2", "1K", 2, 1024}, WrapCase{"0", "1K", 1, 1024},
                              WrapCase{"3", "2000", 3, 2000}}) {
        SCOPED_TRACE(std::string(c.max_files) + " " + c.max_size);
        TempDir dir;
        path_ = dir.file("app.log");
        std::string input;
        for (int i = 0; i < 2000; ++i) {
            std::string line = "line " + std::to_string(i) + " ";
            input += line + std::string(kLine - line.size() - 1, '.') + "\n";
        }
        const Result result = run({path_, c.max_files, c.max_size}, input);
        ASSERT_EQ(result.status, 0) << result.err;
        // A file wraps at the first record that brings it to MAX_SIZE.
        for (int k = 1; k <= c.kept; ++k) {
            const std::size_t size = read_file(numbered(path_, k)).size();
            EXPECT_GE(size, c.bytes) << "file ." << k;
            EXPECT_LT(size, c.bytes + kLine) << "file ." << k;
        }
        EXPECT_FALSE(exists(numbered(path_, c.kept + 1)));
        const std::string kept = log_text(c.kept);
        ASSERT_LE(kept.size(), input.size());
        EXPECT_EQ(kept, input.substr(input.size() - kept.size()));
    }
}

// ---- Arguments ---------------------------------------------------------------

struct BadArgs {
    std::vector<std::string> args;
    const char *names;  // what the message must name
};

TEST_F(ToolTest, BadArgumentsAreNamedWithUsageAndStatus2)
{
    const std::string path = path_;
    const std::vector<BadArgs> cases = {
        {{}, "PATH is missing"},
        {{path}, "MAX_FILES is missing"},
        {{path, "1"}, "MAX_SIZE is missing"},
        {{path, "1", "1", "extra"}, "too many"},
        {{"--bogus", path, "1", "1"}, "unknown option (got '--bogus')"},
        {{"", "1", "1"}, "PATH must be"},
        {{dir_.file(std::string(300, 'p')), "1", "1"}, "PATH must be"},
        {{path, "x", "1"}, "MAX_FILES must be a whole number from 0"},
        {{path, "-1", "1"}, "MAX_FILES must be"},
        {{path, "1K", "1"}, "MAX_FILES must be"},
        {{path, "2147483648", "1"}, "MAX_FILES must be"},
        {{path, "1", "0"}, "MAX_SIZE must be a whole number of bytes from 1"},
        {{path, "1", "0K"}, "MAX_SIZE must be"},
        {{path, "1", "2G"}, "MAX_SIZE must be"},
        {{path, "1", "2048M"}, "MAX_SIZE must be"},
        {{path, "1", "2097152K"}, "MAX_SIZE must be"},
        {{path, "1", "2147483648"}, "MAX_SIZE must be"},
        {{path, "1", "99999999999999999999"}, "MAX_SIZE must be"},
        {{path, "1", "1.5M"}, "MAX_SIZE must be"},
        {{path, "1", "1KB"}, "MAX_SIZE must be"},
        {{path, "1", "K"}, "MAX_SIZE must be"},
        {{path, "1", "-5"}, "MAX_SIZE must be"},
        {{path, "1", " 5"}, "MAX_SIZE must be"},
    };
    for (const BadArgs &c : cases) {
        const Result result = run(c.args);
        SCOPED_TRACE(result.err);
        EXPECT_EQ(result.status, kExitUsage);
        const std::size_t line_end = result.err.find('\n');
        ASSERT_NE(line_end, std::string::npos);
        EXPECT_NE(result.err.substr(0, line_end).find(c.names), std::string::npos);
        EXPECT_EQ(result.err.substr(line_end + 1), kUsageLine);
        EXPECT_FALSE(exists(path_));
    }
}

TEST_F(ToolTest, LimitsAtTheEdgesAreAccepted)
{
    for (const char *size : {"1", "1K", "1M", "1G", "2047M", "2097151K", "2147483647", "007"}) {
        const Result result = run({path_, "0", size}, "x\n");
        EXPECT_EQ(result.status, 0) << size << ": " << result.err;
    }
    const Result result = run({"--", path_, "2147483647", "1G"}, "x\n");
    EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(ToolTest, HelpAndVersionGoToStandardOutput)
{
    for (const char *flag : {"-h", "--help"}) {
        const Result result = run({flag});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out.rfind(kUsageLine, 0), 0u) << result.out;
    }
    const Result result = run({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("wraplog ", 0), 0u) << result.out;
}

TEST_F(ToolTest, UnopenableLogNamesThePathWithTheReasonAndStatus1)
{
    const std::string missing = dir_.file("no-such-dir/app.log");
    for (const auto &c : {std::make_pair(missing, "No such file or directory"),
                          std::make_pair(dir_.path(), "Is a directory")}) {
        const Result result = run({c.first, "1", "1K"}, "x\n");
        EXPECT_EQ(result.status, kExitFailed);
        EXPECT_NE(result.err.find("'" + c.first + "'"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.second), std::string::npos) << result.err;
    }
}

// ---- Trouble with the log -------------------------------------------------------

TEST_F(ToolTest, FailedRecordsAreCountedReportedOnceAndReadingGoesOn)
{
    ASSERT_EQ(symlink("/dev/full", path_.c_str()), 0);  // every flush fails
    const std::string input = "one\ntwo\nthree\nfour\nfive\n";
    const Result result = run({"--tee", path_, "1", "1G"}, input);
    EXPECT_EQ(result.status, kExitFailed);
    EXPECT_EQ(result.out, input);
    const std::string err = result.err;
    const std::size_t first = err.find("a record was not written");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("a record was not written", first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_NE(err.find("5 of 5 records not written"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST_F(ToolTest, LogThatLostItsFileFailsAtClose)
{
    const std::string folder = dir_.file("logs");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    path_ = folder + "/app.log";
    Child child = spawn_tool({path_, "1", "1"}, out_file_, err_file_);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(write_all(child.input, "first\n"));
    ASSERT_TRUE(wait_for_content(numbered(path_, 1), "first\n"));
    // The folder goes away: the next wrap cannot make a fresh file.
    std::remove(numbered(path_, 1).c_str());
    std::remove(path_.c_str());
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    write_all(child.input, "second\n");
    close(child.input);
    EXPECT_EQ(wait_exit(child.pid), kExitFailed);
    const std::string err = read_file(err_file_);
    EXPECT_NE(err.find("1 of 2 records not written"), std::string::npos) << err;
    EXPECT_NE(err.find("closing the log failed"), std::string::npos) << err;
}

// ---- Signals ----------------------------------------------------------------

TEST_F(ToolTest, StopSignalClosesTheLogWithAllInputReadSoFar)
{
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        std::remove(path_.c_str());
        Child child = spawn_tool({path_, "1", "1G"}, out_file_, err_file_);
        ASSERT_GT(child.pid, 0);
        // One write, so the tool reads the partial line with the others.
        ASSERT_TRUE(write_all(child.input, "first\nsecond\npart of a line"));
        ASSERT_TRUE(wait_for_content(path_, "first\nsecond\n"));
        kill(child.pid, signal_number);
        // Standard input stays open: the signal alone must end it.
        EXPECT_EQ(wait_exit(child.pid), 0) << read_file(err_file_);
        close(child.input);
        EXPECT_EQ(read_file(path_), "first\nsecond\npart of a line");
    }
}

}  // namespace

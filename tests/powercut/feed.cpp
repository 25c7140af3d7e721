// SPDX-License-Identifier: MIT
// The feeder that runs inside the virtual machine with the wraplog
// command until the power is cut.
//
//     feed PATH COMMAND
//
// It starts COMMAND (a wraplog) on PATH (64 KiB files, 4 numbered files)
// with a pipe as its standard input, writes numbered, checksummed lines
// into the pipe at about 64 KiB a second, and sends the command SIGALRM
// ("rotate now") every 0.2 s.  It judges nothing: it reads PATH back as
// the command writes it, through a descriptor of its own, and tells the
// console each line it found and in which file:
//     l SEQ GEN MICROS   line SEQ is in the file of wrap generation GEN
//     g GEN              a wrap: a fresh PATH stands, generation GEN
//     x WANTED FOUND     the files went on with another line than the next
//     s WANTED           line WANTED, sent, is not in the files 5 s later
//     a                  no wrap came within 2 s of a SIGALRM
// A fresh PATH at the name means the wrap has already synced the file it
// moved away (its data, then the renames), so every line told before a
// "g" line is in a wrapped file.
//
// Every wrap is seen on its own: a burst of lines goes into the pipe only
// once every earlier line has been found, SIGALRM only then too, and the
// next burst only once its wrap is seen.  A burst is far smaller than a
// file, so it sets off at most one wrap of its own.  Should a file be
// missed all the same, the next file does not go on with the next line,
// and the "x" line says so.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "powercut_record.h"

namespace {

constexpr std::uint64_t kBytesPerSecond = 64 * 1024;
constexpr std::uint64_t kMicrosPerSecond = 1000000;
constexpr std::uint64_t kNanosPerMicro = 1000;
constexpr std::uint64_t kAheadMicros = kMicrosPerSecond / 10;  // lines sent ahead of the rate
constexpr std::uint64_t kAlarmMicros = 200000;                 // SIGALRM every 0.2 s
constexpr std::uint64_t kWrapWaitMicros = 2 * kMicrosPerSecond;
constexpr std::uint64_t kStallMicros = 5 * kMicrosPerSecond;
constexpr long kPauseNanos = 2000000;  // 2 ms between bursts
constexpr long kPollNanos = 200000;    // 0.2 ms between looks at PATH
constexpr std::size_t kBurstBytes = 3072;  // below PIPE_BUF: one read takes it whole
constexpr std::size_t kReadBytes = 65536;
constexpr int kReadyDescriptor = 3;  // the command's -d descriptor

std::uint64_t now_micros()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * kMicrosPerSecond +
           static_cast<std::uint64_t>(now.tv_nsec) / kNanosPerMicro;
}

void pause_nanos(long nanos)
{
    const timespec pause{0, nanos};
    nanosleep(&pause, nullptr);
}

// One line on the console, written at once (no stdio buffer to lose).
void tell(const char *format, unsigned long long a = 0, unsigned long long b = 0,
          unsigned long long c = 0)
{
    char line[96];
    const int length = std::snprintf(line, sizeof line, format, a, b, c);
    if (length > 0 && write(STDOUT_FILENO, line, static_cast<std::size_t>(length)) < 0) {
        return;  // nothing to do: the console is all there is
    }
}

bool write_all(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

ino_t inode_at(const char *path)
{
    struct stat info {};
    return stat(path, &info) == 0 ? info.st_ino : 0;
}

// The file the command writes, read back through a descriptor of its own.
class Reader {
public:
    explicit Reader(const char *path) : path_(path) {}

    bool open_current()
    {
        fd_ = open(path_, O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd_ < 0 || fstat(fd_, &info) != 0) {
            return false;
        }
        inode_ = info.st_ino;
        partial_.clear();
        return true;
    }

    // Reads what the file holds now and tells each line found.
    void read_on()
    {
        static char buffer[kReadBytes];
        for (;;) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            partial_.append(buffer, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                take_line(partial_.substr(start, end + 1 - start));
            }
            partial_.erase(0, start);
        }
    }

    // True once a fresh PATH stands at the name: the file read so far has
    // been moved away, and it is read to its end before the next.
    bool follow_wrap()
    {
        const ino_t now = inode_at(path_);
        if (now == 0 || now == inode_) {
            return false;
        }
        read_on();
        close(fd_);
        ++gen_;
        lines_in_file_ = 0;
        tell("g %llx\n", gen_);
        if (!open_current()) {
            tell("powercut-feed: cannot open the fresh log\n");
        }
        return true;
    }

    std::uint32_t next() const { return next_; }
    unsigned long long lines_in_file() const { return lines_in_file_; }

private:
    // A record line tells where it is; the command's own lines (a timing
    // notice, a loss line) are passed over.
    void take_line(const std::string &line)
    {
        unsigned seq = 0;
        unsigned gen = 0;
        unsigned long long micros = 0;
        if (std::sscanf(line.c_str(), "R %8x %4x %12llx", &seq, &gen, &micros) != 3) {
            return;
        }
        if (seq != next_) {
            tell("x %llx %llx\n", next_, seq);
        }
        tell("l %llx %llx %llx\n", seq, gen_, micros);
        next_ = seq + 1;
        ++lines_in_file_;
    }

    const char *path_;
    int fd_ = -1;
    ino_t inode_ = 0;
    unsigned long long gen_ = 0;
    std::uint32_t next_ = 0;
    unsigned long long lines_in_file_ = 0;
    std::string partial_;
};

// Starts the command with the pipe's read end as its standard input; its
// readiness notice (-d) comes once the log is open and locked.
pid_t start_command(const char *command, const char *path, int &input)
{
    int lines[2];
    int ready[2];
    if (pipe2(lines, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    const std::string files = std::to_string(powercut::kMaxFiles);
    const std::string size = std::to_string(powercut::kMaxSize);
    const pid_t child = fork();
    if (child == 0) {
        dup2(lines[0], STDIN_FILENO);
        dup2(ready[1], kReadyDescriptor);
        execl(command, "wraplog", "-d", "3", path, files.c_str(), size.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(lines[0]);
    close(ready[1]);
    char byte = 0;
    const bool is_ready = child > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    input = lines[1];
    return is_ready ? child : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PATH COMMAND\n", argv[0]);
        return 2;
    }
    const char *path = argv[1];
    int input = -1;
    const pid_t command = start_command(argv[2], path, input);
    Reader reader(path);
    if (command < 0 || !reader.open_current()) {
        tell("powercut-feed: cannot start the command\n");
        return 1;
    }
    const std::uint64_t start = now_micros();
    std::uint64_t next_alarm = kAlarmMicros;
    tell("powercut-feed: go\n");
    powercut::Record record;  // gen stays 0: the console tells each line's file
    std::uint64_t bytes = 0;
    for (;;) {
        reader.read_on();
        reader.follow_wrap();
        std::uint64_t micros = now_micros() - start;
        if (micros >= next_alarm && reader.lines_in_file() > 0) {
            // Rotate now, and wait for the fresh PATH before the next line.
            kill(command, SIGALRM);
            next_alarm = micros + kAlarmMicros;
            const std::uint64_t deadline = now_micros() + kWrapWaitMicros;
            bool wrapped = false;
            while (!(wrapped = reader.follow_wrap()) && now_micros() < deadline) {
                pause_nanos(kPollNanos);
            }
            if (!wrapped) {
                tell("a\n");
            }
        }
        micros = now_micros() - start;
        if (bytes * kMicrosPerSecond > (micros + kAheadMicros) * kBytesPerSecond) {
            pause_nanos(kPauseNanos);
            continue;
        }
        std::string burst;
        while (burst.size() < kBurstBytes / 2 &&
               (bytes + burst.size()) * kMicrosPerSecond <= (micros + kAheadMicros) * kBytesPerSecond) {
            record.micros = micros;
            burst += powercut::make_line(record);
            ++record.seq;
        }
        if (!write_all(input, burst)) {
            tell("powercut-feed: the command's input is gone\n");
            return 1;
        }
        bytes += burst.size();
        // Every line of the burst is found before anything else is sent.
        const std::uint64_t stall_at = now_micros() + kStallMicros;
        bool stall_told = false;
        while (reader.next() != record.seq) {
            reader.read_on();
            if (reader.next() != record.seq && !reader.follow_wrap()) {
                pause_nanos(kPollNanos);
            }
            if (!stall_told && now_micros() >= stall_at) {
                tell("s %llx\n", reader.next());
                stall_told = true;
            }
        }
    }
}

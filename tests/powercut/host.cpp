// SPDX-License-Identifier: MIT
// The host that runs inside the virtual machine until the power is cut.
//
// It writes numbered, checksummed records through the library into
// PATH (64 KiB files, 4 numbered files) at about 64 KiB a second, so the
// log wraps about once a second.  It judges nothing: after each record
// it only tells the console what the write returned, so the rig knows
// which records had been reported written when the machine died.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "powercut_record.h"
#include "wraplog.h"

namespace {

constexpr std::uint64_t kBytesPerSecond = 64 * 1024;
constexpr long kPauseNanos = 2000000;  // 2 ms between bursts
constexpr std::uint64_t kMicrosPerSecond = 1000000;
constexpr std::uint64_t kNanosPerMicro = 1000;

std::uint64_t now_micros()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * kMicrosPerSecond +
           static_cast<std::uint64_t>(now.tv_nsec) / kNanosPerMicro;
}

ino_t inode_of(const char *path)
{
    struct stat info {};
    return stat(path, &info) == 0 ? info.st_ino : 0;
}

// One line on the console, written at once (no stdio buffer to lose).
void tell(const char *format, unsigned a, unsigned b, unsigned long long c)
{
    char line[64];
    const int length = std::snprintf(line, sizeof line, format, a, b, c);
    if (length > 0 && write(STDOUT_FILENO, line, static_cast<std::size_t>(length)) < 0) {
        return;  // nothing to do: the console is all there is
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 2;
    }
    const char *path = argv[1];
    file_log_handle *log = file_log_init(path, powercut::kMaxFiles, powercut::kMaxSize);
    if (log == nullptr) {
        tell("powercut-host: cannot open the log %u %u %llu\n", 0, 0, 0);
        return 1;
    }
    ino_t inode = inode_of(path);
    const std::uint64_t start = now_micros();
    tell("powercut-host: go %u %u %llu\n", 0, 0, 0);
    powercut::Record record;
    std::uint64_t bytes = 0;
    for (;;) {
        const std::uint64_t micros = now_micros() - start;
        if (bytes * kMicrosPerSecond > (micros + kMicrosPerSecond / 10) * kBytesPerSecond) {
            const timespec pause{0, kPauseNanos};
            nanosleep(&pause, nullptr);
            continue;
        }
        record.micros = micros;
        const std::string line = powercut::make_line(record);
        const int written = rlog_file_write(log, "%s", line.c_str());
        const ino_t now = inode_of(path);
        if (now != inode) {
            inode = now;
            ++record.gen;  // the write wrapped the files
        }
        tell(written > 0 ? "w %x %x %llx\n" : "f %x %x %llx\n", record.seq, record.gen,
             static_cast<unsigned long long>(micros));
        bytes += line.size();
        ++record.seq;
    }
}

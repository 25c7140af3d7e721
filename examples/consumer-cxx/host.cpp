// SPDX-License-Identifier: MIT
// A C++ host built against an installed wraplog through find_package,
// through the header-only C++ face.
// Usage: host PATH   -- writes until PATH wraps once, then closes.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <wraplog.hpp>

namespace {

constexpr int kMaxFiles = 2;
// A record such as "c++ host record 0" with its line end is 18 bytes, so in a new file the count
// runs 18, 36, 54, 72 and passes 64 at the fourth; eight records are enough to wrap.
constexpr int kMaxSize = 64;
constexpr int kRecords = 8;

bool exists(const std::string &name)
{
    struct stat info {};
    return ::stat(name.c_str(), &info) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    {
        wraplog::log log(path.c_str(), kMaxFiles, kMaxSize);
        if (!log) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            return 1;
        }
        for (int i = 0; i < kRecords; ++i) {
            if (log.write("c++ host record %d\n", i) == 0) {
                std::fprintf(stderr, "record %d not written\n", i);
            }
        }
        if (log.close() != WRAPLOG_CLOSE_OK) {
            std::fprintf(stderr, "close failed\n");
            return 1;
        }
    }
    if (!exists(path + ".1")) {
        std::fprintf(stderr, "%s did not wrap into %s.1\n", path.c_str(), path.c_str());
        return 1;
    }
    std::printf("c++ host: wrote %d records, %s wrapped\n", kRecords, path.c_str());
    return 0;
}

// SPDX-License-Identifier: MIT
// Small helpers shared by the test programs: a temporary directory that
// removes itself, and reading files back as a user would.
#ifndef WRAPLOG_TEST_SUPPORT_H
#define WRAPLOG_TEST_SUPPORT_H

#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace wraplog_test {

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds.
class TempDir {
public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/wraplog-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    static int remove_entry(const char *name, const struct stat *, int, struct FTW *)
    {
        return ::remove(name);
    }
    std::string path_;
};

inline bool exists(const std::string &name)
{
    struct stat info {};
    return ::stat(name.c_str(), &info) == 0;
}

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string &name, const std::string &text)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
}

// A user the test is not: nobody (65534), or another uid when the test
// runs as nobody itself.
inline uid_t other_user()
{
    constexpr uid_t kNobody = 65534;
    constexpr uid_t kBuildUser = 4242;
    return geteuid() == kNobody ? kBuildUser : kNobody;
}

// Gives name to other_user(); false when that cannot be had here (not
// root, or a user namespace that maps no other uid): found by trying.
inline bool give_to_other_user(const std::string &name)
{
    return ::chown(name.c_str(), other_user(), other_user()) == 0;
}

// The first folder above path that other users cannot pass through
// (a private TMPDIR, say), or "" when they reach path's folder.  A test
// that plays another user against files in its own folder skips when
// that user could not reach them.
inline std::string closed_to_others_above(const std::string &path)
{
    std::string folder = path;
    while (true) {
        const std::string::size_type slash = folder.find_last_of('/');
        if (slash == std::string::npos || slash == 0) {
            return "";
        }
        folder.resize(slash);
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
            return folder;
        }
    }
}

// Lowers the file size limit and ignores SIGXFSZ, so that writing past
// the limit fails with EFBIG; both come back on lift() or at the end.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        active_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    void lift()
    {
        if (active_) {
            setrlimit(RLIMIT_FSIZE, &saved_);
            signal(SIGXFSZ, previous_);
            active_ = false;
        }
    }
    bool active() const { return active_; }

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
    bool active_ = false;
};

}  // namespace wraplog_test

#endif  // WRAPLOG_TEST_SUPPORT_H

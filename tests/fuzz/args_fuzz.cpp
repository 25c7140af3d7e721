// SPDX-License-Identifier: MIT
// The command line (tools/args.c): any arguments give a run, the help,
// the version or a usage error, never a crash.
//
// Input: the arguments after the command's name, each ended by a NUL
// (the last one by the input's end).  Names of files are looked up in
// a folder of the target's own, its working directory.
//
// What must hold:
//  - a usage error says what was wrong on standard error and ends with
//    the usage line; nothing else writes there;
//  - a run has PATH, one of the arguments, of 1 to 255 bytes; MAX_FILES
//    0 or more; MAX_SIZE 1 or more; the switches 0 or 1; -d unset or a
//    descriptor above 0 that is open; --sync-every unset or 1 to 86400;
//    --min-files unset or 0 or more;
//  - the same arguments parsed again give the same answer and options.
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"

extern "C" {
#include "wraplog_tool.h"
}

namespace {

using wraplog_fuzz::require;
using wraplog_fuzz::shown;

constexpr size_t kMaxArguments = 64;
constexpr int kMaxSyncSeconds = 24 * 60 * 60;
constexpr char kWhyStart[] = "wraplog: ";
constexpr char kUsageStart[] = "usage: wraplog ";

// The target's own folder, where the parse looks names up; nothing is
// made in it, and it goes at exit.  The fuzzer's own files (corpus,
// crashes) stay in the working directory it was started in.
char g_folder[kPathMax + 1];
std::string g_start;

void remove_folder()
{
    rmdir(g_folder);
}

// The arguments of the last parse, scribbled over.
std::vector<char> g_last_block;

// What the parse wrote on standard error, caught through a stream of
// our own put in stderr's place for the parse alone.
std::string g_said;

ssize_t catch_write(void *, const char *bytes, size_t length)
{
    g_said.append(bytes, length);
    return static_cast<ssize_t>(length);
}

struct Parsed {
    parse_result result;
    options opts;
    std::string path;  // opts.path, kept as text: the copies it points into go
    std::string said;
};

Parsed parse(const std::vector<std::string> &args)
{
    // The arguments in one block, as the kernel lays them out.  Once the
    // parse is done it is scribbled over and kept until the next parse,
    // so that anything still pointing into it reads what no argument held.
    std::vector<char> block;
    for (const std::string &arg : args) {
        block.insert(block.end(), arg.begin(), arg.end());
        block.push_back('\0');
    }
    std::vector<char *> argv;
    static char name[] = "wraplog";
    argv.push_back(name);
    for (size_t at = 0; at < block.size(); at += std::strlen(block.data() + at) + 1) {
        argv.push_back(block.data() + at);
    }
    argv.push_back(nullptr);
    Parsed parsed{};
    parsed.opts = {nullptr, 0, 0, 0, 0, 0, -1, 0, -1};
    g_said.clear();
    cookie_io_functions_t catcher{};
    catcher.write = catch_write;
    FILE *caught = fopencookie(nullptr, "w", catcher);
    require(caught != nullptr, "a stream for standard error's text");
    FILE *const saved = stderr;
    stderr = caught;
    require(chdir(g_folder) == 0, "into the target's own folder");
    parsed.result = parse_arguments(static_cast<int>(argv.size() - 1), argv.data(), &parsed.opts);
    require(chdir(g_start.c_str()) == 0, "back to the working directory");
    stderr = saved;
    fclose(caught);
    parsed.said = g_said;
    if (parsed.result == kParseRun) {
        const char *path = parsed.opts.path;
        bool among = false;
        for (size_t i = 1; i + 1 < argv.size(); ++i) {
            among = among || path == argv[i];
        }
        require(among, "PATH is one of the arguments");
        parsed.path = path;
        parsed.opts.path = nullptr;
    }
    std::fill(block.begin(), block.end(), 'x');
    g_last_block.swap(block);
    return parsed;
}

void check(const Parsed &parsed, const std::vector<std::string> &args)
{
    std::string all;
    for (const std::string &arg : args) {
        all += "'" + arg + "' ";
    }
    switch (parsed.result) {
    case kParseHelp:
    case kParseVersion:
        require(parsed.said.empty(), "help and version write nothing on standard error",
                shown(all));
        return;
    case kParseBad: {
        const std::string &said = parsed.said;
        const size_t usage = said.rfind(std::string("\n") + kUsageStart);
        require(said.compare(0, sizeof kWhyStart - 1, kWhyStart) == 0 &&
                    usage != std::string::npos && said.find('\n', usage + 1) == said.size() - 1,
                "a usage error says why, then gives the usage line",
                shown(parsed.said) + " for " + shown(all));
        return;
    }
    case kParseRun:
        break;
    default:
        wraplog_fuzz::broken("parse_arguments gives run, help, version or a usage error",
                             std::to_string(parsed.result));
    }
    const options &o = parsed.opts;
    const std::string &path = parsed.path;
    require(parsed.said.empty(), "a run writes nothing on standard error",
            shown(parsed.said) + " for " + shown(all));
    require(!path.empty() && path.size() <= kPathMax, "PATH has 1 to 255 bytes", shown(all));
    require(o.max_files >= 0, "MAX_FILES is 0 or more", shown(all));
    require(o.max_size >= 1, "MAX_SIZE is 1 or more", shown(all));
    for (const int on : {o.tee, o.timestamps, o.block}) {
        require(on == 0 || on == 1, "the switches are 0 or 1", shown(all));
    }
    require(o.ready_fd == -1 || (o.ready_fd > 0 && fcntl(o.ready_fd, F_GETFD) != -1),
            "-d is unset or an open descriptor above 0", shown(all));
    require(o.sync_every == 0 || (o.sync_every >= 1 && o.sync_every <= kMaxSyncSeconds),
            "--sync-every is unset or 1 to 86400 seconds", shown(all));
    require(o.min_files >= -1, "--min-files is unset or 0 or more", shown(all));
}

bool same(const Parsed &a, const Parsed &b)
{
    const options &x = a.opts;
    const options &y = b.opts;
    return a.result == b.result && a.path == b.path && a.said == b.said &&
           x.max_files == y.max_files &&
           x.max_size == y.max_size && x.tee == y.tee && x.timestamps == y.timestamps &&
           x.block == y.block && x.ready_fd == y.ready_fd && x.sync_every == y.sync_every &&
           x.min_files == y.min_files;
}

}  // namespace


// The folder the names are looked up in: a fresh one of our own.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *base = getenv("TMPDIR");
    snprintf(g_folder, sizeof g_folder, "%s/wraplog-args-XXXXXX", base != nullptr ? base : "/tmp");
    require(mkdtemp(g_folder) != nullptr, "a folder of the target's own");
    char start[4096];
    require(getcwd(start, sizeof start) != nullptr, "the working directory at start");
    g_start = start;
    atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> args;
    const char *text = reinterpret_cast<const char *>(data);
    size_t at = 0;
    while (at < size && args.size() < kMaxArguments) {
        const void *nul = std::memchr(text + at, '\0', size - at);
        const size_t end = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - text)
                                          : size;
        args.emplace_back(text + at, end - at);
        at = end + 1;
    }
    const Parsed first = parse(args);
    check(first, args);
    const Parsed again = parse(args);
    require(same(first, again), "the same arguments parsed again give the same answer",
            shown(first.said) + " then " + shown(again.said));
    return 0;
}

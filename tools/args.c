/* SPDX-License-Identifier: MIT */
/*
 * The command line: options, the three operands, and the checks that
 * catch a log that could never work before any file is made.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wraplog_tool.h"

enum {
    kMaxSize = INT32_MAX,
    kMaxFiles = INT32_MAX,
    kOperands = 3,
    kSuffixSize = 16, /* ".2147483647" and NUL, with room to spare */
    kMaxDescriptor = INT32_MAX,
    kMaxSyncSeconds = 24 * 60 * 60
};

static const char kUsage[] =
    "usage: wraplog [-t|--tee] [-T|--timestamps] [--block] [-d FD] "
    "[--sync-every SECONDS] [--min-files MIN] PATH MAX_FILES MAX_SIZE\n";

static const char kHelp[] =
    "Writes standard input, line by line, into PATH, a log that wraps: at\n"
    "MAX_SIZE bytes PATH becomes PATH.1, older files move up to at most\n"
    "PATH.MAX_FILES, and a fresh PATH starts.  wraplog(1) tells the rest.\n"
    "\n"
    "  PATH          the log file, at most 255 bytes, in a folder that exists\n"
    "  MAX_FILES     numbered files to keep, 0 or more (0 keeps PATH.1 only)\n"
    "  MAX_SIZE      bytes at which PATH wraps, 1 to 2147483647; k, m or g\n"
    "                after the number multiply it by 1024, 1024^2 or 1024^3\n"
    "  -t, --tee     also copy standard input to standard output\n"
    "  -T, --timestamps  start each line with the UTC time it was read\n"
    "  --block       when a write fails, stop reading and try again each second\n"
    "  -d FD         write a line end to FD once the log is open, then close it\n"
    "  --sync-every SECONDS  make the log's data durable at most that often\n"
    "  --min-files MIN  on a full disk, remove the oldest numbered files while\n"
    "                more than MIN are kept (--block keeps 1)\n"
    "  -h, --help    show this help;  --version  show the version\n"
    "\n"
    "SIGHUP opens PATH again, SIGALRM starts a fresh PATH, SIGTERM and SIGINT\n"
    "end the line in progress and stop.  Exit status: 0 when every line was\n"
    "written and the log closed cleanly; 1 when a line, the input or the close\n"
    "failed, or PATH could not be opened or another wraplog holds it; 2 for\n"
    "bad arguments.\n";

void print_help(void)
{
    fputs(kUsage, stdout);
    fputs(kHelp, stdout);
}

/* The one-line complaint about an argument, then the usage line. */
static enum parse_result bad_argument(const char *what, const char *text)
{
    if (text != NULL) {
        fprintf(stderr, "wraplog: %s (got '%s')\n", what, text);
    } else {
        fprintf(stderr, "wraplog: %s\n", what);
    }
    fputs(kUsage, stderr);
    return kParseBad;
}

/* The multiplier a size suffix stands for, or 0 for an unknown one. */
static int64_t suffix_multiplier(char suffix)
{
    switch (suffix) {
    case 'k': case 'K': return INT64_C(1) << 10;
    case 'm': case 'M': return INT64_C(1) << 20;
    case 'g': case 'G': return INT64_C(1) << 30;
    default: return 0;
    }
}

/*
 * Reads a whole number from min to max written in decimal digits, with
 * one size suffix after it when suffixes is set.  False for anything else.
 */
static int parse_number(const char *text, int64_t min, int64_t max, int suffixes,
                        int *value)
{
    const char *p = text;
    int64_t n = 0;
    if (*p < '0' || *p > '9') {
        return 0;
    }
    for (; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (*p - '0');
        if (n > max) {
            return 0;
        }
    }
    if (suffixes && *p != '\0') {
        const int64_t multiplier = suffix_multiplier(*p++);
        if (multiplier == 0 || n > max / multiplier) {
            return 0;
        }
        n *= multiplier;
    }
    if (*p != '\0' || n < min) {
        return 0;
    }
    *value = (int)n;
    return 1;
}

enum { kBlockCode = 256, kSyncEveryCode, kMinFilesCode, kVersionCode };

/* The options: the long name (NULL: -d has none) and whether a value follows. */
static const struct {
    const char *name;
    int code;
    int takes_value;
} kOptions[] = {
    {"tee", 't', 0},
    {"timestamps", 'T', 0},
    {"block", kBlockCode, 0},
    {"sync-every", kSyncEveryCode, 1},
    {"min-files", kMinFilesCode, 1},
    {"help", 'h', 0},
    {"version", kVersionCode, 0},
    {NULL, 'd', 1},
};
enum { kOptionCount = sizeof kOptions / sizeof kOptions[0] };

/* One option, with its value (NULL for none); kParseRun to go on. */
static enum parse_result take_option(int code, const char *value, struct options *opts)
{
    int ok = 1;
    switch (code) {
    case 't': opts->tee = 1; break;
    case 'T': opts->timestamps = 1; break;
    case kBlockCode: opts->block = 1; break;
    case 'h': return kParseHelp;
    case kVersionCode: return kParseVersion;
    case 'd': ok = parse_number(value, 0, kMaxDescriptor, 0, &opts->ready_fd); break;
    case kMinFilesCode: ok = parse_number(value, 0, kMaxFiles, 0, &opts->min_files); break;
    default: ok = parse_number(value, 1, kMaxSyncSeconds, 0, &opts->sync_every); break;
    }
    return ok ? kParseRun
              : bad_argument(code == kMinFilesCode ? "--min-files needs a whole number from 0 up"
                             : code == 'd'         ? "-d needs a file descriptor number"
                                                   : "--sync-every needs a whole number of "
                                                     "seconds from 1 to 86400",
                             value);
}

/* The option a long name, or a beginning of exactly one, stands for; -1 for none. */
static int find_long(const char *name, size_t length)
{
    int found = -1;
    int matches = 0;
    for (int i = 0; i < kOptionCount; ++i) {
        if (kOptions[i].name != NULL && strncmp(kOptions[i].name, name, length) == 0) {
            if (kOptions[i].name[length] == '\0') {
                return i;
            }
            found = i;
            ++matches;
        }
    }
    return matches == 1 ? found : -1;
}

static int find_short(char letter)
{
    for (int i = 0; i < kOptionCount; ++i) {
        if (kOptions[i].code == letter) {
            return i;
        }
    }
    return -1;
}

/* --NAME, --NAME=VALUE or --NAME VALUE (then the next argument, *at moves on). */
static enum parse_result take_long(int argc, char **argv, int *at, struct options *opts)
{
    const char *element = argv[*at];
    const char *equals = strchr(element, '=');
    const int i = find_long(element + 2, equals != NULL ? (size_t)(equals - element - 2)
                                                        : strlen(element + 2));
    if (i < 0) {
        return bad_argument("unknown option", element);
    }
    if (!kOptions[i].takes_value && equals != NULL) {
        return bad_argument("this option takes no value", element);
    }
    if (kOptions[i].takes_value && equals == NULL && *at + 1 >= argc) {
        return bad_argument("this option needs a value after it", element);
    }
    const char *value = !kOptions[i].takes_value ? NULL : equals != NULL ? equals + 1 : argv[++*at];
    return take_option(kOptions[i].code, value, opts);
}

/* -X or a bundle such as -tT; -d takes the rest of the bundle or the next argument. */
static enum parse_result take_short(int argc, char **argv, int *at, struct options *opts)
{
    const char *element = argv[*at];
    for (const char *c = element + 1; *c != '\0'; ++c) {
        const int i = find_short(*c);
        if (i < 0) {
            char what[32];
            snprintf(what, sizeof what, "unknown option -%c", *c);
            return bad_argument(element[2] == '\0' ? "unknown option" : what, element);
        }
        if (kOptions[i].takes_value && c[1] == '\0' && *at + 1 >= argc) {
            return bad_argument("this option needs a value after it", "-d");
        }
        const char *value = !kOptions[i].takes_value ? NULL : c[1] != '\0' ? c + 1 : argv[++*at];
        const enum parse_result result = take_option(kOptions[i].code, value, opts);
        if (result != kParseRun || value != NULL) {
            return result;
        }
    }
    return kParseRun;
}

/*
 * Sorts the arguments into options and the three operands, in order, so
 * that PATH MAX_FILES MAX_SIZE keep their places among the options.  A
 * lone '-' and a '-' before a digit ("-5", a bad number) are operands,
 * and so is every argument after "--".
 */
static enum parse_result split_arguments(int argc, char **argv, struct options *opts,
                                         const char **operands, int *count)
{
    int options_end = 0;
    for (int at = 1; at < argc; ++at) {
        const char *arg = argv[at];
        enum parse_result result = kParseRun;
        if (options_end || arg[0] != '-' || arg[1] == '\0' || (arg[1] >= '0' && arg[1] <= '9')) {
            if (*count == kOperands) {
                return bad_argument("one argument too many: give PATH MAX_FILES MAX_SIZE", arg);
            }
            operands[(*count)++] = arg;
        } else if (strcmp(arg, "--") == 0) {
            options_end = 1;
        } else {
            result = arg[1] == '-' ? take_long(argc, argv, &at, opts)
                                   : take_short(argc, argv, &at, opts);
        }
        if (result != kParseRun) {
            return result;
        }
    }
    return kParseRun;
}

/*
 * PATH's folder must exist and, unless PATH is a device or FIFO that is
 * there already, take the writer's new files (PATH, PATH.lock, the wraps).
 * Found here, it is a bad argument, and nothing is made.
 */
static enum parse_result check_folder(const char *path)
{
    char folder[kPathMax + 1];
    char what[kPathMax + 96];
    split_path(path, folder);
    struct stat info;
    if (stat(folder, &info) != 0) {
        snprintf(what, sizeof what, "PATH's folder '%s' cannot be used: %s", folder,
                 errno == ENOENT ? "it does not exist" : strerror(errno));
        return bad_argument(what, path);
    }
    if (!S_ISDIR(info.st_mode)) {
        snprintf(what, sizeof what, "PATH's folder '%s' is not a folder", folder);
        return bad_argument(what, path);
    }
    struct stat target;
    const int found = stat(path, &target) == 0;
    if (found && S_ISDIR(target.st_mode)) {
        snprintf(what, sizeof what, "PATH is a folder; name a file inside it, e.g. %.*s/current",
                 (int)(sizeof what - 64), path);
        return bad_argument(what, path);
    }
    const int special = found && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode);
    if (!special && faccessat(AT_FDCWD, folder, W_OK | X_OK, AT_EACCESS) != 0) {
        snprintf(what, sizeof what, "PATH's folder '%s' cannot take the log's files: %s",
                 folder, errno == EACCES ? "this user may not write it" : strerror(errno));
        return bad_argument(what, path);
    }
    return kParseRun;
}

/*
 * The folder's name limit must leave room for the longest name beside
 * PATH: PATH.lock, or PATH.MAX_FILES.  A folder that cannot be asked
 * passes: opening the log then says what is wrong with it.
 */
static enum parse_result check_names(const struct options *opts)
{
    char folder[kPathMax + 1];
    char suffix[kSuffixSize];
    const char *name = split_path(opts->path, folder);
    const long name_max = pathconf(folder, _PC_NAME_MAX);
    snprintf(suffix, sizeof suffix, ".%d", opts->max_files > 1 ? opts->max_files : 1);
    if (strlen(suffix) <= (size_t)kLockSuffixLength) {
        strcpy(suffix, kLockSuffix);
    }
    if (name_max < 0 || *name == '\0' || strlen(name) + strlen(suffix) <= (size_t)name_max) {
        return kParseRun;
    }
    char what[128];
    snprintf(what, sizeof what,
             "PATH's file name leaves no room for '%s' in its folder, "
             "whose names have at most %ld bytes", suffix, name_max);
    return bad_argument(what, opts->path);
}

/*
 * -d FD names a descriptor the command was given: open at start, and not
 * standard input.  Anything else would later be one of the command's own
 * (the lock, the log), written to and closed as if it were the reader's.
 */
static enum parse_result check_ready_fd(int fd)
{
    char number[kSuffixSize];
    snprintf(number, sizeof number, "%d", fd);
    if (fd == STDIN_FILENO) {
        return bad_argument("-d cannot name standard input", number);
    }
    if (fd > STDIN_FILENO && fcntl(fd, F_GETFD) == -1) {
        return bad_argument("-d names a descriptor that is not open", number);
    }
    return kParseRun;
}

enum parse_result parse_arguments(int argc, char **argv, struct options *opts)
{
    static const char *const kNames[] = {"PATH", "MAX_FILES", "MAX_SIZE"};
    const char *operands[kOperands] = {NULL, NULL, NULL};
    int count = 0;
    const enum parse_result split = split_arguments(argc, argv, opts, operands, &count);
    if (split != kParseRun) {
        return split;
    }
    if (count < kOperands) {
        char what[64];
        snprintf(what, sizeof what, "%s is missing: give PATH MAX_FILES MAX_SIZE",
                 kNames[count]);
        return bad_argument(what, NULL);
    }
    const size_t path_length = strlen(operands[0]);
    if (path_length == 0 || path_length > kPathMax) {
        return bad_argument("PATH must be a file name of 1 to 255 bytes", operands[0]);
    }
    opts->path = operands[0];
    if (!parse_number(operands[1], 0, kMaxFiles, 0, &opts->max_files)) {
        return bad_argument("MAX_FILES must be a whole number from 0 up", operands[1]);
    }
    if (!parse_number(operands[2], 1, kMaxSize, 1, &opts->max_size)) {
        return bad_argument("MAX_SIZE must be a whole number of bytes from 1 to "
                            "2147483647, optionally followed by k, m or g",
                            operands[2]);
    }
    if (check_ready_fd(opts->ready_fd) != kParseRun || check_folder(opts->path) != kParseRun) {
        return kParseBad;
    }
    return check_names(opts);
}

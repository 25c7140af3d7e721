/* SPDX-License-Identifier: MIT */
/*
 * The command line: options, the three operands, and the checks that
 * catch a log that could never work before any file is made.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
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
    "[--sync-every SECONDS] PATH MAX_FILES MAX_SIZE\n";

static const char kHelp[] =
    "Writes standard input, line by line, into PATH, a log that wraps: when\n"
    "PATH reaches MAX_SIZE bytes it becomes PATH.1, older files move up to at\n"
    "most PATH.MAX_FILES, and a fresh PATH starts.\n"
    "\n"
    "  PATH         the log file; its folder must exist (at most 255 bytes)\n"
    "  MAX_FILES    numbered files to keep, 0 or more (0 keeps PATH.1 only)\n"
    "  MAX_SIZE     bytes at which PATH wraps, 1 to 2147483647; k, m or g\n"
    "               (or K, M, G) after the number multiply it by 1024,\n"
    "               1024^2 or 1024^3\n"
    "  -t, --tee    also copy standard input to standard output unchanged\n"
    "  -T, --timestamps\n"
    "               start each line with the UTC time it was read, as in\n"
    "               2026-12-23T07:36:28.123456Z\n"
    "  --block      when a write fails, stop reading (the writer then waits)\n"
    "               and try again about once a second, so no line is dropped\n"
    "  -d FD        write a line end to descriptor FD once the log is open and\n"
    "               locked, then close it (readiness for a supervisor)\n"
    "  --sync-every SECONDS\n"
    "               make the log's data durable (fdatasync) at most that often\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "Whole lines are packed into records of up to 1024 bytes; a longer line\n"
    "is written in pieces.  NUL bytes are dropped, and an unfinished last line\n"
    "gets a line end.  One wraplog at a time writes PATH: it holds a lock on\n"
    "PATH.lock.  If the log loses its file it is opened again, at most once a\n"
    "second, and a line in the log tells how many lines were lost.  SIGHUP\n"
    "opens it again at once if it lost its file or PATH is another file;\n"
    "SIGALRM starts a fresh PATH at the next line end; SIGTERM and SIGINT end\n"
    "the line in progress, close the log and end.  A restart goes on with the\n"
    "same files: numbered files are moved up, never replaced out of order.\n"
    "Exit status: 0 when every line was written and the log closed cleanly,\n"
    "1 when a line, the input or the close failed, PATH could not be opened\n"
    "or another wraplog holds it, 2 for bad arguments.\n";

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

/* "-5" is a (bad) number for MAX_FILES, not an option. */
static int looks_like_option(const char *arg)
{
    return arg[0] == '-' && arg[1] != '\0' && !(arg[1] >= '0' && arg[1] <= '9');
}

/* Sets the flag an option names; false for an unknown option. */
static int take_flag(const char *arg, struct options *opts)
{
    if (strcmp(arg, "-t") == 0 || strcmp(arg, "--tee") == 0) {
        opts->tee = 1;
    } else if (strcmp(arg, "-T") == 0 || strcmp(arg, "--timestamps") == 0) {
        opts->timestamps = 1;
    } else if (strcmp(arg, "--block") == 0) {
        opts->block = 1;
    } else {
        return 0;
    }
    return 1;
}

/* An option that takes a value: -d FD, --sync-every SECONDS.  kParseRun or kParseBad. */
static enum parse_result take_valued(const char *arg, const char *value, struct options *opts)
{
    if (value == NULL) {
        return bad_argument("this option needs a value after it", arg);
    }
    if (strcmp(arg, "-d") == 0) {
        if (!parse_number(value, 0, kMaxDescriptor, 0, &opts->ready_fd)) {
            return bad_argument("-d needs a file descriptor number", value);
        }
    } else if (!parse_number(value, 1, kMaxSyncSeconds, 0, &opts->sync_every)) {
        return bad_argument("--sync-every needs a whole number of seconds from 1 to 86400",
                            value);
    }
    return kParseRun;
}

static int takes_value(const char *arg)
{
    return strcmp(arg, "-d") == 0 || strcmp(arg, "--sync-every") == 0;
}

/* Sorts the arguments into options and the three operands, in order. */
static enum parse_result split_arguments(int argc, char **argv, struct options *opts,
                                         const char **operands, int *count)
{
    int options_end = 0;
    *count = 0;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (!options_end && looks_like_option(arg)) {
            if (strcmp(arg, "--") == 0) {
                options_end = 1;
            } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
                return kParseHelp;
            } else if (strcmp(arg, "--version") == 0) {
                return kParseVersion;
            } else if (takes_value(arg)) {
                const char *value = i + 1 < argc ? argv[++i] : NULL;
                if (take_valued(arg, value, opts) != kParseRun) {
                    return kParseBad;
                }
            } else if (!take_flag(arg, opts)) {
                return bad_argument("unknown option", arg);
            }
        } else if (*count < kOperands) {
            operands[(*count)++] = arg;
        } else {
            return bad_argument("one argument too many: give PATH MAX_FILES MAX_SIZE",
                                arg);
        }
    }
    return kParseRun;
}

/*
 * The longest name the log makes beside PATH, as a suffix: ".lock", or
 * ".N" for the highest numbered file, PATH.MAX_FILES (PATH.1 when
 * MAX_FILES is 0).
 */
static size_t longest_suffix(int max_files)
{
    char numbered[kSuffixSize];
    const int length = snprintf(numbered, sizeof numbered, ".%d",
                                max_files > 1 ? max_files : 1);
    return length > kLockSuffixLength ? (size_t)length : (size_t)kLockSuffixLength;
}

/*
 * True when the folder's name limit leaves room for the longest name
 * beside PATH.  A folder that cannot be asked passes: opening the log
 * then says what is wrong with it.
 */
static int names_fit(const char *path, int max_files, long *name_max)
{
    char folder[kPathMax + 1];
    const char *slash = strrchr(path, '/');
    const char *name = slash != NULL ? slash + 1 : path;
    if (slash == NULL) {
        strcpy(folder, ".");
    } else if (slash == path) {
        strcpy(folder, "/");
    } else {
        memcpy(folder, path, (size_t)(slash - path));
        folder[slash - path] = '\0';
    }
    errno = 0;
    *name_max = pathconf(folder, _PC_NAME_MAX);
    if (*name_max < 0 || *name == '\0') {
        return 1;
    }
    return strlen(name) + longest_suffix(max_files) <= (size_t)*name_max;
}

static enum parse_result check_names(const struct options *opts)
{
    long name_max = 0;
    if (names_fit(opts->path, opts->max_files, &name_max)) {
        return kParseRun;
    }
    char what[128];
    char suffix[kSuffixSize];
    if (longest_suffix(opts->max_files) == (size_t)kLockSuffixLength) {
        strcpy(suffix, kLockSuffix);
    } else {
        snprintf(suffix, sizeof suffix, ".%d", opts->max_files);
    }
    snprintf(what, sizeof what,
             "PATH's file name leaves no room for '%s' in its folder, "
             "whose names have at most %ld bytes", suffix, name_max);
    return bad_argument(what, opts->path);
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
    return check_names(opts);
}

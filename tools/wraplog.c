/*
 * wraplog, the command: standard input into a bounded, wrapping log.
 *
 *     my-daemon 2>&1 | wraplog /var/log/my-daemon.log 5 1M
 *
 * Each input line, with its line end, becomes one record of the log.  A
 * line longer than a record holds goes out as several records in a row;
 * NUL bytes are dropped, since the library ends a record at one.  Trouble
 * with the log never stops the pipeline: failed records are counted and
 * reading goes on.  End of input, SIGTERM, SIGINT or SIGHUP close the log.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <wraplog.h>

extern const char wraplog_tool_version[];

enum {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kReadBufferSize = 64 * 1024,
    kRecordMax = WRAPLOG_RECORD_MAX,
    kPathMax = WRAPLOG_PATH_MAX,
    kMaxSize = INT32_MAX,
    kMaxFiles = INT32_MAX
};

static const char kUsage[] = "usage: wraplog [-t|--tee] PATH MAX_FILES MAX_SIZE\n";

static const char kHelp[] =
    "Writes standard input, line by line, into PATH, a log that wraps: when\n"
    "PATH reaches MAX_SIZE bytes it becomes PATH.1, older files move up to at\n"
    "most PATH.MAX_FILES, and a fresh PATH starts.\n"
    "\n"
    "  PATH         the log file; its folder must exist (at most 255 bytes)\n"
    "  MAX_FILES    numbered files to keep, 0 or more (0 keeps PATH.1 only)\n"
    "  MAX_SIZE     bytes at which PATH wraps, 1 to 2147483647; K, M or G\n"
    "               after the number multiply it by 1024, 1024^2 or 1024^3\n"
    "  -t, --tee    also copy standard input to standard output unchanged\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "A line longer than 1024 bytes is written as several records; NUL bytes\n"
    "are dropped.  SIGTERM, SIGINT and SIGHUP close the log and end it.\n"
    "Exit status: 0 when every record was written and the log closed cleanly,\n"
    "1 when a record, the input or the close failed, or PATH could not be\n"
    "opened, 2 for bad arguments.\n";

/* ---- Arguments ---------------------------------------------------------- */

struct options {
    const char *path;
    int max_files;
    int max_size;
    int tee;
};

enum parse_result { kParseRun, kParseHelp, kParseVersion, kParseBad };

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
    case 'K': return INT64_C(1) << 10;
    case 'M': return INT64_C(1) << 20;
    case 'G': return INT64_C(1) << 30;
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
            } else if (strcmp(arg, "-t") == 0 || strcmp(arg, "--tee") == 0) {
                opts->tee = 1;
            } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
                return kParseHelp;
            } else if (strcmp(arg, "--version") == 0) {
                return kParseVersion;
            } else {
                return bad_argument("unknown option", arg);
            }
        } else if (*count < 3) {
            operands[(*count)++] = arg;
        } else {
            return bad_argument("one argument too many: give PATH MAX_FILES MAX_SIZE",
                                arg);
        }
    }
    return kParseRun;
}

static enum parse_result parse_arguments(int argc, char **argv, struct options *opts)
{
    static const char *const kNames[] = {"PATH", "MAX_FILES", "MAX_SIZE"};
    const char *operands[3] = {NULL, NULL, NULL};
    int count = 0;
    const enum parse_result split = split_arguments(argc, argv, opts, operands, &count);
    if (split != kParseRun) {
        return split;
    }
    if (count < 3) {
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
                            "2147483647, optionally followed by K, M or G",
                            operands[2]);
    }
    return kParseRun;
}

/* ---- Signals ------------------------------------------------------------ */

static volatile sig_atomic_t stop_requested = 0;
static int stop_pipe[2] = {-1, -1};

/*
 * Marks the stop and wakes the wait for input through the pipe, so a
 * signal that lands just before the wait is not lost to a read that
 * would block.
 */
static void request_stop(int signal_number)
{
    (void)signal_number;
    const int saved = errno;
    stop_requested = 1;
    if (write(stop_pipe[1], "", 1) < 0) {
        /* full pipe: a wake-up is already there */
    }
    errno = saved;
}

static int make_stop_pipe(void)
{
    if (pipe(stop_pipe) != 0) {
        return 0;
    }
    for (int i = 0; i < 2; ++i) {
        fcntl(stop_pipe[i], F_SETFD, FD_CLOEXEC);
        fcntl(stop_pipe[i], F_SETFL, fcntl(stop_pipe[i], F_GETFL) | O_NONBLOCK);
    }
    return 1;
}

/*
 * SIGTERM, SIGINT and SIGHUP stop the tool once the input in hand is
 * written.  No SA_RESTART, so a blocking call returns EINTR.  A signal
 * ignored at start (nohup, a background job) stays ignored.  SIGPIPE is
 * ignored: a --tee reader that goes away must not end the logging.
 */
static void install_signal_handlers(void)
{
    static const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, NULL);
    if (!make_stop_pipe()) {
        fprintf(stderr, "wraplog: cannot make a pipe: %s; signals end the tool at once\n",
                strerror(errno));
        return;
    }
    action.sa_handler = request_stop;
    for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i) {
        struct sigaction previous;
        if (sigaction(kStopSignals[i], NULL, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            sigaction(kStopSignals[i], &action, NULL);
        }
    }
}

/* ---- The log side ------------------------------------------------------- */

struct sink {
    file_log_handle *log;
    const char *path;
    int tee;
    int tee_broken;
    int input_failed;
    unsigned long long records;
    unsigned long long failed;
    size_t pending; /* bytes of the current record held in record[] */
    char record[kRecordMax];
};

/* Writes one record of 1..kRecordMax bytes; counts and reports a failure. */
static void write_record(struct sink *sink, const char *bytes, size_t length)
{
    errno = 0;
    const int written = rlog_file_write(sink->log, "%.*s", (int)length, bytes);
    ++sink->records;
    if (written == (int)length) {
        return;
    }
    if (sink->failed++ == 0) {
        const int reason = errno;
        fprintf(stderr, "wraplog: %s: a record was not written%s%s; logging goes on\n",
                sink->path, reason != 0 ? ": " : "", reason != 0 ? strerror(reason) : "");
    }
}

static void flush_pending(struct sink *sink)
{
    if (sink->pending > 0) {
        write_record(sink, sink->record, sink->pending);
        sink->pending = 0;
    }
}

/*
 * Cuts NUL-free text into records: each ends at a line end or when it
 * holds kRecordMax bytes.  A record that lies whole in the text is
 * written from there; the rest waits in record[] for more input.
 */
static void add_text(struct sink *sink, const char *text, size_t length)
{
    while (length > 0) {
        const size_t room = kRecordMax - sink->pending;
        size_t take = length < room ? length : room;
        const char *line_end = memchr(text, '\n', take);
        if (line_end != NULL) {
            take = (size_t)(line_end - text) + 1;
        }
        const int complete = line_end != NULL || take == room;
        if (complete && sink->pending == 0) {
            write_record(sink, text, take);
        } else {
            memcpy(sink->record + sink->pending, text, take);
            sink->pending += take;
            if (complete) {
                flush_pending(sink);
            }
        }
        text += take;
        length -= take;
    }
}

/* Removes the NUL bytes from bytes[0..length) in place; the new length. */
static size_t drop_nuls(char *bytes, size_t length)
{
    char *nul = memchr(bytes, '\0', length);
    if (nul == NULL) {
        return length;
    }
    char *out = nul;
    for (const char *in = nul + 1; in < bytes + length; ++in) {
        if (*in != '\0') {
            *out++ = *in;
        }
    }
    return (size_t)(out - bytes);
}

/* ---- Standard input and output ------------------------------------------ */

/* Waits until fd can be written (a non-blocking standard output). */
static void wait_writable(int fd)
{
    fd_set out;
    FD_ZERO(&out);
    FD_SET(fd, &out);
    select(fd + 1, NULL, &out, NULL, NULL);
}

/* Copies the bytes to standard output until it fails; then it stays off. */
static void tee_out(struct sink *sink, const char *bytes, size_t length)
{
    while (length > 0 && !sink->tee_broken) {
        const ssize_t written = write(STDOUT_FILENO, bytes, length);
        if (written >= 0) {
            bytes += written;
            length -= (size_t)written;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_writable(STDOUT_FILENO);
        } else if (errno == EINTR) {
            if (stop_requested) {
                return; /* a reader that does not read must not hold up the stop */
            }
        } else {
            fprintf(stderr, "wraplog: standard output: %s; copying stops, logging goes on\n",
                    strerror(errno));
            sink->tee_broken = 1;
        }
    }
}

/* Waits until there is input or a stop; false when waiting failed. */
static int wait_readable(void)
{
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    const nfds_t count = stop_pipe[0] >= 0 ? 2 : 1;
    if (poll(fds, count, -1) >= 0 || errno == EINTR || errno == EAGAIN) {
        return 1; /* the caller looks at stop_requested, then reads */
    }
    fprintf(stderr, "wraplog: standard input: %s\n", strerror(errno));
    return 0;
}

/* Reads standard input to its end or a stop signal, writing it out. */
static void pump(struct sink *sink)
{
    static char buffer[kReadBufferSize];
    while (!stop_requested) {
        if (!wait_readable()) {
            sink->input_failed = 1;
            break;
        }
        if (stop_requested) {
            break;
        }
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            fprintf(stderr, "wraplog: standard input: %s\n", strerror(errno));
            sink->input_failed = 1;
            break;
        }
        if (sink->tee) {
            tee_out(sink, buffer, (size_t)got);
        }
        add_text(sink, buffer, drop_nuls(buffer, (size_t)got));
    }
    flush_pending(sink); /* a last line without a line end, or a cut one */
}

/* A closed standard stream gets /dev/null, so the log never lands on it. */
static void fill_closed_standard_fds(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (open("/dev/null", O_RDWR) != fd) {
                return;
            }
        }
    }
}

/* ---- Ending ------------------------------------------------------------- */

static const char *close_failure(int result)
{
    switch (result) {
    case WRAPLOG_CLOSE_NO_STREAM: return "closing the log failed: a wrap had lost the file";
    case WRAPLOG_CLOSE_MUTEX_FAILED: return "closing the log failed: its mutex would not go";
    case WRAPLOG_CLOSE_STREAM_FAILED: return "closing the log failed: the last write-out failed";
    default: return "closing the log failed";
    }
}

/* One line on what failed, if anything did; the exit status. */
static int summarise(const struct sink *sink, int close_result)
{
    if (sink->failed == 0 && !sink->input_failed && close_result == WRAPLOG_CLOSE_OK) {
        return kExitOk;
    }
    fprintf(stderr, "wraplog: %s:", sink->path);
    const char *separator = " ";
    if (sink->failed > 0) {
        fprintf(stderr, "%s%llu of %llu records not written", separator, sink->failed,
                sink->records);
        separator = "; ";
    }
    if (sink->input_failed) {
        fprintf(stderr, "%sreading standard input failed", separator);
        separator = "; ";
    }
    if (close_result != WRAPLOG_CLOSE_OK) {
        fprintf(stderr, "%s%s", separator, close_failure(close_result));
    }
    fputc('\n', stderr);
    return kExitFailed;
}

static int run(const struct options *opts)
{
    static struct sink sink;
    sink.path = opts->path;
    sink.tee = opts->tee;
    errno = 0;
    sink.log = file_log_init(opts->path, opts->max_files, opts->max_size);
    if (sink.log == NULL) {
        const int reason = errno;
        fprintf(stderr, "wraplog: cannot open log '%s'%s%s\n", opts->path,
                reason != 0 ? ": " : "", reason != 0 ? strerror(reason) : "");
        return kExitFailed;
    }
    install_signal_handlers();
    pump(&sink);
    errno = 0;
    const int close_result = file_log_close(sink.log);
    return summarise(&sink, close_result);
}

int main(int argc, char **argv)
{
    fill_closed_standard_fds();
    struct options opts = {NULL, 0, 0, 0};
    switch (parse_arguments(argc, argv, &opts)) {
    case kParseHelp:
        fputs(kUsage, stdout);
        fputs(kHelp, stdout);
        return kExitOk;
    case kParseVersion:
        printf("wraplog %s\n", wraplog_tool_version);
        return kExitOk;
    case kParseBad:
        return kExitUsage;
    case kParseRun:
        break;
    }
    return run(&opts);
}

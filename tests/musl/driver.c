/* SPDX-License-Identifier: MIT */
/*
 * The library as a C host built against musl sees it.  musl's stdio
 * differs from glibc's where the library leans on it: a failed write
 * drops the stream's buffer and sets the error flag.  The file-safety
 * cases check the rules whose calls (openat, fdopen, fchmod) run through
 * musl too.  Each case runs in
 * a folder of its own inside one mkdtemp folder, removed at the end.
 * Prints each failed check, a line per case, then "N passed, M failed";
 * exits 1 when a case failed.
 */
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wraplog.h>

enum {
    NAME_BUFFER = 512,     /* any path the driver makes */
    BASE_MAX = 128,        /* longest case folder: leaves room for 255-byte paths */
    OPEN_FDS_MAX = 16,     /* folders nftw keeps open while removing */
    WRAP_FILES = 3,        /* max_files of the wrap sequence */
    WRAP_RECORDS = 7,      /* records of the wrap sequence, each a wrap */
    LONG_RECORD = WRAPLOG_RECORD_MAX + 500,
    LIMITED_RECORDS = 20,  /* records written under the file size limit */
    FIFO_RECORDS = 50,
    FIFO_MAX_SIZE = 100,   /* a wrap is due every few records */
    WRITERS = 4,
    WRITER_RECORDS = 2000,
    WRITER_MAX_FILES = 256, /* more than the wraps, so nothing is lost */
    WRITER_MAX_SIZE = 4096,
    READ_CHUNK = 4096
};

static const char NOTICE_HEAD[] = "Time taken in wrapping trace files ";
static const char NOTICE_TAIL[] = " micro secs\n";
static const char FIFO_FORMAT[] = "fifo record %02d ........................\n";
static const char WRITER_FORMAT[] = "writer %d record %04d ..........................\n";

/* One case as it runs: its folder, its name and its failed checks. */
struct case_run {
    const char *name;
    char dir[NAME_BUFFER];
    int failures;
};

static void expect(struct case_run *run, int ok, const char *format, ...)
    WRAPLOG_PRINTF(3, 4);

static void expect(struct case_run *run, int ok, const char *format, ...)
{
    va_list args;
    if (ok) {
        return;
    }
    ++run->failures;
    printf("  %s: ", run->name);
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
}

/* ---- Files ------------------------------------------------------------ */

/* Names never come near NAME_BUFFER: main keeps the base folder short. */
static void in_dir(char *out, const struct case_run *run, const char *leaf)
{
    if (snprintf(out, NAME_BUFFER, "%s/%s", run->dir, leaf) >= NAME_BUFFER) {
        abort();
    }
}

static void numbered(char *out, const char *path, int k)
{
    if (snprintf(out, NAME_BUFFER, "%s.%d", path, k) >= NAME_BUFFER) {
        abort();
    }
}

static int exists(const char *name)
{
    struct stat info;
    return lstat(name, &info) == 0;
}

static int exists_numbered(const char *path, int k)
{
    char name[NAME_BUFFER];
    numbered(name, path, k);
    return exists(name);
}

/* The whole file, NUL-terminated, in a heap block; NULL if unreadable. */
static char *read_all(const char *name, size_t *length)
{
    FILE *file = fopen(name, "rb");
    char *text = NULL;
    size_t size = 0;
    size_t got;
    if (file == NULL) {
        return NULL;
    }
    do {
        char *grown = realloc(text, size + READ_CHUNK + 1);
        if (grown == NULL) {
            free(text);
            fclose(file);
            return NULL;
        }
        text = grown;
        got = fread(text + size, 1, READ_CHUNK, file);
        size += got;
    } while (got == READ_CHUNK);
    fclose(file);
    text[size] = '\0';
    *length = size;
    return text;
}

/* The text after the timing notice when it starts with one, else all of it. */
static const char *after_notice(const char *text)
{
    const char *end;
    if (strncmp(text, NOTICE_HEAD, sizeof NOTICE_HEAD - 1) != 0) {
        return text;
    }
    end = strchr(text, '\n');
    if (end == NULL || (size_t)(end + 1 - text) < sizeof NOTICE_TAIL - 1 ||
        strncmp(end + 1 - (sizeof NOTICE_TAIL - 1), NOTICE_TAIL, sizeof NOTICE_TAIL - 1) != 0) {
        return text;
    }
    return end + 1;
}

/* True when the file holds exactly a notice, or a notice and then want. */
static int holds_after_notice(const char *name, const char *want, int notice_required)
{
    size_t length = 0;
    char *text = read_all(name, &length);
    int ok = 0;
    if (text != NULL) {
        const char *rest = after_notice(text);
        ok = strcmp(rest, want) == 0 && (!notice_required || rest != text);
        free(text);
    }
    return ok;
}

static int remove_entry(const char *name, const struct stat *info, int type, struct FTW *walk)
{
    (void)info;
    (void)type;
    (void)walk;
    return remove(name);
}

/* Lowers only the soft file size limit: a root process cannot raise a
 * lowered hard limit again. */
static int limit_file_size(rlim_t bytes, struct rlimit *saved)
{
    struct rlimit lowered;
    if (getrlimit(RLIMIT_FSIZE, saved) != 0) {
        return -1;
    }
    lowered = *saved;
    lowered.rlim_cur = bytes;
    return setrlimit(RLIMIT_FSIZE, &lowered);
}

static void restore_file_size(const struct rlimit *saved)
{
    setrlimit(RLIMIT_FSIZE, saved);
}

/* ---- Cases -------------------------------------------------------------- */

/* A path of exactly length bytes in the case's folder. */
static void path_of_length(char *out, const struct case_run *run, size_t length)
{
    size_t used;
    in_dir(out, run, "");
    used = strlen(out);
    while (used < length) {
        out[used++] = 'n';
    }
    out[length] = '\0';
}

static void open_and_close_codes(struct case_run *run)
{
    char path[NAME_BUFFER];
    char gone[NAME_BUFFER];
    char first[NAME_BUFFER];
    struct rlimit saved;
    file_log_handle *log;

    expect(run, file_log_init(NULL, 1, 1) == NULL, "a NULL path opened");
    expect(run, file_log_init("", 1, 1) == NULL, "an empty path opened");
    in_dir(path, run, "missing/app.log");
    expect(run, file_log_init(path, 1, 1) == NULL, "a path in a missing folder opened");
    path_of_length(path, run, WRAPLOG_PATH_MAX + 1);
    expect(run, file_log_init(path, 1, 1) == NULL, "a path of 256 bytes opened");
    expect(run, !exists(path), "a path of 256 bytes was created");
    path_of_length(path, run, WRAPLOG_PATH_MAX);
    log = file_log_init(path, 1, 1);
    expect(run, log != NULL, "a path of 255 bytes did not open");
    expect(run, file_log_close(log) == WRAPLOG_CLOSE_OK, "closing an open log did not give 0");
    expect(run, file_log_close(NULL) == WRAPLOG_CLOSE_NULL, "closing NULL did not give 2");

    /* The folder goes away after a wrap: the next wrap cannot reopen. */
    in_dir(gone, run, "gone");
    mkdir(gone, 0700);
    in_dir(path, run, "gone/app.log");
    numbered(first, path, 1);
    log = file_log_init(path, 1, 1);
    expect(run, log != NULL && rlog_file_write(log, "first\n") == 6, "first record lost");
    remove(first);
    remove(path);
    rmdir(gone);
    expect(run, rlog_file_write(log, "second\n") == 0, "a failed wrap reported success");
    expect(run, file_log_close(log) == WRAPLOG_CLOSE_NO_STREAM,
           "closing a log that lost its stream did not give 3");

    /* A wrap writes its notice out at once: one the file cannot take is
       dropped there, and the close has nothing left to fail on. */
    in_dir(path, run, "notice.log");
    log = file_log_init(path, 1, 1);
    expect(run, log != NULL, "notice.log did not open");
    if (limit_file_size(0, &saved) != 0) {
        expect(run, 0, "could not lower the file size limit");
        file_log_close(log);
        return;
    }
    rlog_file_write(log, "x");
    expect(run, file_log_close(log) == WRAPLOG_CLOSE_OK,
           "a close after a notice the file could not take did not give 0");
    restore_file_size(&saved);
}

static void wrap_sequence(struct case_run *run)
{
    char path[NAME_BUFFER];
    char name[NAME_BUFFER];
    char record[NAME_BUFFER];
    file_log_handle *log;
    int k;

    in_dir(path, run, "app.log");
    log = file_log_init(path, WRAP_FILES, 1);  /* every record wraps */
    expect(run, log != NULL, "app.log did not open");
    for (k = 1; k <= WRAP_RECORDS; ++k) {
        const int kept = k < WRAP_FILES ? k : WRAP_FILES;
        int j;
        const int n = snprintf(record, sizeof record, "record %d\n", k);
        expect(run, rlog_file_write(log, "record %d\n", k) == n, "record %d not written", k);
        /* P.j holds record k-j+1, after the notice unless it is record 1. */
        for (j = 1; j <= kept; ++j) {
            snprintf(record, sizeof record, "record %d\n", k - j + 1);
            numbered(name, path, j);
            expect(run, holds_after_notice(name, record, k - j + 1 > 1),
                   "after record %d, %s does not hold just record %d", k, name, k - j + 1);
        }
        expect(run, !exists_numbered(path, kept + 1), "after record %d, .%d exists", k, kept + 1);
    }
    /* The fresh P's notice waits in the buffer until the close. */
    expect(run, file_log_close(log) == WRAPLOG_CLOSE_OK, "close did not give 0");
    expect(run, holds_after_notice(path, "", 1), "P does not hold just the notice");
}

static void long_record(struct case_run *run)
{
    char path[NAME_BUFFER];
    char record[LONG_RECORD + 1];
    file_log_handle *log;
    size_t length = 0;
    char *text;
    int i;

    for (i = 0; i < LONG_RECORD; ++i) {
        record[i] = (char)('a' + i % 26);
    }
    record[LONG_RECORD] = '\0';
    in_dir(path, run, "app.log");
    log = file_log_init(path, 1, 1 << 20);
    expect(run, rlog_file_write(log, "%s", record) == LONG_RECORD,
           "a long record did not return its full length");
    expect(run, file_log_close(log) == WRAPLOG_CLOSE_OK, "close did not give 0");
    text = read_all(path, &length);
    expect(run, text != NULL && length == WRAPLOG_RECORD_MAX &&
                    memcmp(text, record, WRAPLOG_RECORD_MAX) == 0,
           "the file holds %zu bytes, want the record's first %d", length, WRAPLOG_RECORD_MAX);
    free(text);
}

static void failed_write_under_file_limit(struct case_run *run)
{
    char path[NAME_BUFFER];
    struct rlimit saved;
    file_log_handle *log;
    int i;
    int written = 0;

    in_dir(path, run, "app.log");
    log = file_log_init(path, 2, 64);
    expect(run, rlog_file_write(log, "before\n") == 7, "the first record was not written");
    if (limit_file_size(0, &saved) != 0) {
        expect(run, 0, "could not lower the file size limit");
        file_log_close(log);
        return;
    }
    for (i = 0; i < LIMITED_RECORDS; ++i) {
        written += rlog_file_write(log, "limited record %03d\n", i) != 0;
    }
    restore_file_size(&saved);
    expect(run, written == 0, "%d records under the limit reported success", written);
    /* Failed records count while P holds one, so "before" is wrapped on;
     * the fresh P holds none, and no wrap moves it on empty. */
    expect(run, exists_numbered(path, 1), "the records under the limit did not wrap the file");
    expect(run, !exists_numbered(path, 2), "an empty P was wrapped");

    expect(run, rlog_file_write(log, "after\n") == 6,
           "writing did not carry on once the limit was lifted");
    expect(run, file_log_close(log) == WRAPLOG_CLOSE_OK, "close did not give 0");
    /* Nothing of the failed records stays in the process: none comes back. */
    expect(run, holds_after_notice(path, "after\n", 0),
           "P does not hold just the record written after the limit");
}

struct fifo_reader {
    const char *name;
    size_t received;
};

static void *read_fifo(void *arg)
{
    struct fifo_reader *reader = arg;
    char chunk[READ_CHUNK];
    ssize_t got;
    const int fd = open(reader->name, O_RDONLY);
    if (fd < 0) {
        return NULL;
    }
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        reader->received += (size_t)got;
    }
    close(fd);
    return NULL;
}

static void log_on_a_fifo(struct case_run *run)
{
    char path[NAME_BUFFER];
    struct fifo_reader reader = {path, 0};
    pthread_t thread;
    file_log_handle *log;
    struct stat info;
    int i;
    int whole = 0;
    char record[NAME_BUFFER];
    const int length = snprintf(record, sizeof record, FIFO_FORMAT, 0);

    in_dir(path, run, "app.fifo");
    if (mkfifo(path, 0600) != 0 || pthread_create(&thread, NULL, read_fifo, &reader) != 0) {
        expect(run, 0, "could not make the FIFO and its reader");
        return;
    }
    log = file_log_init(path, WRAP_FILES, FIFO_MAX_SIZE);  /* waits for the reader */
    if (log == NULL) {
        close(open(path, O_WRONLY));  /* lets the reader's open return */
        pthread_join(thread, NULL);
        expect(run, 0, "the FIFO did not open as a log");
        return;
    }
    for (i = 0; i < FIFO_RECORDS; ++i) {
        whole += rlog_file_write(log, FIFO_FORMAT, i) == length;
    }
    expect(run, file_log_close(log) == WRAPLOG_CLOSE_OK, "close did not give 0");
    pthread_join(thread, NULL);
    expect(run, whole == FIFO_RECORDS, "%d of %d records returned their length", whole,
           FIFO_RECORDS);
    expect(run, reader.received == (size_t)(FIFO_RECORDS * length),
           "the reader got %zu bytes, want %d", reader.received, FIFO_RECORDS * length);
    expect(run, lstat(path, &info) == 0 && S_ISFIFO(info.st_mode),
           "the FIFO was renamed: P is no longer a FIFO");
    expect(run, !exists_numbered(path, 1), "P.1 exists: a wrap moved the FIFO");
}

struct writer {
    file_log_handle *log;
    pthread_barrier_t *start;  /* all writers begin at once */
    int id;
    int whole;  /* records that returned their length */
};

static int writer_record(char *out, size_t size, int id, int k)
{
    return snprintf(out, size, WRITER_FORMAT, id, k);
}

static void *write_records(void *arg)
{
    struct writer *writer = arg;
    char want[NAME_BUFFER];
    int k;
    pthread_barrier_wait(writer->start);
    for (k = 0; k < WRITER_RECORDS; ++k) {
        const int n = writer_record(want, sizeof want, writer->id, k);
        writer->whole += rlog_file_write(writer->log, WRITER_FORMAT, writer->id, k) == n;
    }
    return NULL;
}

/* Checks one trace file's lines: notices, or whole records in each
 * writer's order; next[id] is the record expected next from writer id. */
static void check_writer_lines(struct case_run *run, const char *name, int *next)
{
    char want[NAME_BUFFER];
    size_t length = 0;
    char *text = read_all(name, &length);
    char *line = text;
    if (text == NULL) {
        expect(run, 0, "%s is missing", name);
        return;
    }
    while (*line != '\0') {
        char *end = strchr(line, '\n');
        int id = -1;
        int k = -1;
        if (end == NULL) {
            expect(run, 0, "%s ends inside a line", name);
            break;
        }
        *end = '\0';
        if (strncmp(line, NOTICE_HEAD, sizeof NOTICE_HEAD - 1) != 0) {
            const int parsed = sscanf(line, "writer %d record %d", &id, &k) == 2 && id >= 0 &&
                               id < WRITERS;
            writer_record(want, sizeof want, id, k);
            want[strlen(want) - 1] = '\0';
            if (!parsed || strcmp(line, want) != 0 || k != next[id]) {
                expect(run, 0, "%s: line \"%s\" is not writer %d's record %d", name, line, id,
                       parsed ? next[id] : -1);
                break;
            }
            ++next[id];
        }
        line = end + 1;
    }
    free(text);
}

static void threads_write_whole_records(struct case_run *run)
{
    char path[NAME_BUFFER];
    char name[NAME_BUFFER];
    struct writer writers[WRITERS];
    pthread_t threads[WRITERS];
    pthread_barrier_t start;
    int next[WRITERS] = {0};
    int started = 0;
    int oldest = 0;
    int i;

    in_dir(path, run, "app.log");
    writers[0].log = file_log_init(path, WRITER_MAX_FILES, WRITER_MAX_SIZE);
    pthread_barrier_init(&start, NULL, WRITERS);
    for (i = 0; i < WRITERS; ++i) {
        writers[i].log = writers[0].log;
        writers[i].start = &start;
        writers[i].id = i;
        writers[i].whole = 0;
        started += pthread_create(&threads[i], NULL, write_records, &writers[i]) == 0;
    }
    if (started != WRITERS) {
        expect(run, 0, "only %d writers started", started);
        abort();  /* the others wait at the barrier for ever */
    }
    for (i = 0; i < WRITERS; ++i) {
        pthread_join(threads[i], NULL);
        expect(run, writers[i].whole == WRITER_RECORDS, "writer %d: %d of %d records written",
               i, writers[i].whole, WRITER_RECORDS);
    }
    pthread_barrier_destroy(&start);
    expect(run, file_log_close(writers[0].log) == WRAPLOG_CLOSE_OK, "close did not give 0");

    while (oldest < WRITER_MAX_FILES && exists_numbered(path, oldest + 1)) {
        ++oldest;
    }
    expect(run, oldest >= 2 && oldest < WRITER_MAX_FILES, "%d numbered files after the run",
           oldest);
    for (i = oldest; i >= 1; --i) {
        numbered(name, path, i);
        check_writer_lines(run, name, next);
    }
    check_writer_lines(run, path, next);
    for (i = 0; i < WRITERS; ++i) {
        expect(run, next[i] == WRITER_RECORDS, "writer %d: %d of %d records in the files", i,
               next[i], WRITER_RECORDS);
    }
}

/* ---- Shared folders ------------------------------------------------------ */

enum {
    PRIVATE_MODE = 0600,
    LONGEST_NAME = 253, /* with ".3": 255 bytes, the usual name limit */
    SAFETY_RECORDS = 6  /* each a wrap */
};

static const char KEPT_TEXT[] = "not the log's\n";

/* A link at P to a regular file: the open refuses it and writes nothing. */
static void link_to_a_file_is_refused(struct case_run *run)
{
    char path[NAME_BUFFER];
    char target[NAME_BUFFER];
    size_t length = 0;
    char *text;
    FILE *file;
    in_dir(path, run, "app.log");
    in_dir(target, run, "target");
    file = fopen(target, "w");
    if (file == NULL || fputs(KEPT_TEXT, file) < 0 || fclose(file) != 0 ||
        symlink(target, path) != 0) {
        expect(run, 0, "could not make the link and its file");
        return;
    }
    expect(run, file_log_init(path, WRAP_FILES, 1) == NULL, "a link to a file was opened");
    text = read_all(target, &length);
    expect(run, text != NULL && strcmp(text, KEPT_TEXT) == 0, "the link's file changed");
    free(text);
    expect(run, !exists_numbered(path, 1), "P.1 was made");
}

/* Whether every descriptor of this process that leads into folder is
 * closed on exec. */
static int descriptors_close_on_exec(const char *folder, int *seen)
{
    char link[NAME_BUFFER];
    char target[NAME_BUFFER];
    int fd;
    int all = 1;
    *seen = 0;
    for (fd = 0; fd < 1024; ++fd) {
        ssize_t n;
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        n = readlink(link, target, sizeof target - 1);
        if (n <= 0) {
            continue;
        }
        target[n] = '\0';
        if (strncmp(target, folder, strlen(folder)) == 0) {
            ++*seen;
            all = all && (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        }
    }
    return all;
}

/* A 0600 log stays 0600 through its wraps whatever the umask, and the
 * library's descriptors are closed on exec. */
static void fresh_file_keeps_its_mode(struct case_run *run)
{
    char path[NAME_BUFFER];
    struct stat info;
    file_log_handle *log;
    mode_t saved;
    int i;
    int seen = 0;
    int fd;
    in_dir(path, run, "app.log");
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL, PRIVATE_MODE);
    if (fd < 0) {
        expect(run, 0, "could not make P");
        return;
    }
    close(fd);
    saved = umask(0);
    log = file_log_init(path, WRAP_FILES, 1);
    if (log == NULL) {
        umask(saved);
        expect(run, 0, "the log did not open");
        return;
    }
    for (i = 0; i < SAFETY_RECORDS; ++i) {
        expect(run, rlog_file_write(log, "record %d\n", i) == 9, "record %d was not written", i);
    }
    expect(run, descriptors_close_on_exec(run->dir, &seen) && seen == 2,
           "%d descriptors into the folder, not all close-on-exec", seen);
    expect(run, file_log_close(log) == WRAPLOG_CLOSE_OK, "close did not give 0");
    umask(saved);
    expect(run, stat(path, &info) == 0 && (info.st_mode & 07777) == PRIVATE_MODE,
           "the fresh P is not 0600");
}

/* A relative P, and a host that changes its working folder after the
 * open: the wraps stay in the folder the log was opened in. */
static void relative_path_wraps_where_opened(struct case_run *run)
{
    char logs[NAME_BUFFER];
    char other[NAME_BUFFER];
    char name[NAME_BUFFER];
    file_log_handle *log = NULL;
    const int saved = open(".", O_RDONLY);
    int i;
    in_dir(logs, run, "logs");
    in_dir(other, run, "other");
    if (saved < 0 || mkdir(logs, 0700) != 0 || mkdir(other, 0700) != 0 || chdir(logs) != 0) {
        expect(run, 0, "could not make the folders");
        return;
    }
    log = file_log_init("app.log", WRAP_FILES, 1);
    if (chdir(other) == 0 && log != NULL) {
        for (i = 0; i < SAFETY_RECORDS; ++i) {
            expect(run, rlog_file_write(log, "record %d\n", i) == 9, "record %d was not written",
                   i);
        }
    }
    expect(run, log != NULL && file_log_close(log) == WRAPLOG_CLOSE_OK, "the log did not work");
    expect(run, fchdir(saved) == 0, "could not go back");
    close(saved);
    in_dir(name, run, "other/app.log");
    expect(run, !exists(name) && !exists_numbered(name, 1), "files were made in the new folder");
    in_dir(name, run, "logs/app.log");
    expect(run, exists_numbered(name, WRAP_FILES), "the wraps did not stay in the log's folder");
}

/* A last component with no room for ".N" is refused, creating nothing;
 * one with just room opens. */
static void name_without_room_is_refused(struct case_run *run)
{
    char name[LONGEST_NAME + 2];
    file_log_handle *log;
    const int saved = open(".", O_RDONLY);
    if (saved < 0 || chdir(run->dir) != 0) {
        expect(run, 0, "could not enter the case's folder");
        return;
    }
    memset(name, 'n', sizeof name - 1);
    name[sizeof name - 1] = '\0';
    expect(run, file_log_init(name, WRAP_FILES, 1) == NULL, "a 254-byte name was opened");
    expect(run, !exists(name), "the refused open made a file");
    name[LONGEST_NAME] = '\0';
    log = file_log_init(name, WRAP_FILES, 1);
    expect(run, log != NULL, "a 253-byte name was refused");
    if (log != NULL) {
        expect(run, rlog_file_write(log, "x") == 1 && exists_numbered(name, 1), "no wrap");
        file_log_close(log);
    }
    expect(run, fchdir(saved) == 0, "could not go back");
    close(saved);
}

/* ---- A daemon's fork and a reader that goes away ----------------------------- */

enum {
    FORK_CHILDREN = 8,
    HOST_SECONDS = 60,  /* a child that hangs is killed by its alarm */
};

/* A second thread of the parent that has logged and now waits, outside
 * the library, while the main thread forks. */
struct idle_writer {
    file_log_handle *log;
    pthread_mutex_t mutex;
    pthread_cond_t wake;
    int logged;
    int stop;
};

static void *log_then_wait(void *arg)
{
    struct idle_writer *writer = arg;
    int k;
    for (k = 0; k < LIMITED_RECORDS; ++k) {
        rlog_file_write(writer->log, "parent record %06d\n", k);
    }
    pthread_mutex_lock(&writer->mutex);
    writer->logged = 1;
    pthread_cond_broadcast(&writer->wake);
    while (!writer->stop) {
        pthread_cond_wait(&writer->wake, &writer->mutex);
    }
    pthread_mutex_unlock(&writer->mutex);
    return NULL;
}

/* The child logs one line, as before an exec, and exits 0 if it returned. */
static int fork_and_log(file_log_handle *log)
{
    int status = 0;
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(HOST_SECONDS);
        _exit(rlog_file_write(log, "child: exec failed\n") == 19 ? 0 : 1);
    }
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

static void forked_child_logs_beside_a_second_thread(struct case_run *run)
{
    char path[NAME_BUFFER];
    struct idle_writer writer = {NULL, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0};
    pthread_t thread;
    int i;
    int returned = 0;
    size_t length = 0;
    char *text;
    const char *at;
    int lines = 0;

    in_dir(path, run, "app.log");
    writer.log = file_log_init(path, 1, 1 << 24);
    if (writer.log == NULL || pthread_create(&thread, NULL, log_then_wait, &writer) != 0) {
        expect(run, 0, "could not start the writer");
        return;
    }
    pthread_mutex_lock(&writer.mutex);
    while (!writer.logged) {
        pthread_cond_wait(&writer.wake, &writer.mutex);
    }
    pthread_mutex_unlock(&writer.mutex);
    for (i = 0; i < FORK_CHILDREN; ++i) {
        returned += fork_and_log(writer.log);
    }
    pthread_mutex_lock(&writer.mutex);
    writer.stop = 1;
    pthread_cond_broadcast(&writer.wake);
    pthread_mutex_unlock(&writer.mutex);
    pthread_join(thread, NULL);
    expect(run, file_log_close(writer.log) == WRAPLOG_CLOSE_OK, "close did not give 0");
    expect(run, returned == FORK_CHILDREN, "%d of %d children logged and exited",
           returned, FORK_CHILDREN);
    text = read_all(path, &length);
    for (at = text; at != NULL && (at = strstr(at, "child: exec failed\n")) != NULL; ++at) {
        ++lines;
    }
    expect(run, lines == FORK_CHILDREN, "%d child lines in the log", lines);
    free(text);
}

enum {
    BUSY_WRITERS = 4,
    BUSY_FORKS = 200,
};

struct busy_writer {
    file_log_handle *log;
    int stop; /* set by the main thread, read with __atomic builtins */
};

static void *write_until_stopped(void *arg)
{
    struct busy_writer *writer = arg;
    int k = 0;
    while (!__atomic_load_n(&writer->stop, __ATOMIC_RELAXED)) {
        rlog_file_write(writer->log, "parent record %06d\n", k++);
    }
    return NULL;
}

/* Parent threads write all the while the main thread forks: with no stdio
 * lock on the record path, every child's write returns on musl too, and
 * the child leaves by exit(), which repeats nothing of the parent's. */
static void forked_child_logs_while_parent_threads_write(struct case_run *run)
{
    char path[NAME_BUFFER];
    struct busy_writer writer = {NULL, 0};
    pthread_t threads[BUSY_WRITERS];
    int started = 0;
    int returned = 0;
    int i;
    size_t length = 0;
    char *text;
    const char *at;
    int lines = 0;

    in_dir(path, run, "app.log");
    writer.log = file_log_init(path, 1, 1 << 30);
    if (writer.log == NULL) {
        expect(run, 0, "could not open the log");
        return;
    }
    for (; started < BUSY_WRITERS; ++started) {
        if (pthread_create(&threads[started], NULL, write_until_stopped, &writer) != 0) {
            break;
        }
    }
    for (i = 0; i < BUSY_FORKS; ++i) {
        int status = 0;
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(HOST_SECONDS);
            exit(rlog_file_write(writer.log, "child: exec failed\n") == 19 ? 0 : 1);
        }
        returned += pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
    }
    __atomic_store_n(&writer.stop, 1, __ATOMIC_RELAXED);
    for (i = 0; i < started; ++i) {
        pthread_join(threads[i], NULL);
    }
    expect(run, started == BUSY_WRITERS, "%d of %d writers started", started, BUSY_WRITERS);
    expect(run, file_log_close(writer.log) == WRAPLOG_CLOSE_OK, "close did not give 0");
    expect(run, returned == BUSY_FORKS, "%d of %d children logged and exited", returned,
           BUSY_FORKS);
    text = read_all(path, &length);
    for (at = text; at != NULL && (at = strstr(at, "child: exec failed\n")) != NULL; ++at) {
        ++lines;
    }
    expect(run, lines == BUSY_FORKS, "%d child lines in the log", lines);
    free(text);
}

/* A host with the default SIGPIPE disposition logs to a pipe whose reader
 * has gone: the write returns 0 and the host lives. */
static void pipe_without_reader_returns_zero(struct case_run *run)
{
    int ends[2];
    int status = 0;
    pid_t pid;

    if (pipe(ends) != 0) {
        expect(run, 0, "no pipe");
        return;
    }
    close(ends[0]);
    pid = fork();
    if (pid == 0) {
        char path[NAME_BUFFER];
        file_log_handle *log;
        signal(SIGPIPE, SIG_DFL);
        snprintf(path, sizeof path, "/dev/fd/%d", ends[1]);
        log = file_log_init(path, 1, 1 << 24);
        _exit(log != NULL && rlog_file_write(log, "nobody reads this\n") == 0 ? 0 : 1);
    }
    close(ends[1]);
    expect(run, pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0,
           "the host did not exit 0 (status %d)", status);
}

/* ---- Restarts ------------------------------------------------------------- */

static const char RESTART_FORMAT[] = "record %07ld ............................................\n";
enum { RESTART_RECORD = 60, NOTICE_LONGEST = 57 };

/* A host that opens, writes and closes again and again, over what it left. */
struct restart_layout {
    const char *name;
    int max_files;
    int max_size;
    int runs;
    int records;
    int hole;     /* .1 and .3 left by an earlier run, .2 missing */
    int big;      /* PATH over max_size at the first open */
};

static const struct restart_layout RESTART_LAYOUTS[] = {
    {"many short runs", 3, 4096, 200, 10, 0, 0},
    {"one record a run", 3, 2048, 300, 1, 0, 0},
    {"no files to keep", 0, 1024, 50, 10, 0, 0},
    {"a hole and an old full PATH", 3, 2048, 30, 10, 1, 1},
};

/* Appends the sequence numbers of the records in name to seqs. */
static void collect_records(const char *name, long *seqs, int *count, int room, size_t *size)
{
    char *text = read_all(name, size);
    const char *at = text;
    while (at != NULL && (at = strstr(at, "record ")) != NULL && *count < room) {
        seqs[(*count)++] = strtol(at + 7, NULL, 10);
        at += RESTART_RECORD;
    }
    free(text);
}

static void restart_layout(struct case_run *run, const struct restart_layout *c, const char *path)
{
    static long seqs[3000];
    const int kept = c->max_files < 1 ? 1 : c->max_files;
    const size_t bound = (size_t)c->max_size + RESTART_RECORD + NOTICE_LONGEST;
    char name[NAME_BUFFER];
    long written = 0;
    int count = 0;
    int r;
    int i;
    int k;
    for (r = 0; r < c->runs; ++r) {
        file_log_handle *log = file_log_init(path, c->max_files, c->max_size);
        if (log == NULL) {
            expect(run, 0, "%s: run %d did not open", c->name, r);
            return;
        }
        for (i = 0; i < c->records; ++i) {
            rlog_file_write(log, RESTART_FORMAT, written++);
        }
        file_log_close(log);
    }
    for (k = kept; k >= 0; --k) {
        size_t size = 0;
        if (k > 0) {
            numbered(name, path, k);
        } else {
            snprintf(name, sizeof name, "%s", path);
        }
        collect_records(name, seqs, &count, (int)(sizeof seqs / sizeof seqs[0]), &size);
        expect(run, size <= bound, "%s: %s holds %zu bytes", c->name, name, size);
        expect(run, k == 0 || size >= (size_t)c->max_size, "%s: %s holds only %zu bytes",
               c->name, name, size);
    }
    expect(run, !exists_numbered(path, kept + 1), "%s: .%d exists", c->name, kept + 1);
    for (i = 0; i < count; ++i) {
        if (seqs[i] != written - count + i) {
            expect(run, 0, "%s: record %ld kept where %ld belongs", c->name, seqs[i],
                   written - count + i);
            return;
        }
    }
}

/* Each layout in a folder of its own; the kept records must be the end of all written. */
static void restarts_keep_one_bounded_history(struct case_run *run)
{
    char folder[NAME_BUFFER];
    char path[NAME_BUFFER];
    char name[NAME_BUFFER];
    size_t i;
    for (i = 0; i < sizeof RESTART_LAYOUTS / sizeof RESTART_LAYOUTS[0]; ++i) {
        const struct restart_layout *c = &RESTART_LAYOUTS[i];
        snprintf(name, sizeof name, "layout%zu", i);
        in_dir(folder, run, name);
        if (mkdir(folder, 0700) != 0 || snprintf(path, sizeof path, "%s/app.log", folder) >= NAME_BUFFER) {
            expect(run, 0, "could not make %s", folder);
            continue;
        }
        if (c->hole) {
            FILE *one;
            FILE *three;
            numbered(name, path, 1);
            one = fopen(name, "w");
            numbered(name, path, 3);
            three = fopen(name, "w");
            if (one != NULL) fclose(one);
            if (three != NULL) fclose(three);
        }
        if (c->big) {
            FILE *big = fopen(path, "w");
            int j;
            for (j = 0; big != NULL && j < 5000; ++j) {
                fputs("old\n", big);
            }
            if (big != NULL) fclose(big);
        }
        restart_layout(run, c, path);
    }
}

/* ---- Main ------------------------------------------------------------------ */

struct test_case {
    const char *name;
    void (*run)(struct case_run *);
};

static const struct test_case CASES[] = {
    {"open_and_close_codes", open_and_close_codes},
    {"wrap_sequence_with_three_files", wrap_sequence},
    {"record_over_1024_bytes", long_record},
    {"failed_write_under_file_size_limit", failed_write_under_file_limit},
    {"log_on_a_fifo_never_wraps", log_on_a_fifo},
    {"threads_write_whole_records", threads_write_whole_records},
    {"link_to_a_file_is_refused", link_to_a_file_is_refused},
    {"fresh_file_keeps_its_mode", fresh_file_keeps_its_mode},
    {"relative_path_wraps_where_opened", relative_path_wraps_where_opened},
    {"name_without_room_is_refused", name_without_room_is_refused},
    {"forked_child_logs_beside_a_second_thread", forked_child_logs_beside_a_second_thread},
    {"forked_child_logs_while_parent_threads_write", forked_child_logs_while_parent_threads_write},
    {"pipe_without_reader_returns_zero", pipe_without_reader_returns_zero},
    {"restarts_keep_one_bounded_history", restarts_keep_one_bounded_history},
};

int main(void)
{
    const char *tmp = getenv("TMPDIR");
    char base[NAME_BUFFER];
    size_t i;
    int passed = 0;
    int failed = 0;

    signal(SIGXFSZ, SIG_IGN);  /* a write past the file size limit fails instead */
    signal(SIGPIPE, SIG_IGN);  /* a FIFO without reader fails the write instead */
    if (snprintf(base, sizeof base, "%s/wraplog-musl-XXXXXX", tmp != NULL ? tmp : "/tmp") >=
            BASE_MAX ||
        mkdtemp(base) == NULL) {
        fprintf(stderr, "no temporary folder under %s\n", tmp != NULL ? tmp : "/tmp");
        return 1;
    }
    for (i = 0; i < sizeof CASES / sizeof CASES[0]; ++i) {
        struct case_run run = {CASES[i].name, "", 0};
        if (snprintf(run.dir, sizeof run.dir, "%s/%s", base, CASES[i].name) >= BASE_MAX ||
            mkdir(run.dir, 0700) != 0) {
            expect(&run, 0, "could not make %s", run.dir);
        } else {
            CASES[i].run(&run);
        }
        printf("%s %s\n", run.failures == 0 ? "ok  " : "FAIL", run.name);
        fflush(stdout);
        if (run.failures == 0) {
            ++passed;
        } else {
            ++failed;
        }
    }
    nftw(base, remove_entry, OPEN_FDS_MAX, FTW_DEPTH | FTW_PHYS);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

/* SPDX-License-Identifier: MIT */
/*
 * The wraplog command's parts, one concern to a file.  A file calls only
 * files below it in this list, never one above:
 *   wraplog.c    main: reading standard input, the copy to standard output
 *   args.c       the command line
 *   lines.c      input text cut and packed into records, handed back
 *   supervise.c  the log's entry points: open, write, hangup, rotate, tick, close
 *   look.c       the look at PATH, the reopen of a lost log, a rotation by hand
 *   write.c      one record handed to the library, and a failed one; the loss line
 *   full_disk.c  a full disk: the oldest numbered files give way to new lines
 *   handle.c     the handle on PATH and the file it writes
 *   loss.c       the loss accounting: gaps, the loss line's text, lines counted
 *   folder.c     PATH's folder held open, and the lock kept in it
 *   watch.c      inotify on the folder and the file: a look when something happened
 *   signals.c    stop, hangup and rotate requests
 *   text.c       input bytes, times as text, the clocks, PATH's folder
 */
#ifndef WRAPLOG_TOOL_H
#define WRAPLOG_TOOL_H

#include <errno.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <wraplog.h>

enum {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kRecordMax = WRAPLOG_RECORD_MAX,
    kPathMax = WRAPLOG_PATH_MAX,
    /* "2026-12-23T07:36:28.123456Z": RFC 3339 UTC with microseconds. */
    kTimeLength = 27,
    kTimeSize = kTimeLength + 1,
    /* A line's time stamp is the time and one space. */
    kStampLength = kTimeLength + 1,
    kStampSize = kStampLength + 1,
    /* The lock file's name is PATH and kLockSuffix. */
    kLockSuffixLength = 5,
    kLockNameSize = kPathMax + kLockSuffixLength + 1,
    /* Without events PATH is looked at, and a lost log tried, this often. */
    kLookIntervalMs = 1000,
    kMillisPerSecond = 1000,
    /* Why a handle is refused when its file is what the command reads. */
    kOwnInput = EDEADLK
};

static const char kLockSuffix[] = ".lock";
extern const char wraplog_tool_version[];

/* ---- args.c ---- */

struct options {
    const char *path;
    int max_files;
    int max_size;
    int tee;
    int timestamps;
    int block;        /* --block: a failed write stops the reading until it works */
    int ready_fd;     /* -d FD: a line end goes there once the log is open; -1 none */
    int sync_every;   /* --sync-every SECONDS: data sync at most that often; 0 off */
    int min_files;    /* --min-files MIN: numbered files a full disk keeps; -1 not given */
};

enum parse_result { kParseRun, kParseHelp, kParseVersion, kParseBad };

/* Fills opts from the command line; a bad argument is reported on stderr. */
enum parse_result parse_arguments(int argc, char **argv, struct options *opts);
void print_help(void);

/* ---- lines.c ---- */

/* Input text cut into records; while ready is set the caller writes record[0..used). */
struct packer {
    int stamps;          /* each line starts with the time it was read */
    int in_line;         /* the last byte taken was not a line end */
    int ready;           /* record[0..used) is finished, for the caller to write */
    size_t used;         /* bytes held in record[] */
    unsigned line_ends;  /* line ends among them */
    char stamp[kStampSize];
    char record[kRecordMax];
};

void packer_start(struct packer *packer, int stamps);
/* A read returned: the lines that start in its text get its time. */
void packer_new_read(struct packer *packer);
/* Takes text until a record is ready or all is taken; the bytes taken. */
size_t packer_add(struct packer *packer, const char *text, size_t length);
/* Hands out what is held, with a line end added to an unfinished line. */
void packer_finish(struct packer *packer);

/* ---- supervise.c ---- */

/* The log as the command keeps it: open, or lost and waiting to reopen. */
struct supervisor {
    file_log_handle *log;          /* NULL while the log is lost */
    const struct options *opts;
    int unlocked;                  /* PATH is a device or FIFO: no lock, no wrap */
    int lock_fd;                   /* -1 when unlocked */
    int folder_fd;                 /* PATH's folder, also the working directory */
    int start_fd;                  /* the start's working directory; -1 not kept */
    char folder_name[kPathMax + 1];
    const char *name;              /* PATH's last part: its name in the folder */
    const char *handle_name;       /* what the library is given: name, or PATH for a device */
    char lock_entry[kLockNameSize]; /* name.lock */
    struct stat had;               /* the file the handle writes, or last wrote; 0 before */
    /* PATH as found at start: a link there is followed on reopens only to the same place. */
    int path_was_link;
    char link_target[kPathMax + 1];
    long long file_size;           /* the handle's file's size when last looked at */
    int held_text;                 /* it held text when the handle took it */
    int torn;                      /* the file ends inside a line */
    unsigned long long file_lines; /* lines this handle put in the file */
    unsigned long long named_lines; /* file_lines when the file last had a name */
    /* The lines that the loss lines in the file count, and the first one's gap. */
    unsigned long long file_lost;
    struct timespec file_lost_since;
    int file_lost_reason;
    int reopen_at_input;           /* PATH was removed: the next line tries a reopen at once */
    unsigned long long lines;      /* input lines, counted by line ends */
    unsigned long long failed;     /* input lines not written */
    int damaged;                   /* a piece of the unfinished line failed */
    int failure_reported;          /* this episode's failure went to stderr */
    int lock_taken_reported;       /* a rival's lock went to stderr */
    int lock_refused_reported;     /* a lock file that cannot be used went to stderr */
    int link_reported;             /* an unfit PATH went to stderr */
    /* A gap: lines are failing, or the log is lost. */
    int gap;
    unsigned long long gap_lines;
    struct timespec gap_since;     /* time of day the gap began */
    int gap_reason;                /* errno of its first failure; 0: no file */
    /* Monotonic times of the last look at PATH, the last reopen, the last sync. */
    struct timespec last_look;
    struct timespec last_attempt;
    struct timespec last_sync;
    int unsynced;                  /* written since the last sync */
    /* inotify: its descriptor (-1 none: looks once a second), the watches, a look due. */
    int watch_fd;
    int folder_watch;
    int file_watch;
    int look_due;
    int watch_waits;               /* the watch is not started yet: see supervisor_pause */
    /* PATH moved away (its file still named) when first seen so, waiting for a new PATH. */
    int move_seen;
    struct timespec move_since;
};

/* Opens the log and takes its lock; false (reported) when either fails. */
int supervisor_open(struct supervisor *log, const struct options *opts);
/* One record of 1..kRecordMax bytes holding line_ends line ends. */
void supervisor_write(struct supervisor *log, const char *bytes, size_t length,
                      unsigned line_ends);
/* SIGHUP: a lost log (PATH gone, folder made again) is opened again now. */
void supervisor_hangup(struct supervisor *log);
/* SIGALRM: PATH becomes PATH.1 now (called at a line boundary). */
void supervisor_rotate(struct supervisor *log);
/* Before a wait: the descriptor of events on PATH, the lock, the folder; -1 none. */
int supervisor_wait_fd(struct supervisor *log);
void supervisor_events(struct supervisor *log);
/* Milliseconds until supervisor_tick has work: a lost log, a look, a sync; -1 none. */
int supervisor_timeout_ms(const struct supervisor *log);
void supervisor_tick(struct supervisor *log);
/*
 * A wait that timed out: the input paused.  The watch starts at the first
 * pause, not at the open, since the close of a watch waits for the kernel
 * to free it, which a short run would feel; until then PATH is looked at
 * before each read.
 */
void supervisor_pause(struct supervisor *log);
/* Closes the log and sums up what failed; the exit status. */
int supervisor_close(struct supervisor *log, int input_failed);

/* ---- look.c ---- */

/* Opens a lost log again; false, with errno set, when the lock or the log would not open. */
int reopen(struct supervisor *log);
/* Are PATH and the lock still there?  True when the log was opened again on a new PATH. */
int look(struct supervisor *log, const struct timespec *now);
/* The look when an event came, or without inotify once a second; true as look. */
int look_if_due(struct supervisor *log);
/* PATH moved away, its file still named: a fresh PATH at once, nothing lost; true when so. */
int follow_rotation(struct supervisor *log);

/* ---- write.c ---- */

/* The handle wrapped: the fresh PATH is the file written now. */
void follow_wrap(struct supervisor *log);
/* Hands one record to the library; the bytes of it that reached the file. */
size_t put(struct supervisor *log, const char *bytes, size_t length, unsigned line_ends);
/* Writes the loss line of an open gap; true when there is no gap left. */
int close_gap(struct supervisor *log);

/* ---- full_disk.c ---- */

/* The numbered files removed for room during one record's write: first and last; 0 none. */
struct room {
    int oldest_removed;
    int newest_removed;
};

/* After a write failed for lack of space: the oldest numbered file goes; true when it did. */
int room_make(struct room *room, const struct supervisor *log);
/* One line on standard error naming what was removed, if anything. */
void room_report(const struct room *room, const char *path);

/* ---- handle.c ---- */

/* Whether PATH is a device or FIFO: a log that never wraps and takes no lock. */
int is_special(const struct supervisor *log);
/* Whether two looks are at one file. */
static inline int same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}
/* PATH's link target into target[kPathMax + 1]; false when PATH is no link. */
int read_link(const struct supervisor *log, char *target);
/* The file the handle writes; -1 (errno EBADF) when there is no handle or file. */
int handle_file(const struct supervisor *log, struct stat *info);
/* The handle's file becomes the one followed, if PATH names it; false (errno) when not. */
int take_handle_file(struct supervisor *log);
/* Is the file the handle writes still the one PATH names? */
int file_still_named(const struct supervisor *log);
/* Before a wait: the lines so far went into a file with a name, unless it has none. */
void note_file_named(struct supervisor *log);
/* The handle goes; lines written into its file since it lost its last name are lost. */
void drop_log(struct supervisor *log);
/* The handle goes and a gap opens, said on stderr. */
void lose_log(struct supervisor *log, int reason);
/* Opens a handle on PATH; false, with errno set (kOwnInput too), when it would not open. */
int open_handle(struct supervisor *log);

/* ---- loss.c ---- */

/* What stopped the writes: errno's text, or one of the command's own. */
const char *reason_text(int reason);
/* A gap begins, unless one is open: lines are failing, or the log is lost. */
void open_gap(struct supervisor *log, int reason);
/* Counts lines as lost in the open gap. */
void lose_lines(struct supervisor *log, unsigned long long count);
/* A failed write: the gap opens, and its first failure goes to stderr. */
void note_failure(struct supervisor *log, int reason);
/* The loss line of the open gap into line[size]; snprintf's result. */
int format_loss_line(const struct supervisor *log, char *line, size_t size);
/* The loss line of the gap is in the file: the gap is closed. */
void gap_closed(struct supervisor *log);
/* A failed wrap emptied the file: its loss lines' lines go into the gap again. */
void carry_wiped_losses(struct supervisor *log);
/* Counts the lines of a record of which reached bytes are in the file. */
void count_lines(struct supervisor *log, const char *bytes, size_t length,
                 unsigned line_ends, size_t reached);

/* ---- folder.c ---- */

/* PATH's folder opened and made the working directory; false (reported) when not. */
int open_folder(struct supervisor *log);
/* A folder removed and made again is opened again by its name; true when so. */
int find_folder_again(struct supervisor *log);
/* SIGHUP: a new folder of the writer's or the old owner's at the name becomes the log's. */
int find_folder_by_name(struct supervisor *log);
/* The lock at start; false (reported) only when another wraplog holds it.  *made: it is new. */
int lock_at_start(struct supervisor *log, int *made);
/* The lock of a log that never opened goes, and a lock file made for it. */
void lock_give_up(const struct supervisor *log, int made);
/* The lock made again if it is not the one held; false (errno) for a rival or no folder. */
int keep_lock(struct supervisor *log);

/* ---- watch.c ---- */

/* Starts the watch of the folder and the file; the look once a second where it cannot. */
void watch_start(struct supervisor *log);
/* The log's folder (the working directory) watched again, after it changed. */
int watch_folder(struct supervisor *log);
/* The file PATH names, which the handle writes, watched. */
void watch_log_file(struct supervisor *log);
/* The events that came: a look is due. */
void watch_take(struct supervisor *log);
/*
 * At the close: the watches go first, so that the kernel frees them while
 * the log closes, not in the close of the descriptor, which would wait.
 */
void watch_end(struct supervisor *log);

/* ---- signals.c ---- */

void signals_install(void);
int signals_stop_requested(void);
/* True once per SIGHUP (several before a look count as one). */
int signals_take_hangup(void);
/* True once per SIGALRM, likewise. */
int signals_take_rotate(void);
/* A descriptor that turns readable when a signal comes; -1 if none. */
int signals_wake_fd(void);
void signals_drain(void);

/* ---- text.c ---- */

/* Removes the NUL bytes from bytes[0..length) in place; the new length. */
size_t drop_nuls(char *bytes, size_t length);
/* The line ends in text[0..length). */
unsigned count_line_ends(const char *text, size_t length);
/* The time as "2026-12-23T07:36:28.123456Z" into out[kTimeSize]. */
void format_time(const struct timespec *when, char *out);
/* The time now and a space into out[kStampSize]. */
void format_stamp(char *out);
/* The time of day now, for stamps and the loss line. */
struct timespec time_now(void);
/* The monotonic clock, for the looks, the retries and the syncs. */
struct timespec monotonic_now(void);
long long elapsed_ms(const struct timespec *since, const struct timespec *now);
/* PATH's folder into folder[kPathMax + 1] ("." for a bare name, "/" for "/name"); its name. */
const char *split_path(const char *path, char *folder);

#endif /* WRAPLOG_TOOL_H */

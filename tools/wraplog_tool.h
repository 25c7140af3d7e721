/* SPDX-License-Identifier: MIT */
/*
 * The wraplog command's parts, one concern to a file.  A file calls only
 * files below it in this list, never one above:
 *   wraplog.c    main: reading standard input, the copy to standard output
 *   args.c       the command line
 *   lines.c      input text cut and packed into records, handed back
 *   supervise.c  the log's entry points: open, write, tick, close, summary
 *   rotate.c     "rotate now" and a PATH found full: the library's wrap
 *   write.c      one record handed to the library, and a failed one
 *   look.c       the look at PATH, and the reopen of a lost log
 *   folder.c     PATH's folder held open
 *   lock.c       the lock kept in that folder, and the warning about the folder
 *   handle.c     the handle on PATH and the file it writes
 *   own_input.c  the log is never what the command reads
 *   loss.c       the loss accounting: gaps, the loss line, lines counted
 *   sync.c       --sync-every: the data syncs
 *   watch.c      inotify on the folder and the file: a look when something happened
 *   full_disk.c  a full disk: the oldest numbered files give way to new lines
 *   signals.c    stop, hangup and rotate requests
 *   text.c       input bytes: NULs dropped, line ends counted
 *   clock.c      the time of day as text, and the monotonic clock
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
    /* The lock file's name is PATH and this suffix. */
    kLockSuffixLength = 5,
    kLockNameSize = kPathMax + kLockSuffixLength + 1,
    /* What is wrong with a lock file, as the messages say it. */
    kLockWhySize = 128,
    /* PATH and ".N" for any int N. */
    kNumberedNameSize = kPathMax + 16,
    /* PATH is looked at, and a lost log tried, this often. */
    kLookIntervalMs = 1000,
    /* Why a handle is refused when its file is what the command reads. */
    kOwnInput = EDEADLK
};

extern const char wraplog_tool_version[];
extern const char kLockSuffix[];

/* ---- args.c -------------------------------------------------------------- */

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

/* ---- clock.c ------------------------------------------------------------- */

/* The time as "2026-12-23T07:36:28.123456Z" into out[kTimeSize]. */
void format_time(const struct timespec *when, char *out);

/* The time of day now, for stamps and the loss line. */
struct timespec time_now(void);

/* The monotonic clock, for the looks, the retries and the syncs. */
struct timespec monotonic_now(void);
long long elapsed_ms(const struct timespec *since, const struct timespec *now);

/* ---- text.c -------------------------------------------------------------- */

/* Removes the NUL bytes from bytes[0..length) in place; the new length. */
size_t drop_nuls(char *bytes, size_t length);
/* The line ends in text[0..length). */
unsigned count_line_ends(const char *text, size_t length);

/* ---- lines.c ------------------------------------------------------------- */

/*
 * Cuts input text into records: whole lines packed into one record of up
 * to kRecordMax bytes, a longer line in pieces of kRecordMax bytes.  A
 * finished record is handed back: while ready is set, the caller writes
 * record[0..used), holding line_ends line ends, before the next call.
 */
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
/*
 * Takes the read's text until a record is ready or the text is all
 * taken; the bytes taken.  Once all of a read is taken, every whole line
 * of it has been handed out; an unfinished last line waits.
 */
size_t packer_add(struct packer *packer, const char *text, size_t length);
/* Hands out what is held, with a line end added to an unfinished line. */
void packer_finish(struct packer *packer);


/* ---- full_disk.c --------------------------------------------------------- */

/* The numbered files removed for room during one record's write. */
struct room {
    int folder;          /* the log's folder, and PATH's name in it */
    const char *name;
    int oldest_removed;  /* the first number removed; 0 none */
    int newest_removed;  /* the last */
};

void room_start(struct room *room, int folder, const char *name);
/*
 * After a write failed with reason: when that is lack of space and more
 * than the minimum of numbered files are kept, removes the oldest.  True
 * when one went, so the write is worth trying again at once.
 */
int room_make(struct room *room, const struct options *opts, int reason);
/* One line on standard error naming what was removed, if anything. */
void room_report(const struct room *room, const char *path);

/* ---- supervise.c --------------------------------------------------------- */

/*
 * The log as the command keeps it: open, or lost and waiting to reopen.
 * supervise.c and the files below it that keep the log share it.
 */
struct supervisor {
    file_log_handle *log;          /* NULL while the log is lost */
    const struct options *opts;
    int lock_fd;                   /* -1 when unlocked */
    int unlocked;                  /* PATH is a device or FIFO: no lock file */
    char lock_name[kLockNameSize]; /* PATH.lock, as the messages name it */
    /*
     * PATH's folder, opened at start (also the working directory): every
     * name is taken in it, so a folder renamed and replaced by a link
     * does not lead the log elsewhere.  Opened again by its name, from
     * the start's working directory, only once it has been removed.
     */
    int folder_fd;
    int start_fd;                  /* the start's working directory; -1 not kept */
    char folder_name[kPathMax + 1];
    const char *name;              /* PATH's last part: its name in the folder */
    const char *handle_name;       /* what the library is given: name, or PATH for a device */
    char lock_entry[kLockNameSize]; /* name.lock */
    struct stat had;               /* the file the handle writes, or last wrote */
    int opened;                    /* the first open is done: later ones are reopens */
    /* PATH as found at start: a link there is followed on reopens only to the same place. */
    int path_was_link;
    char link_target[kPathMax + 1];
    /* Our own read-only descriptor on the file the handle writes; -1 none. */
    int file_fd;
    long long file_size;           /* its size when last looked at */
    int held_text;                 /* it held text when the handle opened it */
    unsigned long long file_lines; /* lines this handle put in the file */
    unsigned long long named_lines; /* file_lines when the file last had a name */
    /* The lines that the loss lines in the file count, and the first one's gap. */
    unsigned long long file_lost;
    struct timespec file_lost_since;
    int reopen_at_input;           /* PATH was removed: the next line tries a reopen at once */
    int file_lost_reason;
    int torn;                      /* the file ends inside a line */
    unsigned long long lines;      /* input lines, counted by line ends */
    unsigned long long failed;     /* input lines not written */
    int damaged;                   /* a piece of the unfinished line failed */
    int failure_reported;          /* this episode's failure went to stderr */
    int lock_taken_reported;       /* a rival's lock went to stderr */
    int lock_refused_reported;     /* a lock file that cannot be used went to stderr */
    int link_reported;             /* a new link at PATH went to stderr */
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
/* Milliseconds until a lost log is tried again; -1 while it is open. */
int supervisor_timeout_ms(const struct supervisor *log);
/* The descriptor that turns readable when PATH, the lock or the folder changed; -1 none. */
int supervisor_event_fd(const struct supervisor *log);
/* Before each wait: notes that the lines so far went into a file with a name. */
void supervisor_before_wait(struct supervisor *log);
/* Takes what came on it: a look is due. */
void supervisor_events(struct supervisor *log);
/* Tries a lost log again when a second has passed; a due data sync. */
void supervisor_tick(struct supervisor *log);
/* SIGALRM: PATH becomes PATH.1 now (called at a line boundary). */
void supervisor_rotate(struct supervisor *log);
/* Closes the log and sums up what failed; the exit status. */
int supervisor_close(struct supervisor *log, int input_failed);

/* ---- loss.c -------------------------------------------------------------- */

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

/* ---- handle.c ------------------------------------------------------------ */

/* Whether PATH is a device or FIFO: a log that never wraps and takes no lock. */
int is_special(const struct supervisor *log);
/* Whether two looks are at one file; inline, so every room that takes
   the lock's or the handle's look can use it alone. */
static inline int same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}
/* PATH's link target into target[kPathMax + 1]; false when PATH is no link. */
int read_link(const struct supervisor *log, char *target);
/* The file the handle writes, through our own descriptor when there is one. */
int file_stat(const struct supervisor *log, struct stat *info);
/* Our own descriptor on the file the handle writes, by PATH's name; false (errno set) when not. */
int watch_file(struct supervisor *log);
/* Is the file the handle writes still the one PATH names? */
int file_still_named(const struct supervisor *log);
void drop_log(struct supervisor *log);
/* The handle goes and a gap opens, said on stderr. */
void lose_log(struct supervisor *log, int reason);
/* Before a wait for input: the lines so far went into a file with a name. */
void note_file_named(struct supervisor *log);
/* A file newly looked at, of size bytes: none of its lines are this handle's yet. */
void start_file(struct supervisor *log, long long size);
/* The size of the file the handle writes now, or the last one known. */
long long current_size(const struct supervisor *log);
/* Opens a handle on PATH; false, with errno set, when it would not open. */
int open_handle(struct supervisor *log);

/* ---- own_input.c --------------------------------------------------------- */

/*
 * Whether the handle just opened writes the pipe, FIFO or file the
 * command reads; errno kOwnInput then.
 */
int handle_reads_own_input(const struct supervisor *log);

/* ---- folder.c ------------------------------------------------------------ */

/* PATH's folder opened and made the working directory; false (reported) when not. */
int open_folder(struct supervisor *log);
/* A folder removed and made again is opened again by its name. */
void find_folder_again(struct supervisor *log);
/* SIGHUP: a new folder at the folder's name becomes the log's; true when it did. */
int find_folder_by_name(struct supervisor *log);

/* ---- lock.c -------------------------------------------------------------- */

/*
 * The lock at start; false (reported) only when another wraplog holds it:
 * a lock file that cannot be used is said once and the log goes on
 * without a lock.  *made: no lock file was there.
 */
int lock_at_start(struct supervisor *log, int *made);
/* The lock of a log that never opened goes, and a lock file made for it. */
void lock_give_up(const struct supervisor *log, int made);
/*
 * A lock file no longer the one held, or none held, is made and locked
 * again; one that cannot be used is said once and the log goes on.
 * False (errno set) when the folder is gone or a rival holds the lock.
 */
int keep_lock(struct supervisor *log);

/* ---- look.c -------------------------------------------------------------- */

/* Opens a lost log again; false, with errno set, when the lock or the log would not open. */
int reopen(struct supervisor *log);
/*
 * Are PATH and the lock still there?  A log whose PATH is gone is lost;
 * one whose PATH names another file is opened again on it: true then,
 * and what follows a reopen is the caller's.
 */
int look(struct supervisor *log, const struct timespec *now);
/* The look, at most once a second; true as look. */
int look_if_due(struct supervisor *log);
/* SIGHUP after PATH was moved away: a fresh PATH at once, nothing lost; true when so. */
int follow_rotation(struct supervisor *log);

/* ---- write.c ------------------------------------------------------------- */

/* How much the file we hold grew since the last look (less than 0: it shrank). */
long long growth(struct supervisor *log);
/* The handle wrapped: the fresh PATH is the file written now. */
void follow_wrap(struct supervisor *log);
/* Hands one record to the library; the bytes of it that reached the file. */
size_t put(struct supervisor *log, const char *bytes, size_t length, unsigned line_ends);
/* Writes the loss line of an open gap; true when there is no gap left. */
int close_gap(struct supervisor *log);

/* ---- rotate.c ------------------------------------------------------------ */

/* PATH becomes PATH.1 now, and a fresh PATH starts with the timing notice. */
void wrap_now(struct supervisor *log);
/* A PATH found full when the handle opens it becomes PATH.1 first. */
void rotate_if_full(struct supervisor *log);

/* ---- watch.c ------------------------------------------------------------ */

/* Starts the watch of the folder and the file; the look once a second where it cannot. */
void watch_start(struct supervisor *log);
/* The log's folder (the working directory) watched again, after it changed. */
int watch_folder(struct supervisor *log);
/* The file PATH names, which the handle writes, watched. */
void watch_log_file(struct supervisor *log);
/* The events that came: a look is due. */
void watch_take(struct supervisor *log);
/* Whether events replace the look once a second. */
int watch_active(const struct supervisor *log);
void watch_stop(struct supervisor *log);

/* ---- sync.c -------------------------------------------------------------- */

/* A data sync, when one is due. */
void sync_if_due(struct supervisor *log);
/* Milliseconds until the sync that waits is due; -1 when none waits. */
long long sync_left_ms(const struct supervisor *log, const struct timespec *now);
/* After the handle's close: what it wrote out reaches the disk too. */
void sync_at_end(const struct supervisor *log);

/* ---- signals.c ----------------------------------------------------------- */

/* Signals: installed once the log is open. */
void signals_install(void);
int signals_stop_requested(void);
/* True once per SIGHUP (several before a look count as one). */
int signals_take_hangup(void);
/* True once per SIGALRM, likewise. */
int signals_take_rotate(void);
/* A descriptor that turns readable when a signal comes; -1 if none. */
int signals_wake_fd(void);
void signals_drain(void);

#endif /* WRAPLOG_TOOL_H */

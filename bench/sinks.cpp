// SPDX-License-Identifier: MIT
// The floor, the write sequence inline under each lock strategy, and the
// library itself.
#include "sinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "inline_log.h"
#include "wraplog.h"

namespace bench {

namespace {
// A plain int that writers read without synchronisation between logs, so it has to be set before
// the threads start; argument parsing does that.
int max_size_bytes = kDefaultMaxSize;
}  // namespace

int max_size() { return max_size_bytes; }

void set_max_size(int bytes) { max_size_bytes = bytes; }

// Built on the first call and kept for the life of the process, so callers may hold the pointer
// and later calls allocate nothing.
const char *record_pad()
{
    static const std::string pad(kPadBytes, 'x');
    return pad.c_str();
}

namespace {

// Thread numbers 0 to 99 fit the two digits of "%02d", which keeps a record at 100 bytes; a higher
// number would also index past the floor's prepared records.
constexpr int kThreadsMax = 100;

// write(2) of a record formatted in advance, on an O_APPEND descriptor.
class FloorSink : public Sink {
public:
    explicit FloorSink(const std::string &path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                     0644)),
          records_(kThreadsMax)
    {
        // Formatting happens here, outside the timed calls. The sequence is 0 in each prepared
        // record, and the read-back check of the floor expects just that.
        for (int t = 0; t < kThreadsMax; ++t) {
            char text[kRecordBytes + 1];
            std::snprintf(text, sizeof text, kRecordFormat, t, 0, record_pad());
            records_[t] = text;
        }
    }
    ~FloorSink() override { ::close(fd_); }
    // Takes no lock: the prepared texts are only read, and O_APPEND places each write at the end
    // of the file. A short write counts as a failure.
    bool write(int thread, int /*seq*/) override
    {
        const std::string &text = records_[thread];
        return ::write(fd_, text.data(), text.size()) ==
               static_cast<ssize_t>(text.size());
    }

private:
    int fd_;
    std::vector<std::string> records_;
};

// The strategy is a template argument, so choosing the lock costs no run-time dispatch inside the
// write.
template <typename Strategy>
class InlineSink : public Sink {
public:
    explicit InlineSink(const std::string &path) : log_(path.c_str()) {}
    bool write(int thread, int seq) override
    {
        return log_.write<Strategy>(kRecordFormat, thread, seq, record_pad()) > 0;
    }

private:
    InlineLog log_;
};

// Owns the handle from file_log_init to file_log_close; closing happens when the bench drops the
// sink, before it reads the files back.
class LibrarySink : public Sink {
public:
    explicit LibrarySink(const std::string &path)
        : log_(file_log_init(path.c_str(), kMaxFiles, max_size()))
    {
    }
    ~LibrarySink() override { file_log_close(log_); }
    bool write(int thread, int seq) override
    {
        return rlog_file_write(log_, kRecordFormat, thread, seq, record_pad()) > 0;
    }

private:
    file_log_handle *log_;
};

// Gives each sink type a plain function with the signature that Contender::open needs.
template <typename S>
std::unique_ptr<Sink> open_sink(const std::string &path)
{
    return std::make_unique<S>(path);
}

// The three calls of a library build loaded with dlopen.
struct PeerCalls {
    // Filled from dlsym by name, so these types have to match the signatures in the loaded
    // library; nothing checks them at run time.
    file_log_handle *(*init)(const char *, int, int) = nullptr;
    int (*write)(file_log_handle *, const char *, ...) = nullptr;
    int (*close)(file_log_handle *) = nullptr;
};

// Fixed arrays rather than vectors: a contender's name points into peer_names, and callers keep
// pointers into peer_contenders, so the elements must not move. `peers` is the number of slots in
// use.
PeerCalls peer_calls[kPeersMax];
std::string peer_names[kPeersMax];
Contender peer_contenders[kPeersMax];
int peers = 0;

// The slot is a template argument because Contender::open is a bare function pointer that receives
// only the path and has no place for which library to call.
template <int Slot>
class PeerSink : public Sink {
public:
    explicit PeerSink(const std::string &path)
        : log_(peer_calls[Slot].init(path.c_str(), kMaxFiles, max_size()))
    {
    }
    ~PeerSink() override { peer_calls[Slot].close(log_); }
    bool write(int thread, int seq) override
    {
        return peer_calls[Slot].write(log_, kRecordFormat, thread, seq, record_pad()) > 0;
    }

private:
    file_log_handle *log_;
};

// Needs one entry for each slot up to kPeersMax; raising that constant without adding entries
// would leave null openers.
std::unique_ptr<Sink> (*const peer_openers[kPeersMax])(const std::string &) = {
    open_sink<PeerSink<0>>, open_sink<PeerSink<1>>, open_sink<PeerSink<2>>,
    open_sink<PeerSink<3>>, open_sink<PeerSink<4>>, open_sink<PeerSink<5>>};

}  // namespace

// Fills the next free slot and returns its contender. The library stays loaded, since the stored
// function pointers lead into it.
const Contender *library_peer(const std::string &name, const std::string &library,
                              std::string &why)
{
    if (peers == kPeersMax) {
        why = "too many peers";
        return nullptr;
    }
    // RTLD_LOCAL: its symbols serve only the calls looked up here, never
    // the bench's own library.
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        why = dlerror();
        return nullptr;
    }
    // The slot is written before the lookups are checked but counted only at the return below, so
    // a failed peer leaves it to be reused by the next one.
    PeerCalls &calls = peer_calls[peers];
    calls.init = reinterpret_cast<decltype(calls.init)>(dlsym(handle, "file_log_init"));
    calls.write = reinterpret_cast<decltype(calls.write)>(dlsym(handle, "rlog_file_write"));
    calls.close = reinterpret_cast<decltype(calls.close)>(dlsym(handle, "file_log_close"));
    if (calls.init == nullptr || calls.write == nullptr || calls.close == nullptr) {
        why = library + " lacks the library's calls";
        return nullptr;
    }
    peer_names[peers] = name;
    // The name must already be stored in its slot, as the contender keeps only a pointer to those
    // characters.
    peer_contenders[peers] =
        Contender{peer_names[peers].c_str(), Layout::rotating, peer_openers[peers]};
    return &peer_contenders[peers++];
}

const Contender kFloor{"floor", Layout::append_only, open_sink<FloorSink>};
const Contender kLibrary{"library", Layout::rotating, open_sink<LibrarySink>};

// A variable template: each strategy gets one object with a fixed address, which the list below
// can point to.
template <typename Strategy>
const Contender kInline{Strategy::name, Layout::rotating,
                        open_sink<InlineSink<Strategy>>};

// The faithful sequence under each way of taking the lock; the first one
// is the reference of every ratio.
const std::vector<const Contender *> &inline_contenders()
{
    static const std::vector<const Contender *> all{
        &kInline<Plain>,          &kInline<BoundedSpin<kBoundedSpins>>,
        &kInline<BoundedSpin<kLongSpins>>, &kInline<AdaptiveSpin>,
        &kInline<FewWaitersSpin>, &kInline<YieldSpin>,
        &kInline<SpinThenYield>,  &kInline<Sleep>,
        &kInline<Backoff>,        &kInline<SpinBackoff>,
        &kInline<LongBackoff>,    &kInline<ShortBackoff>,
        &kInline<Bound500>,       &kInline<Bound200PerWaiter>,
        &kInline<TurnsIdle>,      &kInline<TurnsQuiet>,
        &kInline<Turns100>,       &kInline<Turns>,
        &kInline<Turns200>,
    };
    return all;
}

}  // namespace bench

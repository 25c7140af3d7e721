// SPDX-License-Identifier: MIT
// The contenders of the throughput benchmark: each writes record (t, s)
// of thread t, sequence s, into a log at a path, bounded like the others.
#ifndef WRAPLOG_BENCH_SINKS_H
#define WRAPLOG_BENCH_SINKS_H

#include <memory>
#include <string>
#include <vector>

namespace bench {

// 100-byte records: "tt ssssssssss <85 pad bytes>\n".
constexpr int kRecordBytes = 100;
constexpr char kRecordFormat[] = "%02d %010d %s\n";
constexpr int kPadBytes = kRecordBytes - 2 - 1 - 10 - 1 - 1;
constexpr int kDefaultMaxSize = 1024 * 1024;
constexpr int kMaxFiles = 5;

// The size limit of every contender's log: 1 MiB unless --size says.
int max_size();
void set_max_size(int bytes);

// The pad text of every record.
const char *record_pad();

class Sink {
public:
    virtual ~Sink() = default;
    // False when the record was not written.
    virtual bool write(int thread, int seq) = 0;
};

// What the read-back check expects of a contender's files.
enum class Layout {
    append_only,  // one file, every record whole, nothing dropped
    rotating,     // path.N .. path.1, path; the oldest records dropped
};

struct Contender {
    const char *name;
    Layout layout;
    std::unique_ptr<Sink> (*open)(const std::string &path);
};

extern const Contender kFloor;
extern const Contender kLibrary;
// The write sequence inline under each lock strategy; the first, with the
// plain lock, is the reference of every ratio.
const std::vector<const Contender *> &inline_contenders();

// Another build of the library (its shared object at `library`, loaded
// on its own with dlopen) as a contender named `name`; null, with the
// reason in `why`, when it cannot be loaded.  At most kPeersMax.
constexpr int kPeersMax = 6;
const Contender *library_peer(const std::string &name, const std::string &library,
                              std::string &why);

// spdlog's rotating_file_sink_mt, or null when the bench was built without.
const Contender *spdlog_contender();

}  // namespace bench

#endif  // WRAPLOG_BENCH_SINKS_H

// SPDX-License-Identifier: MIT
// spdlog's rotating file sink with a flush per record, as a peer.
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "sinks.h"

namespace bench {
namespace {

class SpdlogSink : public Sink {
public:
    explicit SpdlogSink(const std::string &path)
        : logger_(std::make_shared<spdlog::logger>(
              "bench", std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                           path, max_size(), kMaxFiles)))
    {
        logger_->set_pattern("%v");
        logger_->flush_on(spdlog::level::trace);
    }
    bool write(int thread, int seq) override
    {
        // The sink adds the line end.
        logger_->info("{:02d} {:010d} {}", thread, seq, record_pad());
        return true;
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
};

std::unique_ptr<Sink> open_spdlog(const std::string &path)
{
    return std::make_unique<SpdlogSink>(path);
}

const Contender kSpdlog{"spdlog", Layout::rotating, open_spdlog};

}  // namespace

const Contender *spdlog_contender() { return &kSpdlog; }

}  // namespace bench

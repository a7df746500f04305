#pragma once
// Collects what a logger writes, as "LEVEL message" lines, for the duration
// of a test.

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

namespace zol::test {

class LogCapture {
  public:
    explicit LogCapture(spdlog::logger& logger)
        : logger_(logger), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
        sink_->set_pattern("%L %v");
        logger_.sinks().push_back(sink_);
    }
    ~LogCapture() { logger_.sinks().pop_back(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return stream_.str(); }

  private:
    spdlog::logger& logger_;
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace zol::test

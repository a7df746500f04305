#include "utils/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <memory>
#include <mutex>

namespace zol::log {
namespace {

spdlog::logger& get(const char* name) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto logger = spdlog::get(name);
    if (!logger) {
        logger = spdlog::stderr_logger_mt(name);
        logger->set_pattern("%Y-%m-%d [%H:%M:%S] %^%L%$ %v");
        logger->set_level(spdlog::level::info);
    }
    return *logger;
}

}  // namespace

spdlog::logger& miner() {
    static spdlog::logger& l = get("zol_miner");
    return l;
}
spdlog::logger& mining() {
    static spdlog::logger& l = get("zol_miner::mining");
    return l;
}
spdlog::logger& stratum() {
    static spdlog::logger& l = get("zol_miner::stratum");
    return l;
}
spdlog::logger& randomx() {
    static spdlog::logger& l = get("zol_miner::randomx");
    return l;
}

void setup_logging() {
    miner();
    mining();
    stratum();
    randomx();
}

}  // namespace zol::log

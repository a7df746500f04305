/*
 * Reads a time span in milliseconds from an environment variable.
 */
#include "stratum/test_overrides.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zol {

std::chrono::milliseconds env_millis(const char* name, std::chrono::milliseconds fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr)
        return fallback;
    std::int64_t value = 0;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    // The whole text must parse: "250" counts, while "250ms", "0" or an overflowing number gives
    // the fallback.
    if (ec != std::errc() || ptr != end || value <= 0)
        return fallback;
    return std::chrono::milliseconds(value);
}

}  // namespace zol

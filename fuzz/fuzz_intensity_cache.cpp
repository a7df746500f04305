// Feeds arbitrary text as the intensity cache file (which anything with the
// user's rights may have written) and as /proc/meminfo.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mining/intensity_cache.hpp"
#include "utils/memory_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto found = zol::decode_intensity_cache(text, {"Test Processor", 2, "cn/2"});
    if (found.state == zol::CachedIntensity::State::Found &&
        (found.intensity < 1 || found.intensity > 5))
        __builtin_trap();
    (void)zol::parse_memory_info(std::string(text));
    return 0;
}

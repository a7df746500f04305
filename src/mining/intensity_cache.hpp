#pragma once
// The intensities that the tuner chose on earlier runs, remembered in a small
// JSON file so that the next start uses them at once. An entry is keyed by
// the processor model, the number of hashing threads and the algorithm.
// The file is a cache: one that cannot be read, holds garbage or cannot be
// written costs a WARN line and a new measurement, never the run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zol {

struct IntensityKey {
    std::string processor;  // the processor's model name
    std::uint64_t threads = 0;
    std::string algorithm;  // "cn/0", "cn/1", "cn/2" or "cn/r"
};

// $XDG_CACHE_HOME/zol-miner/intensity.json when XDG_CACHE_HOME is an absolute
// path, else $HOME/.cache/zol-miner/intensity.json; none without either.
// The arguments are the variables' values (null when unset).
std::optional<std::filesystem::path> intensity_cache_file(const char* xdg_cache_home,
                                                          const char* home);

// What the text of a cache file holds for `key`.
struct CachedIntensity {
    enum class State { Malformed, Absent, Invalid, Found } state = State::Absent;
    std::uint32_t intensity = 0;  // 1 to 5 when Found
};
CachedIntensity decode_intensity_cache(std::string_view text, const IntensityKey& key);

class IntensityCache {
  public:
    explicit IntensityCache(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& file() const { return file_; }

    // The intensity remembered for `key` (1 to 5), or none. A missing file is
    // none; an unreadable or malformed one is none with a WARN line.
    std::optional<std::uint32_t> find(const IntensityKey& key) const;

    // Remembers `intensity` for `key`, keeping the file's other entries (a
    // malformed file is replaced). The file is written whole and renamed into
    // place. Returns false, after a WARN line, when it cannot be written.
    bool store(const IntensityKey& key, std::uint32_t intensity) const;

  private:
    std::filesystem::path file_;
};

}  // namespace zol

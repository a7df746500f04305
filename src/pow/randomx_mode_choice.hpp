#pragma once
// The RandomX mode of a run when the user leaves it to the miner: fast mode
// (several times the hash rate) when the memory for its dataset is there,
// light mode otherwise.

#include <cstdint>
#include <optional>
#include <string>

#include "pow/randomx_options.hpp"
#include "utils/memory_info.hpp"

namespace zol {

// What fast mode takes: the dataset and the cache it is built from, and what
// it leaves to the rest of the system at least.
inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kRandomXDatasetBytes = 2080 * kMiB;
inline constexpr std::uint64_t kRandomXCacheBytes = 256 * kMiB;
inline constexpr std::uint64_t kFastModeSpareBytes = 1024 * kMiB;

struct RandomXModeChoice {
    RandomXMode mode = RandomXMode::Light;
    std::string reason;  // the INFO line that says which and why
};

// `asked`: the mode the user chose, or none for auto. Auto picks fast mode
// when the free reserved huge pages hold the whole dataset and the available
// memory holds the cache and the spare, or when the available memory alone
// holds the dataset, the cache and the spare; light mode otherwise, and when
// the available memory is unknown.
RandomXModeChoice choose_randomx_mode(std::optional<RandomXMode> asked, const MemoryInfo& memory);

}  // namespace zol

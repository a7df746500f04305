#pragma once
// The slow hash with the AES implementation and the random-program
// execution chosen by the caller instead of by the process switches.
// Tests and benchmarks use it to run every path on one machine.

#include <cstddef>
#include <cstdint>

namespace zol::crypto {

enum class AesPath { Hardware, Software };

// The reading of a process switch such as "zol_USE_SOFTWARE_AES": an unset
// variable (nullptr) gives `unset_value`, exactly "0" or "no" gives 0, any
// other text (the empty one too) gives 1.
int cryptonight_switch_value(const char* value, int unset_value);

// Whether the processor has the AES instructions (and SSE4.1) that the
// hardware path needs.
bool cryptonight_hardware_aes_available();

// As cryptonight_hash, with `aes` and `jit` (variant 4: compiled program
// rather than interpreter) given explicitly. AesPath::Hardware on a
// processor without AES instructions runs the software path.
void cryptonight_hash_with(const void* data, std::size_t length, std::uint8_t out[32], int variant,
                           int prehashed, std::uint64_t height, AesPath aes, bool jit);

}  // namespace zol::crypto

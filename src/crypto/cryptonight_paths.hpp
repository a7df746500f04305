#pragma once
// The slow hash with the AES implementation and the random-program
// execution chosen by the caller instead of by the process switches.
// Tests and benchmarks use it to run every path on one machine.

#include <cstddef>
#include <cstdint>

#include "crypto/cn_variant.hpp"

namespace zol::crypto {

enum class AesPath { Hardware, Software };

// How CryptoNight-R runs its random program: compiled into machine code or
// through the interpreter.
enum class ProgramRunner { Compiled, Interpreter };

// The reading of a process switch such as "zol_USE_SOFTWARE_AES": an unset
// variable (nullptr) gives `unset_value`, exactly "0" or "no" gives 0, any
// other text (the empty one too) gives 1.
int cryptonight_switch_value(const char* value, int unset_value);

// Whether the processor has the AES instructions (and SSE4.1) that the
// hardware path needs.
bool cryptonight_hardware_aes_available();

// As cryptonight_hash_lanes, with `aes` and `runner` given explicitly.
// AesPath::Hardware on a processor without AES instructions runs the
// software path.
void cryptonight_hash_lanes_with(const std::uint8_t* const* inputs, std::size_t length,
                                 std::uint8_t (*outputs)[32], std::size_t lanes, CnVariant variant,
                                 std::uint64_t height, AesPath aes, ProgramRunner runner);

// One hash, as cryptonight_hash, on the given paths.
void cryptonight_hash_with(const void* data, std::size_t length, std::uint8_t out[32],
                           CnVariant variant, std::uint64_t height, AesPath aes,
                           ProgramRunner runner);

}  // namespace zol::crypto

#pragma once
// The eight SuperscalarHash programs of a RandomX key, generated as the
// algorithm defines them (a Blake2b-driven generator that simulates a
// three-port reference processor), and the reciprocal that IMUL_RCP
// multiplies by. The dataset item kernels (dataset_kernel.hpp) run them.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zol::crypto::rx {

enum class SuperscalarOp : std::uint8_t {
    SubR,    // dst -= src
    XorR,    // dst ^= src
    AddRs,   // dst += src << shift
    MulR,    // dst *= src
    RorC,    // dst = dst >>> imm
    AddC,    // dst += sign-extended imm32
    XorC,    // dst ^= sign-extended imm32
    MulhR,   // dst = high 64 bits of dst * src, unsigned
    SmulhR,  // the same, signed
    MulRcp,  // dst *= reciprocal(imm32)
};

// One instruction, ready to run: `operand` is the shift (AddRs), the
// rotation (RorC), the sign-extended constant (AddC, XorC) or the
// reciprocal (MulRcp).
struct SuperscalarInstruction {
    SuperscalarOp op;
    std::uint8_t dst;
    std::uint8_t src;
    std::uint64_t operand;
};

struct SuperscalarProgram {
    std::vector<SuperscalarInstruction> code;
    // The register whose value picks the next cache line (the one at the
    // end of the longest dependency chain).
    unsigned address_register = 0;
};

inline constexpr unsigned kSuperscalarPrograms = 8;
using SuperscalarPrograms = std::array<SuperscalarProgram, kSuperscalarPrograms>;

// The programs of `key` (only its first 60 bytes count).
SuperscalarPrograms generate_superscalar_programs(std::span<const std::uint8_t> key);

// floor(2^x / divisor) for the largest x that keeps it below 2^64; divisor
// neither 0 nor a power of two.
std::uint64_t superscalar_reciprocal(std::uint32_t divisor);

// Runs `program` on the eight registers (the scalar reference).
void run_superscalar(const SuperscalarProgram& program, std::uint64_t (&r)[8]);

}  // namespace zol::crypto::rx

#pragma once
// Main loops generated as x86-64 machine code (AES-NI and SSE4.1) for 1..5
// hashes in flight: CryptoNight-R's, with the random program of one height
// assembled in and r0..r8 in machine registers throughout (general-purpose,
// or vector registers holding every lane's at once), and variant 2's; and
// the loop of variants 0 and 1.

#include <cstddef>
#include <cstdint>

#include "crypto/cn_variant.hpp"
#include "crypto/random_program.hpp"

namespace zol::crypto {

// Main-loop state of one hash as the generated loop reads and writes it.
// The offsets are part of the generated code.
struct alignas(16) GeneratedLaneState {
    std::uint64_t b[2];                  // 0: the last AES result
    std::uint64_t b_prev[2];             // 16: the one before
    std::uint64_t a0, a1;                // 32, 40
    std::uint8_t* pad;                   // 48: the lane's 2 MiB scratchpad, 16-aligned
    std::uint32_t r[4];                  // 56: r0..r3 of the random program; variant 2:
                                         // the division and square-root carries;
                                         // variant 1: its tweak in r[0..1]
    alignas(16) std::uint64_t spill[8];  // 80: the loop's own use within an iteration
};
static_assert(sizeof(GeneratedLaneState) == 144 && offsetof(GeneratedLaneState, spill) == 80);

// Runs `iterations` main-loop iterations of every lane (System V ABI).
using GeneratedLoop = void (*)(GeneratedLaneState* lanes, std::uint64_t iterations);

inline constexpr std::size_t kMaxGeneratedLoopLanes = 5;

// How a loop of several lanes runs their programs: one lane after the other
// in general-purpose registers, or all at once, lane by lane in the 32-bit
// elements of vector registers (only on processors with AVX-512F and VL),
// or the same with AVX2 for two to four lanes (five lanes: one after the
// other).
enum class LanePrograms { kScalar, kVector, kVectorAvx2 };

// Whether this processor runs LanePrograms::kVector loops.
bool vector_lane_programs_available();

// Whether this processor runs LanePrograms::kVectorAvx2 loops.
bool avx2_lane_programs_available();

// Generates the loop for `program` and `lanes` (1..kMaxGeneratedLoopLanes) into
// `code` (4096-aligned, `size` bytes): written while read-write, then made
// read-execute, never both. False when the program is malformed, the code
// does not fit or a protection change fails. The caller runs the loop only
// on a processor with AES-NI and SSE4.1. (cnr_loop_jit.cpp)
bool cnr_loop_compile(const random_instruction program[kRandomProgramSize], std::size_t lanes,
                      void* code, std::size_t size, LanePrograms programs = LanePrograms::kScalar);

// How a variant-2 loop of three or more lanes takes its lanes' square roots
// (one or two lanes take each in its lane's code): each in its lane's
// code, or all at once in 256-bit vector registers (processors with AVX2).
enum class SquareRoots { kOneByOne, kVector };

// Whether this processor runs SquareRoots::kVector loops.
bool vector_square_roots_available();

// The variant-2 main loop for `lanes` hashes, the same way; a lane keeps its
// division carry in r[0..1] and its square-root carry in r[2..3]. False when
// the code does not fit or a protection change fails. (variant2_loop_jit.cpp)
bool variant2_loop_compile(std::size_t lanes, void* code, std::size_t size,
                           SquareRoots roots = SquareRoots::kOneByOne);

// The square-root carries of four numbers, taken the way a variant-2 loop
// of `roots` takes them, as `void roots(std::uint64_t values[4])` (each value
// replaced by its carry): for checking them where the corrections happen.
using Variant2Roots = void (*)(std::uint64_t* values);
bool variant2_roots_compile(SquareRoots roots, void* code, std::size_t size);

// The main loop of variant 0 or 1 for `lanes` hashes (other variants are
// refused: false), the same way; a variant-1 lane keeps its tweak in
// r[0..1]. False also when the code does not fit or a protection change
// fails. (variant01_loop_jit.cpp)
bool variant01_loop_compile(CnVariant variant, std::size_t lanes, void* code, std::size_t size);

// The same iterations of variant 0 or 1 in C++ (hardware AES): the reference.
void variant01_loop_reference(CnVariant variant, GeneratedLaneState* lanes, std::size_t count,
                              std::uint64_t iterations);

// The same iterations of variant 2 in C++ (hardware AES): the reference.
void variant2_loop_reference(GeneratedLaneState* lanes, std::size_t count,
                             std::uint64_t iterations);

// The same iterations in C++ with the interpreter (hardware AES): the
// reference the generated loop is checked against.
void cnr_loop_reference(const random_instruction program[kRandomProgramSize],
                        GeneratedLaneState* lanes, std::size_t count, std::uint64_t iterations);

}  // namespace zol::crypto

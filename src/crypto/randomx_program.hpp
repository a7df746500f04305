#pragma once
// A RandomX program as the 4-round generator writes it (16 configuration
// quadwords, then 256 instruction words), the machine frame the generated
// code works on, and what the configuration sets in it.

#include <cstddef>
#include <cstdint>

namespace zol::crypto::rx {

inline constexpr std::size_t kScratchpadL3 = 2097152;
inline constexpr std::size_t kScratchpadL2 = 262144;
inline constexpr std::size_t kScratchpadL1 = 16384;
inline constexpr std::size_t kProgramSize = 256;
inline constexpr std::uint32_t kProgramIterations = 2048;
inline constexpr unsigned kProgramCount = 8;
// 64-byte item addresses inside the 2 GiB the program loop reads from.
inline constexpr std::uint32_t kDatasetItemMask = (2147483648u - 1) & ~63u;
// How far the 524288 possible program offsets (in items) reach past it.
inline constexpr std::uint64_t kDatasetOffsets = 33554368 / 64 + 1;

struct Program {
    std::uint64_t entropy[16];
    std::uint64_t code[kProgramSize];
};
static_assert(sizeof(Program) == 128 + 8 * kProgramSize);

// Computes dataset item `item` (counted from the start of the dataset) into
// `out` (64 bytes); for machines without the dataset in memory.
using DatasetItemFunction = void (*)(void* context, std::uint64_t item, std::uint8_t* out);

// What the generated code reads and writes besides the scratchpad.
struct alignas(64) MachineFrame {
    // The register file: r0-r7, f0-f3, e0-e3, a0-a3 (each f/e/a two doubles
    // as bits), what a program leaves behind.
    std::uint64_t r[8];
    std::uint64_t f[8];
    std::uint64_t e[8];
    std::uint64_t a[8];
    // Set from the configuration before each program.
    std::uint64_t e_and[2];
    std::uint64_t e_or[2];
    std::uint64_t scale_mask[2];
    std::uint32_t ma = 0;
    std::uint32_t mx = 0;
    // The dataset memory plus the program's offset (machines with the dataset).
    const std::uint8_t* dataset = nullptr;
    // The program's offset in items and the item source (machines without).
    std::uint64_t dataset_offset_items = 0;
    DatasetItemFunction item_function = nullptr;
    void* item_context = nullptr;
    // The machine's control and status word: its rounding mode lasts from one
    // program to the next of a hash. The caller's is kept while a program runs.
    std::uint32_t mxcsr = 0;
    std::uint32_t host_mxcsr = 0;
    std::uint32_t scratch = 0;
    std::uint32_t reserved = 0;
    std::uint64_t scratchpad_offsets[2] = {};
    alignas(64) std::uint8_t item[64] = {};
    alignas(16) std::uint8_t spill[256] = {};
};

// The control and status word of a hash's start (round to nearest, every
// exception masked, denormals flushed: no operation of a program makes one).
inline constexpr std::uint32_t kInitialMxcsr = 0x9FC0;

// Which registers an iteration mixes into its scratchpad and dataset addresses.
struct ReadRegisters {
    unsigned reg[4];
};
ReadRegisters read_registers(const Program& program);

// Sets a0-a3, the E masks, ma, mx and the dataset offset from the
// configuration; r, f and e are left to the program.
void configure(const Program& program, MachineFrame& frame);
std::uint64_t dataset_offset_items(const Program& program);

// The reciprocal IMUL_RCP multiplies by: the largest 2^x / divisor below 2^64
// (divisor neither 0 nor a power of 2).
std::uint64_t reciprocal(std::uint32_t divisor);

// The instructions of a program, by the opcode ranges of their frequencies.
enum class Instruction : std::uint8_t {
    IADD_RS,
    IADD_M,
    ISUB_R,
    ISUB_M,
    IMUL_R,
    IMUL_M,
    IMULH_R,
    IMULH_M,
    ISMULH_R,
    ISMULH_M,
    IMUL_RCP,
    INEG_R,
    IXOR_R,
    IXOR_M,
    IROR_R,
    IROL_R,
    ISWAP_R,
    FSWAP_R,
    FADD_R,
    FADD_M,
    FSUB_R,
    FSUB_M,
    FSCAL_R,
    FMUL_R,
    FDIV_M,
    FSQRT_R,
    CBRANCH,
    CFROUND,
    ISTORE,
};
Instruction instruction_of(std::uint8_t opcode);

}  // namespace zol::crypto::rx

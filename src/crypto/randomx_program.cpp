#include "crypto/randomx_program.hpp"

#include <array>

namespace zol::crypto::rx {

namespace {

constexpr std::uint8_t kFrequencies[] = {16, 7, 16, 7,  16, 4,  4, 1, 4,  1, 8, 2,  15, 5, 8,
                                         2,  4, 4,  16, 5,  16, 5, 6, 32, 4, 6, 25, 1,  16};

constexpr std::array<Instruction, 256> opcode_table() {
    std::array<Instruction, 256> table{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizeof kFrequencies; ++i) {
        for (unsigned n = 0; n < kFrequencies[i]; ++n)
            table[at++] = static_cast<Instruction>(i);
    }
    return table;
}
constexpr auto kOpcodes = opcode_table();

// +1.fraction * 2^exponent with the exponent 0..31 from the top five bits.
std::uint64_t small_positive_float(std::uint64_t entropy) {
    const std::uint64_t exponent = (entropy >> 59) + 1023;
    return (exponent << 52) | (entropy & ((1ULL << 52) - 1));
}

// The E register OR mask: 22 fraction bits and the exponent's upper bits
// (0b011 then the four top bits of the quadword).
std::uint64_t e_or_mask(std::uint64_t entropy) {
    const std::uint64_t exponent = 0x300 | ((entropy >> 60) << 4);
    return (exponent << 52) | (entropy & ((1ULL << 22) - 1));
}

}  // namespace

Instruction instruction_of(std::uint8_t opcode) {
    return kOpcodes[opcode];
}

ReadRegisters read_registers(const Program& program) {
    const std::uint64_t select = program.entropy[12];
    ReadRegisters r{};
    for (unsigned i = 0; i < 4; ++i)
        r.reg[i] = 2 * i + ((select >> i) & 1);
    return r;
}

std::uint64_t dataset_offset_items(const Program& program) {
    return program.entropy[13] % kDatasetOffsets;
}

void configure(const Program& program, MachineFrame& frame) {
    for (int i = 0; i < 8; ++i)
        frame.a[i] = small_positive_float(program.entropy[i]);
    frame.ma = static_cast<std::uint32_t>(program.entropy[8]) & kDatasetItemMask;
    frame.mx = static_cast<std::uint32_t>(program.entropy[10]);
    for (int i = 0; i < 2; ++i) {
        frame.e_and[i] = 0x00FFFFFFFFFFFFFFULL;
        frame.e_or[i] = e_or_mask(program.entropy[14 + i]);
        frame.scale_mask[i] = 0x80F0000000000000ULL;
    }
    frame.dataset_offset_items = dataset_offset_items(program);
}

std::uint64_t reciprocal(std::uint32_t divisor) {
    unsigned k = 31;
    while ((divisor >> k) == 0)
        --k;
    const unsigned __int128 dividend = static_cast<unsigned __int128>(1) << (64 + k);
    return static_cast<std::uint64_t>(dividend / divisor);
}

}  // namespace zol::crypto::rx

#pragma once
// CryptoNight-R: the random integer program of a height, its interpreter and
// its x86-64 compiler.

#include <cstddef>
#include <cstdint>

namespace zol::crypto {

enum RandomOpcode : std::uint8_t { MUL = 0, ADD = 1, SUB = 2, ROR = 3, ROL = 4, XOR = 5, RET = 6 };

struct random_instruction {
    std::uint8_t opcode;
    std::uint8_t dst;
    std::uint8_t src;
    std::uint32_t c;
};

inline constexpr int kRandomProgramSize = 71;  // up to 70 instructions and RET

// Returns the number of real instructions (60..70); program[count] is RET.
int random_program_generate(random_instruction program[kRandomProgramSize], std::uint64_t height);

// Runs the program over r[0..8] until RET or 70 instructions; only r[0..3]
// change. The program must come from random_program_generate (dst 0..3,
// src 0..8): registers are not range-checked here.
void random_program_run(const random_instruction program[kRandomProgramSize], std::uint32_t r[9]);

// Compiled program: a function taking the register array (r[0..8]).
using CompiledProgram = void (*)(std::uint32_t* registers);

// Compiles into `code_page` (4096-aligned, `size` bytes). The page is made
// writable while writing and read-execute afterwards, never both at once.
// 0 on success; -1 when a protection change fails, the code would not fit or
// the program is malformed (bad opcode or register, no RET within 71 entries).
int random_program_compile(const random_instruction program[kRandomProgramSize], void* code_page,
                           std::size_t size);

inline constexpr std::size_t kMaxProgramLanes = 5;

// As random_program_compile, for `lanes` (1..kMaxProgramLanes) register sets
// that lie one after the other: the function runs the program on r[0..8],
// then on r[9..17], and so on. A program of 70 instructions on five lanes
// takes less than 4096 bytes.
int random_program_compile_lanes(const random_instruction program[kRandomProgramSize],
                                 std::size_t lanes, void* code_page, std::size_t size);

}  // namespace zol::crypto

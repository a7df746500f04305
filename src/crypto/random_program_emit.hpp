#pragma once
// A CryptoNight-R program as x86-64 instructions, over any assignment of the
// program's registers r0..r8 to machine registers: the one code generator of
// the program, used by the compiled program and by the compiled main loop.

#include "crypto/random_program.hpp"
#include "crypto/x86_emitter.hpp"

namespace zol::crypto {

// Whether `program` holds only known opcodes, destinations r0..r3 and
// sources r0..r8, and ends with RET within kRandomProgramSize entries.
bool random_program_well_formed(const random_instruction program[kRandomProgramSize]);

// Emits the 32-bit operations of a well-formed `program` up to its RET, r_i
// living in `regs[i]`. Rotation counts go through cl: rcx is clobbered and
// must not be one of `regs`.
void emit_random_program(x86::Emitter& e, const random_instruction program[kRandomProgramSize],
                         const x86::Gpr (&regs)[9]);

// The same program on several hashes at once (AVX-512F and VL): hash h in
// 32-bit element h of every register, r_i in `regs[i]`: up to four hashes in
// xmm0..xmm31, up to eight in ymm0..ymm31. ADD constants are broadcast into
// `constant` through eax: rax is clobbered.
template <typename Vector>
void emit_random_program_vector(x86::Emitter& e,
                                const random_instruction program[kRandomProgramSize],
                                const Vector (&regs)[9], Vector constant);

// The same on up to four hashes with AVX2's 128-bit instructions: r_i in
// `regs[i]` (xmm0..xmm15), hash h in element h. AVX2 has no rotation: a
// rotation is two shifts by the count modulo 32 and by 32 minus it, taken
// with `count` and `complement` as scratch; `rotated` is scratch too, and
// `thirty_two` holds 32 in every element (set by the caller). ADD constants
// and the count mask come from the code's constants.
struct VectorProgramScratch {
    x86::Xmm thirty_two, count, complement, rotated;
};
void emit_random_program_avx2(x86::Emitter& e, const random_instruction program[kRandomProgramSize],
                              const x86::Xmm (&regs)[9], const VectorProgramScratch& scratch);

}  // namespace zol::crypto

// The CryptoNight-R program compiled on its own, for the C++ main loop of the
// software-AES path, and the one emitter of program instructions that the
// compiled main loops (main_loop_lanes.hpp and the *_loop_jit.cpp generators) share.
//
// The compiled function is `void f(uint32_t* r)` (System V): the register
// array stays in rdi, r0..r8 live in machine registers while the program runs
// and ecx holds the rotation count. Compiled for several lanes, it runs the
// program on each lane's nine registers in turn (r[9 * lane ...]); the lanes'
// runs are independent, so the processor overlaps them. The stack pointer is
// never repurposed (the emitter refuses it), so the thread keeps a valid
// stack for signals, profilers and the kernel.

#include <cstdint>

#include "crypto/random_program.hpp"
#include "crypto/random_program_emit.hpp"
#include "crypto/x86_emitter.hpp"

namespace zol::crypto {

bool random_program_well_formed(const random_instruction program[kRandomProgramSize]) {
    for (int i = 0; i < kRandomProgramSize; ++i) {
        const random_instruction& ins = program[i];
        if (ins.opcode == RET)
            return true;
        if (ins.opcode > XOR || ins.dst > 3 || ins.src > 8)
            return false;
    }
    return false;  // no RET within the program
}

void emit_random_program(x86::Emitter& e, const random_instruction program[kRandomProgramSize],
                         const x86::Gpr (&regs)[9]) {
    int count_src = -1;  // program register whose value ecx holds
    for (int i = 0; i < kRandomProgramSize && program[i].opcode != RET; ++i) {
        const random_instruction& ins = program[i];
        const x86::Gpr d = regs[ins.dst];
        const x86::Gpr s = regs[ins.src];
        switch (ins.opcode) {
            case MUL:
                e.imul32(d, s);
                break;
            case ADD:
                e.add32(d, s);
                e.add32(d, ins.c);
                break;
            case SUB:
                e.sub32(d, s);
                break;
            case XOR:
                e.xor32(d, s);
                break;
            case ROR:
            case ROL:
                if (count_src != ins.src) {
                    e.mov32(x86::RCX, s);
                    count_src = ins.src;
                }
                if (ins.opcode == ROR) {
                    e.ror32_cl(d);
                } else {
                    e.rol32_cl(d);
                }
                break;
            default:
                break;
        }
        if (count_src == ins.dst)
            count_src = -1;  // ecx no longer holds the source's value
    }
}

template <typename Vector>
void emit_random_program_vector(x86::Emitter& e,
                                const random_instruction program[kRandomProgramSize],
                                const Vector (&regs)[9], Vector constant) {
    for (int i = 0; i < kRandomProgramSize && program[i].opcode != RET; ++i) {
        const random_instruction& ins = program[i];
        const Vector d = regs[ins.dst];
        const Vector s = regs[ins.src];
        switch (ins.opcode) {
            case MUL:
                e.vpmulld(d, d, s);
                break;
            case ADD:
                e.vpaddd(d, d, s);
                if (ins.c != 0) {
                    e.mov32(x86::RAX, ins.c);
                    e.vpbroadcastd(constant, x86::RAX);
                    e.vpaddd(d, d, constant);
                }
                break;
            case SUB:
                e.vpsubd(d, d, s);
                break;
            case XOR:
                e.vpxord(d, d, s);
                break;
            case ROR:
                e.vprorvd(d, d, s);
                break;
            case ROL:
                e.vprolvd(d, d, s);
                break;
            default:
                break;
        }
    }
}

template void emit_random_program_vector(x86::Emitter&, const random_instruction*,
                                         const x86::Xmm (&)[9], x86::Xmm);
template void emit_random_program_vector(x86::Emitter&, const random_instruction*,
                                         const x86::Ymm (&)[9], x86::Ymm);

void emit_random_program_avx2(x86::Emitter& e, const random_instruction program[kRandomProgramSize],
                              const x86::Xmm (&regs)[9], const VectorProgramScratch& scratch) {
    const x86::Emitter::Constant mask = e.constant(0x0000001F0000001FULL);
    int count_src = -1;  // program register whose counts `count` and `complement` hold
    for (int i = 0; i < kRandomProgramSize && program[i].opcode != RET; ++i) {
        const random_instruction& ins = program[i];
        const x86::Xmm d = regs[ins.dst];
        const x86::Xmm s = regs[ins.src];
        switch (ins.opcode) {
            case MUL:
                e.vpmulld_vex(d, d, s);
                break;
            case ADD:
                e.vpaddd_vex(d, d, s);
                if (ins.c != 0)
                    e.vpaddd_vex(d, d, e.constant(ins.c * 0x0000000100000001ULL));
                break;
            case SUB:
                e.vpsubd_vex(d, d, s);
                break;
            case XOR:
                e.vpxor(d, d, s);
                break;
            case ROR:
            case ROL:
                if (count_src != ins.src) {
                    e.vpand(scratch.count, s, mask);
                    e.vpsubd_vex(scratch.complement, scratch.thirty_two, scratch.count);
                    count_src = ins.src;
                }
                if (ins.opcode == ROR) {
                    e.vpsrlvd(scratch.rotated, d, scratch.count);
                    e.vpsllvd(d, d, scratch.complement);
                } else {
                    e.vpsllvd(scratch.rotated, d, scratch.count);
                    e.vpsrlvd(d, d, scratch.complement);
                }
                e.vpor(d, d, scratch.rotated);
                break;
            default:
                break;
        }
        if (count_src == ins.dst)
            count_src = -1;  // the counts are no longer the source's
    }
}

namespace {

using namespace x86;

// Where r0..r8 live; ecx holds rotation counts. rbx and rbp are callee-saved
// and get pushed by the prologue.
constexpr Gpr kMachineReg[9] = {RAX, RDX, RSI, RBX, RBP, R8, R9, R10, R11};
constexpr Gpr kArray = RDI;  // first integer argument: the lanes' registers

// Each lane's nine registers, one lane after the other at rdi.
bool assemble(const random_instruction* program, std::size_t lanes, Emitter& e) {
    if (!random_program_well_formed(program))
        return false;
    e.push(RBX);
    e.push(RBP);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        const auto base = static_cast<std::int32_t>(9 * 4 * lane);
        for (int i = 0; i < 9; ++i)
            e.load32(kMachineReg[i], at(kArray, base + 4 * i));
        emit_random_program(e, program, kMachineReg);
        for (int i = 0; i < 4; ++i)
            e.store32(at(kArray, base + 4 * i), kMachineReg[i]);
    }
    e.pop(RBP);
    e.pop(RBX);
    e.ret();
    return e.ok();
}

}  // namespace

int random_program_compile(const random_instruction program[kRandomProgramSize], void* code_page,
                           std::size_t size) {
    return random_program_compile_lanes(program, 1, code_page, size);
}

int random_program_compile_lanes(const random_instruction program[kRandomProgramSize],
                                 std::size_t lanes, void* code_page, std::size_t size) {
    if (lanes == 0 || lanes > kMaxProgramLanes)
        return -1;
    x86::Emitter e;
    if (!assemble(program, lanes, e))
        return -1;
    return e.install(code_page, size);
}

}  // namespace zol::crypto

#pragma once
// What the generated main loops share (main_loop_jit.hpp): the register plan,
// the offsets of GeneratedLaneState, a lane's loads and stores, the
// scratchpad steps every variant's iteration is made of, and the frame of a
// generated function. For the generators only.
//
// The stack pointer stays the stack pointer: the emitter refuses it as an
// operand, and only the callee-saved registers are pushed and popped.

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "crypto/main_loop_jit.hpp"
#include "crypto/x86_emitter.hpp"

namespace zol::crypto::lane_code {

using namespace x86;

// ---- register plan ----
inline constexpr Gpr kLanes = RDI;                 // GeneratedLaneState array
inline constexpr Gpr kCounter = RSI;               // iterations left
inline constexpr Gpr kPad = RBX;                   // the lane's scratchpad
inline constexpr Gpr kA0 = RBP;                    // a0; r4 is its low half
inline constexpr Gpr kA1 = R8;                     // a1; r5 is its low half
inline constexpr Gpr kR[4] = {R9, R10, R11, R12};  // r0..r3
inline constexpr Gpr kR6 = R13;                    // r6..r8 while the program runs,
inline constexpr Gpr kR7 = R14;                    // temporaries around it
inline constexpr Gpr kR8 = R15;
inline constexpr Gpr kCount = RCX;  // rotation count (cl); temporary elsewhere
// rax and rdx: the 64x64 multiplication and scratch addresses.

// Where each program register lives while the program runs.
inline constexpr Gpr kProgramReg[9] = {kR[0], kR[1], kR[2], kR[3], kA0, kA1, kR6, kR7, kR8};

inline constexpr Gpr kCalleeSaved[] = {RBX, RBP, R12, R13, R14, R15};

inline const Xmm kA = xmm(0);      // (a0, a1) at the start of the iteration
inline const Xmm kB = xmm(1);      // b
inline const Xmm kBPrev = xmm(2);  // b_prev
inline const Xmm kC = xmm(3);      // the AES result, later the next b
inline const Xmm kD = xmm(4);      // the second scratchpad block
inline const Xmm kChunk1 = xmm(5);
inline const Xmm kChunk2 = xmm(6);
inline const Xmm kChunk3 = xmm(7);
inline const Xmm kTmp = xmm(8);

inline constexpr std::uint32_t kAddressMask = 0x1FFFF0;

// GeneratedLaneState offsets.
inline constexpr std::int32_t kOffB = offsetof(GeneratedLaneState, b);
inline constexpr std::int32_t kOffBPrev = offsetof(GeneratedLaneState, b_prev);
inline constexpr std::int32_t kOffA0 = offsetof(GeneratedLaneState, a0);
inline constexpr std::int32_t kOffA1 = offsetof(GeneratedLaneState, a1);
inline constexpr std::int32_t kOffPad = offsetof(GeneratedLaneState, pad);
inline constexpr std::int32_t kOffR = offsetof(GeneratedLaneState, r);
inline constexpr std::int32_t kOffC = offsetof(GeneratedLaneState, spill);  // c of the iteration
inline constexpr std::int32_t kOffD = kOffC + 16;                           // d, d0 updated
// Vector programs only: what d0 absorbs ((r0 + r1) | (r2 + r3) << 32, then a
// zero half) and what a absorbs (r2 | r3 << 32, r0 | r1 << 32).
inline constexpr std::int32_t kOffFoldD = kOffC + 32;
inline constexpr std::int32_t kOffFoldA = kOffC + 48;

// Where a lane's iteration takes r0..r3 from: its registers (kR, loaded from
// the state), or the folds the vector programs left in its state.
enum class Folds { kFromRegisters, kPrecomputed };

inline void load_lane(Emitter& e, std::int32_t base, Folds folds = Folds::kFromRegisters) {
    e.load64(kPad, at(kLanes, base + kOffPad));
    e.load64(kA0, at(kLanes, base + kOffA0));
    e.load64(kA1, at(kLanes, base + kOffA1));
    if (folds == Folds::kFromRegisters) {
        for (int i = 0; i < 4; ++i)
            e.load32(kR[i], at(kLanes, base + kOffR + 4 * i));
    }
    e.movdqa(kB, at(kLanes, base + kOffB));
    e.movdqa(kBPrev, at(kLanes, base + kOffBPrev));
}

inline void store_lane(Emitter& e, std::int32_t base, Folds folds = Folds::kFromRegisters) {
    e.store64(at(kLanes, base + kOffA0), kA0);
    e.store64(at(kLanes, base + kOffA1), kA1);
    if (folds == Folds::kFromRegisters) {
        for (int i = 0; i < 4; ++i)
            e.store32(at(kLanes, base + kOffR + 4 * i), kR[i]);
    }
    e.movdqa(at(kLanes, base + kOffB), kB);
    e.movdqa(at(kLanes, base + kOffBPrev), kBPrev);
}

// The three neighbours of the block at `j` (in a register): each takes its
// neighbour's old value plus b_prev, b or a, and c absorbs all three old values.
// Clobbers rcx (and `spare`).
inline void shuffle(Emitter& e, Gpr j, Gpr spare, bool fold_into_c = true) {
    e.mov32(kCount, j);
    e.xor32(kCount, 0x10u);
    e.mov32(spare, j);
    e.xor32(spare, 0x20u);
    e.movdqa(kChunk1, at(kPad, kCount));  // j ^ 0x10
    e.movdqa(kChunk2, at(kPad, spare));   // j ^ 0x20
    e.xor32(kCount, 0x20u);
    e.movdqa(kChunk3, at(kPad, kCount));  // j ^ 0x30
    if (fold_into_c) {
        e.pxor(kC, kChunk1);
        e.pxor(kC, kChunk2);
        e.pxor(kC, kChunk3);
    }
    e.paddq(kChunk2, kA);
    e.movdqa(at(kPad, kCount), kChunk2);  // [j ^ 0x30] = chunk2 + a
    e.paddq(kChunk1, kB);
    e.movdqa(at(kPad, spare), kChunk1);  // [j ^ 0x20] = chunk1 + b
    e.xor32(kCount, 0x20u);
    e.paddq(kChunk3, kBPrev);
    e.movdqa(at(kPad, kCount), kChunk3);  // [j ^ 0x10] = chunk3 + b_prev
}

// d0 ^= (r0 + r1) | (r2 + r3) << 32, with r6 and r7's registers as scratch.
inline void fold_registers_into_d(Emitter& e) {
    e.mov32(kR6, kR[0]);
    e.add32(kR6, kR[1]);
    e.mov32(kR7, kR[2]);
    e.add32(kR7, kR[3]);
    e.shl64(kR7, 32);
    e.or64(kR6, kR7);
    e.movq(kTmp, kR6);
    e.pxor(kD, kTmp);
}

// a0 ^= r2 | r3 << 32; a1 ^= r0 | r1 << 32 (r0..r3 have clear upper halves).
inline void fold_registers_into_a(Emitter& e) {
    e.mov64(kR6, kR[3]);
    e.shl64(kR6, 32);
    e.or64(kR6, kR[2]);
    e.xor64(kA0, kR6);
    e.mov64(kR6, kR[1]);
    e.shl64(kR6, 32);
    e.or64(kR6, kR[0]);
    e.xor64(kA1, kR6);
}

// j = a0 & mask; c = aesenc(pad[j], a); the shuffle around j; pad[j] = b ^ c;
// j2 = c0 & mask; d = pad[j2]. Needs a, b and b_prev in their registers.
inline void first_half(Emitter& e) {
    e.movdqa(kC, at(kPad, RAX));
    e.aesenc(kC, kA);
    shuffle(e, RAX, RDX);
    e.movdqa(kTmp, kB);
    e.pxor(kTmp, kC);
    e.movdqa(at(kPad, RAX), kTmp);
    e.movq(RDX, kC);
    e.and32(RDX, kAddressMask);
    e.movdqa(kD, at(kPad, RDX));
}

// After the multiplication (rdx:rax = c0 * d0): the shuffle around j2 (in
// kR7), a += (hi, lo), pad[j2] = a, a ^= d (d from memory at `d`, or from kD
// when null).
inline void second_half(Emitter& e, const Mem* d) {
    shuffle(e, kR7, kR8);
    e.add64(kA0, RDX);
    e.add64(kA1, RAX);
    e.store64(at(kPad, kR7), kA0);
    e.store64(at(kPad, kR7, 8), kA1);
    if (d != nullptr) {
        e.load64(kCount, *d);
        e.xor64(kA0, kCount);
        e.load64(kCount, Mem{d->base, d->index, d->disp + 8});
    } else {
        e.movq(kCount, kD);
        e.xor64(kA0, kCount);
        e.pextrq(kCount, kD, 1);
    }
    e.xor64(kA1, kCount);
}

// From a lane's state in registers (pad, a0, a1, r0..r3, b, b_prev): a in
// kA, c, and d with d0 updated, up to the second scratchpad read.
inline void first_part(Emitter& e, std::int32_t lane = 0, Folds folds = Folds::kFromRegisters) {
    e.movq(kA, kA0);
    e.pinsrq(kA, kA1, 1);
    e.mov32(RAX, kA0);
    e.and32(RAX, kAddressMask);
    first_half(e);
    if (folds == Folds::kFromRegisters) {
        fold_registers_into_d(e);
    } else {
        e.pxor(kD, at(kLanes, lane + kOffFoldD));
    }
}

// Lane `lane`'s state, at `offset` in it.
inline constexpr std::int32_t kStride = sizeof(GeneratedLaneState);
inline Mem lane_field(std::size_t lane, std::int32_t offset) {
    return at(kLanes, static_cast<std::int32_t>(lane) * kStride + offset);
}

// The iteration's AES round for a lane whose a0, a1 and scratchpad pointer
// are in registers: kA = (a0, a1), RAX = j = a0 & kAddressMask and
// kC = aesenc(pad[j], kA).
inline void aes_round_in_registers(Emitter& e, Gpr a0, Gpr a1, Gpr pad) {
    e.movq(kA, a0);
    e.pinsrq(kA, a1, 1);
    e.mov32(RAX, a0);
    e.and32(RAX, kAddressMask);
    e.movdqa(kC, at(pad, RAX));
    e.aesenc(kC, kA);
}

// Asks for the line of a lane's next first read, pad[a0 & mask], as soon as
// the lane's iteration has its new a0 (in a general or, low half, a vector
// register). With several lanes that read comes only after the other lanes'
// work, further ahead than the processor looks while their reads wait.
// Clobbers rax.
inline void prefetch_first_read(Emitter& e, Gpr pad, Gpr a0) {
    e.mov32(RAX, a0);
    e.and32(RAX, kAddressMask);
    e.prefetcht0(at(pad, RAX));
}
inline void prefetch_first_read(Emitter& e, Gpr pad, Xmm a) {
    e.movq(RAX, a);
    e.and32(RAX, kAddressMask);
    e.prefetcht0(at(pad, RAX));
}

// A generated function: callee-saved registers kept around `body`, the
// constants it uses after its code.
template <typename Body>
bool function_frame(Emitter& e, Body body) {
    for (Gpr r : kCalleeSaved)
        e.push(r);
    body();
    for (std::size_t i = std::size(kCalleeSaved); i-- > 0;)
        e.pop(kCalleeSaved[i]);
    e.ret();
    e.emit_constants();
    return e.ok();
}

// The function around a loop: nothing done for zero iterations.
template <typename Loop>
bool loop_function(Emitter& e, Loop loop) {
    return function_frame(e, [&] {
        e.test64(kCounter, kCounter);
        const std::size_t skip = e.jz_forward();
        loop();
        e.patch_jump(skip);
    });
}

}  // namespace zol::crypto::lane_code

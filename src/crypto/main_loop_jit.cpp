// Generator of the CryptoNight-R main loop for one program and lane count,
// of the variant-2 main loop for a lane count, and of the main loop of
// variants 0 and 1 for one or two lanes.
//
// The function is `void loop(GeneratedLaneState* lanes, uint64_t iterations)`
// (System V: lanes in rdi, iterations in rsi). The loop body holds one
// iteration of every lane. A single lane keeps its whole state in registers
// across iterations. With several lanes each iteration is split in two parts
// (see kPhasedFromLanes) and the lanes' states stay in their GeneratedLaneState
// between the parts (L1 traffic, off the latency chains). During a lane's
// random program r0..r8 are all in registers: r4 and r5 are the low halves of
// the a0 and a1 registers.
//
// On processors with AVX-512F and VL a loop of several lanes runs the
// programs of all its lanes at once instead, each lane in a 32-bit element of
// vector registers (see vector_programs): the instructions of one program
// instead of one per lane, which is what lets three or more lanes in flight
// pay off for this variant as they do for the others.
//
// The stack pointer stays the stack pointer: the emitter refuses it as an
// operand, and only the callee-saved registers are pushed and popped.

#include "crypto/main_loop_jit.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>

#include "crypto/random_program_emit.hpp"
#include "crypto/x86_emitter.hpp"

namespace zol::crypto {
namespace {

using namespace x86;

// ---- register plan ----
constexpr Gpr kLanes = RDI;                 // GeneratedLaneState array
constexpr Gpr kCounter = RSI;               // iterations left
constexpr Gpr kPad = RBX;                   // the lane's scratchpad
constexpr Gpr kA0 = RBP;                    // a0; r4 is its low half
constexpr Gpr kA1 = R8;                     // a1; r5 is its low half
constexpr Gpr kR[4] = {R9, R10, R11, R12};  // r0..r3
constexpr Gpr kR6 = R13;                    // r6..r8 while the program runs,
constexpr Gpr kR7 = R14;                    // temporaries around it
constexpr Gpr kR8 = R15;
constexpr Gpr kCount = RCX;  // rotation count (cl); temporary elsewhere
// rax and rdx: the 64x64 multiplication and scratch addresses.

// Where each program register lives while the program runs.
constexpr Gpr kProgramReg[9] = {kR[0], kR[1], kR[2], kR[3], kA0, kA1, kR6, kR7, kR8};

constexpr Gpr kCalleeSaved[] = {RBX, RBP, R12, R13, R14, R15};

const Xmm kA = xmm(0);      // (a0, a1) at the start of the iteration
const Xmm kB = xmm(1);      // b
const Xmm kBPrev = xmm(2);  // b_prev
const Xmm kC = xmm(3);      // the AES result, later the next b
const Xmm kD = xmm(4);      // the second scratchpad block
const Xmm kChunk1 = xmm(5);
const Xmm kChunk2 = xmm(6);
const Xmm kChunk3 = xmm(7);
const Xmm kTmp = xmm(8);

constexpr std::uint32_t kAddressMask = 0x1FFFF0;

// GeneratedLaneState offsets.
constexpr std::int32_t kOffB = offsetof(GeneratedLaneState, b);
constexpr std::int32_t kOffBPrev = offsetof(GeneratedLaneState, b_prev);
constexpr std::int32_t kOffA0 = offsetof(GeneratedLaneState, a0);
constexpr std::int32_t kOffA1 = offsetof(GeneratedLaneState, a1);
constexpr std::int32_t kOffPad = offsetof(GeneratedLaneState, pad);
constexpr std::int32_t kOffR = offsetof(GeneratedLaneState, r);
constexpr std::int32_t kOffC = offsetof(GeneratedLaneState, spill);  // c of the iteration
constexpr std::int32_t kOffD = kOffC + 16;                           // d, d0 updated
// Vector programs only: what d0 absorbs ((r0 + r1) | (r2 + r3) << 32, then a
// zero half) and what a absorbs (r2 | r3 << 32, r0 | r1 << 32).
constexpr std::int32_t kOffFoldD = kOffC + 32;
constexpr std::int32_t kOffFoldA = kOffC + 48;

// Where a lane's iteration takes r0..r3 from: its registers (kR, loaded from
// the state), or the folds the vector programs left in its state.
enum class Folds { kFromRegisters, kPrecomputed };

void load_lane(Emitter& e, std::int32_t base, Folds folds = Folds::kFromRegisters) {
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

void store_lane(Emitter& e, std::int32_t base, Folds folds = Folds::kFromRegisters) {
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
void shuffle(Emitter& e, Gpr j, Gpr spare, bool fold_into_c = true) {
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
void fold_registers_into_d(Emitter& e) {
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
void fold_registers_into_a(Emitter& e) {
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
void first_half(Emitter& e) {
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
void second_half(Emitter& e, const Mem* d) {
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
void first_part(Emitter& e, std::int32_t lane = 0, Folds folds = Folds::kFromRegisters) {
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

// One iteration of a lane whose whole state is in registers (the one-lane loop).
void iteration_in_registers(Emitter& e, const random_instruction* program) {
    first_part(e);

    // r6 = b[0..31], r7 = b_prev[0..31], r8 = b_prev[64..95]; r4, r5 are a0, a1
    e.movd(kR6, kB);
    e.movd(kR7, kBPrev);
    e.pextrd(kR8, kBPrev, 2);
    emit_random_program(e, program, kProgramReg);
    fold_registers_into_a(e);

    // rdx:rax = c0 * d0; j2 again
    e.movq(RAX, kC);
    e.movq(kCount, kD);
    e.mul64(kCount);
    e.movq(kR7, kC);
    e.and32(kR7, kAddressMask);
    second_half(e, nullptr);

    // b_prev = b; b = c
    e.movdqa(kBPrev, kB);
    e.movdqa(kB, kC);
}

// With several lanes a lane's iteration is split after its second
// scratchpad read; the lane's GeneratedLaneState carries its state between the
// parts, and c and d in its spill slots. Two shapes of loop body keep the
// lanes' scratchpad reads in flight while programs run:
//  - pipelined (two lanes): lane after lane, the rest of the lane's iteration
//    and then the first part of its next one;
//  - phased (three lanes and more): the first parts of all lanes, then the
//    rest of every lane's iteration. Measured faster than the pipelined body
//    from three lanes on.
constexpr std::size_t kPhasedFromLanes = 3;

// First part from the lane's state in memory (before the loop).
void lane_first_part_from_memory(Emitter& e, std::int32_t lane,
                                 Folds folds = Folds::kFromRegisters) {
    load_lane(e, lane, folds);
    first_part(e, lane, folds);
    e.movdqa(at(kLanes, lane + kOffC), kC);
    e.movdqa(at(kLanes, lane + kOffD), kD);
}

// First part of the next iteration from the registers second_part left.
void lane_next_first_part(Emitter& e, std::int32_t lane) {
    first_part(e);
    e.movdqa(at(kLanes, lane + kOffC), kC);
    e.movdqa(at(kLanes, lane + kOffD), kD);
}

// Everything after the second scratchpad read: with Folds::kFromRegisters
// the lane's `program` runs here; with the folds precomputed by the vector
// programs there is none (null). Stores the lane's new state and leaves it
// in the registers.
void lane_second_part(Emitter& e, std::int32_t lane, const random_instruction* program,
                      Folds folds = Folds::kFromRegisters) {
    e.load64(kA0, at(kLanes, lane + kOffA0));
    e.load64(kA1, at(kLanes, lane + kOffA1));
    if (folds == Folds::kFromRegisters) {
        for (int i = 0; i < 4; ++i)
            e.load32(kR[i], at(kLanes, lane + kOffR + 4 * i));
        e.load32(kR6, at(kLanes, lane + kOffB));
        e.load32(kR7, at(kLanes, lane + kOffBPrev));
        e.load32(kR8, at(kLanes, lane + kOffBPrev + 8));
        emit_random_program(e, program, kProgramReg);
        fold_registers_into_a(e);
    } else {
        e.xor64(kA0, at(kLanes, lane + kOffFoldA));
        e.xor64(kA1, at(kLanes, lane + kOffFoldA + 8));
    }

    // rdx:rax = c0 * d0; j2 again; a, b, b_prev and c back in registers
    e.load64(RAX, at(kLanes, lane + kOffC));
    e.mov64(kR7, RAX);
    e.and32(kR7, kAddressMask);
    e.load64(kCount, at(kLanes, lane + kOffD));
    e.mul64(kCount);
    e.load64(kPad, at(kLanes, lane + kOffPad));
    e.movdqa(kA, at(kLanes, lane + kOffA0));
    e.movdqa(kB, at(kLanes, lane + kOffB));
    e.movdqa(kBPrev, at(kLanes, lane + kOffBPrev));
    e.movdqa(kC, at(kLanes, lane + kOffC));
    const Mem d = at(kLanes, lane + kOffD);
    second_half(e, &d);

    // b_prev = b; b = c; the new state back to memory
    e.movdqa(kBPrev, kB);
    e.movdqa(kB, kC);
    store_lane(e, lane, folds);
}

// ---- the lanes' programs on vector elements (AVX-512F/VL) ----
// Every lane in one vector: lane h in 32-bit element h, of xmm registers for
// up to four lanes and of ymm registers for more. Between programs the lanes
// stay in halves of four: r0..r3 of the first half in xmm16..xmm19 for the
// whole loop, of the second in xmm20..xmm23; r4..r8 are gathered from the
// lanes' states each iteration. What the rest of an iteration needs of r0..r3
// goes to each lane's fold slots, computed for all lanes at once, a half at
// a time in xmm0..xmm9; r0..r3 themselves go back to the states when the
// loop ends.
//
// A wide program runs in ymm0..ymm9 and ends with vzeroupper: no 256-bit
// value outlives it, since SSE code run while any upper half is in use
// depends on that register's old value (and vzeroupper does not reach
// registers 16 to 31), which would chain the lanes' memory reads together.
constexpr std::size_t kHalf = 4;
constexpr std::int32_t kStride = sizeof(GeneratedLaneState);
static_assert(kMaxGeneratedLoopLanes <= 2 * kHalf, "one vector holds every lane");

bool wide(std::size_t lanes) {
    return lanes > kHalf;
}

// r_i of a half of the lanes, between programs.
Xmm vector_r(std::size_t half, int i) {
    return xmm(16 + 4 * static_cast<int>(half) + i);
}
const Xmm kVectorConstant = xmm(30);

Mem lane_field(std::size_t lane, std::int32_t offset) {
    return at(kLanes, static_cast<std::int32_t>(lane) * kStride + offset);
}

// element h of `dst` = the 32 bits at `offset` in the state of lane first + h
void gather(Emitter& e, Xmm dst, std::size_t first, std::size_t count, std::int32_t offset) {
    e.movd(dst, lane_field(first, offset));
    for (std::size_t h = 1; h < count; ++h)
        e.pinsrd(dst, lane_field(first + h, offset), static_cast<std::uint8_t>(h));
}

// For each half of the lanes: first lane, lane count, which half.
template <typename Half>
void for_each_half(std::size_t lanes, Half half) {
    for (std::size_t first = 0; first < lanes; first += kHalf)
        half(first, std::min(kHalf, lanes - first), first / kHalf);
}

// xmm0..xmm3 = r0..r3 of a half of the lanes.
void fetch_r(Emitter& e, std::size_t half) {
    for (int i = 0; i < 4; ++i)
        e.vmovdqa32(xmm(i), vector_r(half, i));
}

// Each lane's fold slots from r0..r3 of its half (from fetch_r). The high
// half of a fold_d slot stays zero.
void store_folds(Emitter& e, std::size_t first, std::size_t count) {
    const Xmm r0 = xmm(0), r1 = xmm(1), r2 = xmm(2), r3 = xmm(3);
    // d folds: (r0 + r1, r2 + r3) interleaved per lane
    e.movdqa(xmm(4), r0);
    e.paddd(xmm(4), r1);
    e.movdqa(xmm(5), r2);
    e.paddd(xmm(5), r3);
    e.movdqa(xmm(6), xmm(4));
    e.punpckldq(xmm(6), xmm(5));  // lanes 0 and 1
    e.punpckhdq(xmm(4), xmm(5));  // lanes 2 and 3
    // a folds: (r2, r3) and (r0, r1) interleaved per lane
    e.movdqa(xmm(7), r2);
    e.punpckldq(xmm(7), r3);  // r2 | r3 << 32 of lanes 0 and 1
    e.punpckhdq(r2, r3);      // of lanes 2 and 3
    e.movdqa(xmm(8), r0);
    e.punpckldq(xmm(8), r1);  // r0 | r1 << 32 of lanes 0 and 1
    e.punpckhdq(r0, r1);      // of lanes 2 and 3
    for (std::size_t h = 0; h < count; ++h) {
        const std::size_t lane = first + h;
        const Xmm d_pair = h < 2 ? xmm(6) : xmm(4);
        if (h % 2 == 0) {
            e.movq(lane_field(lane, kOffFoldD), d_pair);
        } else {
            e.movhps(lane_field(lane, kOffFoldD), d_pair);
        }
        const Xmm low = h < 2 ? xmm(7) : r2;
        const Xmm high = h < 2 ? xmm(8) : r0;
        e.movdqa(xmm(9), low);
        if (h % 2 == 0) {
            e.punpcklqdq(xmm(9), high);
        } else {
            e.punpckhqdq(xmm(9), high);
        }
        e.movdqa(lane_field(lane, kOffFoldA), xmm(9));
    }
}

void store_all_folds(Emitter& e, std::size_t lanes) {
    for_each_half(lanes, [&](std::size_t first, std::size_t count, std::size_t half) {
        fetch_r(e, half);
        store_folds(e, first, count);
    });
}

// Before the loop: r0..r3 into their vector registers, and the d folds of
// the first iteration (with the zero high halves the loop leaves alone).
void load_vector_registers(Emitter& e, std::size_t lanes) {
    e.xor32(RAX, RAX);
    for (std::size_t lane = 0; lane < lanes; ++lane)
        e.store64(lane_field(lane, kOffFoldD + 8), RAX);
    for_each_half(lanes, [&](std::size_t first, std::size_t count, std::size_t half) {
        for (int i = 0; i < 4; ++i) {
            gather(e, kTmp, first, count, kOffR + 4 * i);
            e.vmovdqa32(vector_r(half, i), kTmp);
        }
    });
    store_all_folds(e, lanes);
}

void vector_programs(Emitter& e, const random_instruction* program, std::size_t lanes) {
    constexpr std::int32_t kInputOffsets[5] = {kOffA0, kOffA1, kOffB, kOffBPrev, kOffBPrev + 8};
    if (!wide(lanes)) {
        Xmm regs[9];
        for (int i = 0; i < 4; ++i)
            regs[i] = vector_r(0, i);
        for (int i = 0; i < 5; ++i) {
            regs[4 + i] = xmm(10 + i);
            gather(e, regs[4 + i], 0, lanes, kInputOffsets[i]);
        }
        emit_random_program_vector(e, program, regs, kVectorConstant);
        store_all_folds(e, lanes);
        return;
    }
    // r_i in ymm_i: the SSE gathers first, then the halves joined, the
    // program, the halves taken apart again and the upper halves cleared.
    Ymm regs[9];
    for (int i = 0; i < 9; ++i)
        regs[i] = ymm(i);
    for (int i = 0; i < 5; ++i) {
        gather(e, xmm(4 + i), 0, kHalf, kInputOffsets[i]);
        gather(e, xmm(10 + i), kHalf, lanes - kHalf, kInputOffsets[i]);
    }
    for (int i = 0; i < 5; ++i)
        e.vinserti32x4(ymm(4 + i), ymm(4 + i), xmm(10 + i));
    for (int i = 0; i < 4; ++i)
        e.vinserti32x4(ymm(i), ymm(vector_r(0, i)), vector_r(1, i));
    emit_random_program_vector(e, program, regs, ymm(9));
    for (int i = 0; i < 4; ++i) {
        e.vmovdqa32(vector_r(0, i), xmm(i));
        e.vextracti32x4(vector_r(1, i), ymm(i));
    }
    e.vzeroupper();
    store_all_folds(e, lanes);
}

// After the loop: each lane's r0..r3 back to its state (a transposition).
void store_vector_registers(Emitter& e, std::size_t lanes) {
    for_each_half(lanes, [&](std::size_t first, std::size_t count, std::size_t half) {
        fetch_r(e, half);
        e.movdqa(xmm(4), xmm(0));
        e.punpckldq(xmm(4), xmm(1));  // r0, r1 of lanes 0 and 1
        e.movdqa(xmm(5), xmm(2));
        e.punpckldq(xmm(5), xmm(3));  // r2, r3 of lanes 0 and 1
        e.punpckhdq(xmm(0), xmm(1));  // r0, r1 of lanes 2 and 3
        e.punpckhdq(xmm(2), xmm(3));  // r2, r3 of lanes 2 and 3
        const auto store = [&](std::size_t h, Xmm v) {
            if (h < count)
                e.movdqu(lane_field(first + h, kOffR), v);
        };
        e.movdqa(xmm(6), xmm(4));
        e.punpcklqdq(xmm(6), xmm(5));
        store(0, xmm(6));
        e.punpckhqdq(xmm(4), xmm(5));
        store(1, xmm(4));
        e.movdqa(xmm(7), xmm(0));
        e.punpcklqdq(xmm(7), xmm(2));
        store(2, xmm(7));
        e.punpckhqdq(xmm(0), xmm(2));
        store(3, xmm(0));
    });
}

// ---- variant 2 ----
// The same lane states, the carries of the division and the square root
// where variant 4 keeps r0..r3. Each iteration: the first parts of all lanes
// (with their division, and their square root unless the roots are taken
// together), then the rest of each.
constexpr std::int32_t kOffDivCarry = kOffR;
constexpr std::int32_t kOffRootCarry = kOffR + 8;

// With SquareRoots::kVector the lanes' square roots are taken four at a
// time in the 256-bit registers, between the first and the second parts.
// Group g (lanes 4g..4g+3) keeps its four values in lane 4g's spill[4..7]:
// each lane's first part reads its root carry there and leaves the number to
// take the root of in its place; the group's roots replace them. The carries
// go back to the lane states when the loop ends.
constexpr std::int32_t kOffRootGroup = kOffC + 32;
constexpr std::size_t kRootsPerGroup = 4;

Mem root_slot(std::size_t lane) {
    const auto group_lane = static_cast<std::int32_t>(lane / kRootsPerGroup * kRootsPerGroup);
    return at(kLanes, group_lane * kStride + kOffRootGroup +
                          8 * static_cast<std::int32_t>(lane % kRootsPerGroup));
}

// rdx = the square root carry of `n`: the double square root of 1 + n / 2^64
// scaled, then corrected by one either way from exact integer checks.
// Clobbers rax, rcx, r12, r14 and r15.
void one_root(Emitter& e, Gpr n) {
    constexpr std::uint64_t kOne = 0x3FF0000000000000ULL;
    const Gpr r1 = R14, r2 = R15, low = R12;
    e.mov64(RDX, n);
    e.shr64(RDX, 12);
    e.mov64(RCX, kOne);
    e.add64(RDX, RCX);
    e.movq(kTmp, RDX);
    e.sqrtsd(kTmp, kTmp);
    e.movq(RDX, kTmp);
    e.sub64(RDX, RCX);
    e.shr64(RDX, 19);  // r
    e.mov64(r1, RDX);
    e.shr64(r1, 1);
    e.mov32(r2, RDX);
    e.and32(r2, 1u);
    e.mov64(RAX, r1);
    e.add64(RAX, r2);
    e.imul64(RAX, r1);
    e.mov64(RCX, RDX);
    e.shl64(RCX, 32);
    e.add64(RAX, RCX);  // q = r1 * (r1 + r2) + (r << 32)
    e.mov64(low, n);
    e.sub64(low, r1);
    e.mov64(RCX, std::uint64_t{1} << 32);
    e.add64(RCX, RAX);
    e.cmp64(RCX, low);  // carry: q + 2^32 < n - r1, r one too small
    e.adc64(RDX, 0);
    e.mov64(RCX, RAX);
    e.add64(RCX, r2);
    e.cmp64(n, RCX);  // carry: n < q + r2, r one too large
    e.sbb64(RDX, 0);
}

void variant2_first_part(Emitter& e, std::size_t lane_index, SquareRoots roots) {
    const auto lane = static_cast<std::int32_t>(lane_index) * kStride;
    const Mem root_carry =
        roots == SquareRoots::kVector ? root_slot(lane_index) : at(kLanes, lane + kOffRootCarry);
    e.load64(kPad, at(kLanes, lane + kOffPad));
    e.movdqa(kA, at(kLanes, lane + kOffA0));
    e.movdqa(kB, at(kLanes, lane + kOffB));
    e.movdqa(kBPrev, at(kLanes, lane + kOffBPrev));
    e.load32(RAX, at(kLanes, lane + kOffA0));
    e.and32(RAX, kAddressMask);
    e.movdqa(kC, at(kPad, RAX));
    e.aesenc(kC, kA);
    shuffle(e, RAX, RDX, false);
    e.movdqa(kTmp, kB);
    e.pxor(kTmp, kC);
    e.movdqa(at(kPad, RAX), kTmp);

    // d = pad[c0 & mask], d0 ^= div_carry ^ root_carry << 32 (the last iteration's)
    const Gpr c0 = R11, div = R9, root = R10;
    e.movq(c0, kC);
    e.mov32(RDX, c0);
    e.and32(RDX, kAddressMask);
    e.movdqa(kD, at(kPad, RDX));
    e.load64(div, at(kLanes, lane + kOffDivCarry));
    e.load64(root, root_carry);
    e.mov64(RCX, root);
    e.shl64(RCX, 32);
    e.xor64(RCX, div);
    e.movq(kTmp, RCX);
    e.pxor(kD, kTmp);
    e.movdqa(at(kLanes, lane + kOffC), kC);
    e.movdqa(at(kLanes, lane + kOffD), kD);

    // div_carry = c1 / divisor | (c1 % divisor) << 32, the divisor
    // ((c0 + 2 * root_carry) & 0xFFFFFFFF) | 0x80000001
    const Gpr divisor = R12;
    e.mov64(divisor, root);
    e.add64(divisor, root);
    e.add64(divisor, c0);
    e.mov32(divisor, divisor);
    e.or32(divisor, 0x80000001u);
    e.pextrq(RAX, kC, 1);
    e.xor32(RDX, RDX);
    e.div64(divisor);
    e.mov32(RAX, RAX);
    e.shl64(RDX, 32);
    e.add64(RAX, RDX);
    e.store64(at(kLanes, lane + kOffDivCarry), RAX);

    // root_carry: the square root of n = c0 + div_carry's top bits
    const Gpr n = R13;
    e.mov64(n, c0);
    e.add64(n, RAX);
    if (roots == SquareRoots::kVector) {
        e.store64(root_carry, n);
    } else {
        one_root(e, n);
        e.store64(root_carry, RDX);
    }
}

// The constants of the square roots taken together.
struct RootConstants {
    Emitter::Constant one_double, one, sign, two_32;
};

// The square roots of the group of four values at `slot`, the same
// computation as the one-lane form above, element by element: r is below
// 2^32, so r1 * (r1 + r2) fits the 32 x 32-bit multiplication, and the
// unsigned comparisons become signed ones with the top bits flipped.
// Uses ymm0..ymm6; the caller clears the upper halves afterwards.
void vector_roots(Emitter& e, Mem slot, const RootConstants& k) {
    const Ymm n = ymm(0), r = ymm(1), r1 = ymm(2), r2 = ymm(3), q = ymm(4), t = ymm(5), u = ymm(6);
    e.vmovdqu(n, slot);
    e.vpsrlq(r, n, 12);
    e.vpaddq(r, r, k.one_double);
    e.vsqrtpd(r, r);
    e.vpsubq(r, r, k.one_double);
    e.vpsrlq(r, r, 19);
    e.vpsrlq(r1, r, 1);
    e.vpand(r2, r, k.one);
    e.vpaddq(q, r1, r2);
    e.vpmuludq(q, q, r1);
    e.vpsllq(t, r, 32);
    e.vpaddq(q, q, t);      // q = r1 * (r1 + r2) + (r << 32)
    e.vpxor(q, q, k.sign);  // q and n with their top bits flipped
    e.vpxor(n, n, k.sign);
    e.vpsubq(t, n, r1);        // n - r1
    e.vpaddq(u, q, k.two_32);  // q + 2^32
    e.vpcmpgtq(u, t, u);       // q + 2^32 < n - r1: r one too small
    e.vpsubq(r, r, u);
    e.vpaddq(u, q, r2);   // q + r2
    e.vpcmpgtq(u, u, n);  // n < q + r2: r one too large
    e.vpaddq(r, r, u);
    e.vmovdqu(slot, r);
}

void variant2_second_part(Emitter& e, std::int32_t lane) {
    const Gpr j2 = R14, spare = R15;
    const Xmm sum = kTmp;
    e.load64(kPad, at(kLanes, lane + kOffPad));
    e.load64(RAX, at(kLanes, lane + kOffC));
    e.mov32(j2, RAX);
    e.and32(j2, kAddressMask);
    e.load64(RCX, at(kLanes, lane + kOffD));
    e.mul64(RCX);
    e.movq(sum, RDX);
    e.pinsrq(sum, RAX, 1);  // (high, low) of c0 * d0

    // pad[j2 ^ 0x10] ^= sum; sum ^= pad[j2 ^ 0x20]
    e.mov32(spare, j2);
    e.xor32(spare, 0x10u);
    e.movdqa(kChunk1, at(kPad, spare));
    e.pxor(kChunk1, sum);
    e.movdqa(at(kPad, spare), kChunk1);
    e.xor32(spare, 0x30u);
    e.pxor(sum, at(kPad, spare));

    e.movdqa(kA, at(kLanes, lane + kOffA0));
    e.movdqa(kB, at(kLanes, lane + kOffB));
    e.movdqa(kBPrev, at(kLanes, lane + kOffBPrev));
    shuffle(e, j2, spare, false);

    // pad[j2] = a + sum; a = that ^ d; b_prev = b; b = c
    e.paddq(sum, kA);
    e.movdqa(at(kPad, j2), sum);
    e.pxor(sum, at(kLanes, lane + kOffD));
    e.movdqa(at(kLanes, lane + kOffA0), sum);
    e.movdqa(at(kLanes, lane + kOffBPrev), kB);
    e.movdqa(kC, at(kLanes, lane + kOffC));
    e.movdqa(at(kLanes, lane + kOffB), kC);
}

// ---- variants 0 and 1 ----
// One or two lanes, each with its whole state in registers of its own: the
// scratchpad pointer, a0, a1 and variant 1's tweak in general-purpose
// registers, b in a vector register. The key register kA is built from a0
// and a1 while the first scratchpad read is on its way, so the chain from
// one iteration to the next stays in integer registers except for the AES
// round. The lanes' iterations follow each other in the loop body and
// overlap in the processor. rax, rcx, rdx, r10 and r11 and the other vector
// registers are shared temporaries.
constexpr std::int32_t kOffTweak = kOffR;  // variant 1: the 64-bit tweak
constexpr std::size_t kMaxVariant01Lanes = 2;

struct Variant01Lane {
    Gpr pad, a0, a1, tweak;
    Xmm b;
};

Variant01Lane variant01_lane(std::size_t lane) {
    if (lane == 0)
        return {RBX, RBP, R8, R9, xmm(1)};
    return {R12, R13, R14, R15, xmm(9)};
}

// Variant 1's change to the block stored at j: byte 11 (bits 24..31 of the
// high half `high`) gets bits 4 and 5 flipped by a 2-bit entry of 0x75310
// chosen by its bits 0, 4 and 5. Clobbers rcx and rdx.
void variant1_block_tweak(Emitter& e, Gpr high) {
    e.mov64(RCX, high);
    e.shr64(RCX, 26);
    e.and32(RCX, 12u);  // 2 * ((t >> 3) & 6)
    e.mov64(RDX, high);
    e.shr64(RDX, 23);
    e.and32(RDX, 2u);  // 2 * (t & 1)
    e.or64(RCX, RDX);
    e.mov32(RDX, 0x75310u);
    e.shr32_cl(RDX);
    e.and32(RDX, 0x30u);
    e.shl64(RDX, 24);
    e.xor64(high, RDX);
}

void variant01_iteration(Emitter& e, int variant, const Variant01Lane& l) {
    // c = aesenc(pad[j], a); pad[j] = b ^ c (variant 1: tweaked)
    e.movq(kA, l.a0);
    e.pinsrq(kA, l.a1, 1);
    e.mov32(RAX, l.a0);
    e.and32(RAX, kAddressMask);
    e.movdqa(kC, at(l.pad, RAX));
    e.aesenc(kC, kA);
    e.movdqa(kTmp, l.b);
    e.pxor(kTmp, kC);
    if (variant == 1) {
        const Gpr high = R10;
        e.pextrq(high, kTmp, 1);
        variant1_block_tweak(e, high);
        e.movq(at(l.pad, RAX), kTmp);
        e.store64(at(l.pad, RAX, 8), high);
    } else {
        e.movdqa(at(l.pad, RAX), kTmp);
    }

    // d = pad[j2]; a += (hi, lo) of c0 * d0; pad[j2] = a (variant 1: a1
    // tweaked); a ^= d; b = c
    const Gpr j2 = R11, d0 = RCX, d1 = R10;
    e.movq(RAX, kC);
    e.mov32(j2, RAX);
    e.and32(j2, kAddressMask);
    e.load64(d0, at(l.pad, j2));
    e.load64(d1, at(l.pad, j2, 8));
    e.mul64(d0);
    e.add64(l.a0, RDX);
    e.add64(l.a1, RAX);
    e.store64(at(l.pad, j2), l.a0);
    if (variant == 1) {
        e.mov64(RAX, l.a1);
        e.xor64(RAX, l.tweak);
        e.store64(at(l.pad, j2, 8), RAX);
    } else {
        e.store64(at(l.pad, j2, 8), l.a1);
    }
    e.xor64(l.a0, d0);
    e.xor64(l.a1, d1);
    e.movdqa(l.b, kC);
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

RootConstants root_constants(Emitter& e) {
    return RootConstants{e.constant(0x3FF0000000000000ULL), e.constant(1), e.constant(1ULL << 63),
                         e.constant(1ULL << 32)};
}

// `void roots(std::uint64_t values[4])`: each value replaced by its
// square-root carry, taken the way the loop of `roots` takes it.
bool assemble_roots(SquareRoots roots, Emitter& e) {
    return function_frame(e, [&] {
        if (roots == SquareRoots::kVector) {
            vector_roots(e, at(kLanes, 0), root_constants(e));
            e.vzeroupper();
        } else {
            for (std::int32_t i = 0; i < 4; ++i) {
                e.load64(R13, at(kLanes, 8 * i));
                one_root(e, R13);
                e.store64(at(kLanes, 8 * i), RDX);
            }
        }
    });
}

bool assemble_variant2(std::size_t lanes, SquareRoots roots, Emitter& e) {
    const bool vector = roots == SquareRoots::kVector;
    const RootConstants constants = vector ? root_constants(e) : RootConstants{};
    const auto lane_base = [](std::size_t lane) {
        return static_cast<std::int32_t>(lane) * kStride;
    };
    return loop_function(e, [&] {
        if (vector) {
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                e.load64(RAX, at(kLanes, lane_base(lane) + kOffRootCarry));
                e.store64(root_slot(lane), RAX);
            }
        }
        const std::size_t top = e.size();
        for (std::size_t lane = 0; lane < lanes; ++lane)
            variant2_first_part(e, lane, roots);
        if (vector) {
            for (std::size_t lane = 0; lane < lanes; lane += kRootsPerGroup)
                vector_roots(e, root_slot(lane), constants);
            e.vzeroupper();
        }
        for (std::size_t lane = 0; lane < lanes; ++lane)
            variant2_second_part(e, lane_base(lane));
        e.dec64(kCounter);
        e.jnz_back(top);
        if (vector) {
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                e.load64(RAX, root_slot(lane));
                e.store64(at(kLanes, lane_base(lane) + kOffRootCarry), RAX);
            }
        }
    });
}

bool assemble_variant01(int variant, std::size_t lanes, Emitter& e) {
    return loop_function(e, [&] {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const Variant01Lane l = variant01_lane(lane);
            e.load64(l.pad, lane_field(lane, kOffPad));
            e.load64(l.a0, lane_field(lane, kOffA0));
            e.load64(l.a1, lane_field(lane, kOffA1));
            e.movdqa(l.b, lane_field(lane, kOffB));
            if (variant == 1)
                e.load64(l.tweak, lane_field(lane, kOffTweak));
        }
        const std::size_t top = e.size();
        for (std::size_t lane = 0; lane < lanes; ++lane)
            variant01_iteration(e, variant, variant01_lane(lane));
        e.dec64(kCounter);
        e.jnz_back(top);
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const Variant01Lane l = variant01_lane(lane);
            e.store64(lane_field(lane, kOffA0), l.a0);
            e.store64(lane_field(lane, kOffA1), l.a1);
            e.movdqa(lane_field(lane, kOffB), l.b);
        }
    });
}

bool assemble(const random_instruction* program, std::size_t lanes, LanePrograms programs,
              Emitter& e) {
    return loop_function(e, [&] {
        if (lanes == 1) {
            load_lane(e, 0);
            const std::size_t top = e.size();
            iteration_in_registers(e, program);
            e.dec64(kCounter);
            e.jnz_back(top);
            store_lane(e, 0);
        } else if (programs == LanePrograms::kVector) {
            load_vector_registers(e, lanes);
            const std::size_t top = e.size();
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                lane_first_part_from_memory(e, static_cast<std::int32_t>(lane) * kStride,
                                            Folds::kPrecomputed);
            }
            vector_programs(e, program, lanes);
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                lane_second_part(e, static_cast<std::int32_t>(lane) * kStride, nullptr,
                                 Folds::kPrecomputed);
            }
            e.dec64(kCounter);
            e.jnz_back(top);
            store_vector_registers(e, lanes);
        } else if (lanes >= kPhasedFromLanes) {
            const std::size_t top = e.size();
            for (std::size_t lane = 0; lane < lanes; ++lane)
                lane_first_part_from_memory(e, static_cast<std::int32_t>(lane) * kStride);
            for (std::size_t lane = 0; lane < lanes; ++lane)
                lane_second_part(e, static_cast<std::int32_t>(lane) * kStride, program);
            e.dec64(kCounter);
            e.jnz_back(top);
        } else {
            for (std::size_t lane = 0; lane < lanes; ++lane)
                lane_first_part_from_memory(e, static_cast<std::int32_t>(lane) * kStride);
            // Body: rsi counts the iterations left after this one; the last one
            // starts no next iteration.
            const std::size_t top = e.size();
            e.dec64(kCounter);
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                const auto base = static_cast<std::int32_t>(lane) * kStride;
                lane_second_part(e, base, program);
                e.test64(kCounter, kCounter);
                const std::size_t last = e.jz_forward();
                lane_next_first_part(e, base);
                e.patch_jump(last);
            }
            e.test64(kCounter, kCounter);
            e.jnz_back(top);
        }
    });
}

}  // namespace

bool vector_square_roots_available() {
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available;
}

bool vector_lane_programs_available() {
    // libgcc's check includes the operating system saving the AVX-512 state.
    static const bool available =
        __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
    return available;
}

int random_loop_compile(const random_instruction program[kRandomProgramSize], std::size_t lanes,
                        void* code, std::size_t size, LanePrograms programs) {
    if (lanes == 0 || lanes > kMaxGeneratedLoopLanes || !random_program_well_formed(program))
        return -1;
    auto e = std::make_unique<Emitter>();
    if (!assemble(program, lanes, programs, *e))
        return -1;
    return e->install(code, size);
}

int variant2_roots_compile(SquareRoots roots, void* code, std::size_t size) {
    auto e = std::make_unique<Emitter>();
    if (!assemble_roots(roots, *e))
        return -1;
    return e->install(code, size);
}

int variant01_loop_compile(CnVariant variant, std::size_t lanes, void* code, std::size_t size) {
    if (lanes == 0 || lanes > kMaxVariant01Lanes ||
        (variant != CnVariant::V0 && variant != CnVariant::V1))
        return -1;
    auto e = std::make_unique<Emitter>();
    if (!assemble_variant01(variant == CnVariant::V1 ? 1 : 0, lanes, *e))
        return -1;
    return e->install(code, size);
}

int variant2_loop_compile(std::size_t lanes, void* code, std::size_t size, SquareRoots roots) {
    if (lanes == 0 || lanes > kMaxGeneratedLoopLanes)
        return -1;
    auto e = std::make_unique<Emitter>();
    if (!assemble_variant2(lanes, roots, *e))
        return -1;
    return e->install(code, size);
}

}  // namespace zol::crypto

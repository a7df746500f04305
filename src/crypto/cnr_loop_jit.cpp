// Generator of the CryptoNight-R main loop for one program and lane count.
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
// pay off for this variant as they do for the others. With AVX2 alone two to
// four lanes do the same in 128-bit registers (LanePrograms::kVectorAvx2):
// on the Zen 3 machine three lanes that way ran 1.1 to 1.25 times as fast as
// the best scalar form in four of five same-process comparisons (0.94 in
// the fifth).

#include "crypto/main_loop_jit.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "crypto/main_loop_lanes.hpp"
#include "crypto/random_program_emit.hpp"

namespace zol::crypto {
namespace {

using namespace lane_code;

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
//    and then the first part of its next one, followed by that iteration's
//    program (lane_program);
//  - phased (three lanes and more): the first parts of all lanes, then the
//    rest of every lane's iteration with its program. Measured faster than
//    the pipelined body from three lanes on: there a lane's first part,
//    program and rest take so many instructions that the next lanes'
//    scratchpad reads wait for the earlier ones (0.6 to 0.9 of the phased
//    rate on the Zen 3 machine); the phased body also lost nothing with
//    all the programs between the first and the second parts.
constexpr std::size_t kPhasedFromLanes = 3;

// The lane's random program right after its first part, from the
// registers that left (a0, a1, b, b_prev, r0..r3); the new r0..r3 go to the
// lane's state for its second part. Its inputs are known before the
// iteration's scratchpad reads are, so placed here it runs while they are
// on their way instead of after them.
void lane_program(Emitter& e, std::int32_t lane, const random_instruction* program) {
    e.movd(kR6, kB);
    e.movd(kR7, kBPrev);
    e.pextrd(kR8, kBPrev, 2);
    emit_random_program(e, program, kProgramReg);
    for (int i = 0; i < 4; ++i)
        e.store32(at(kLanes, lane + kOffR + 4 * i), kR[i]);
}

// First part from the lane's state in memory (before the loop), then the
// lane's `program` when not null.
void lane_first_part_from_memory(Emitter& e, std::int32_t lane, Folds folds = Folds::kFromRegisters,
                                 const random_instruction* program = nullptr) {
    load_lane(e, lane, folds);
    first_part(e, lane, folds);
    e.movdqa(at(kLanes, lane + kOffC), kC);
    e.movdqa(at(kLanes, lane + kOffD), kD);
    if (program != nullptr)
        lane_program(e, lane, program);
}

// First part of the next iteration from the registers second_part left,
// then the lane's program.
void lane_next_first_part(Emitter& e, std::int32_t lane, const random_instruction* program) {
    first_part(e);
    e.movdqa(at(kLanes, lane + kOffC), kC);
    e.movdqa(at(kLanes, lane + kOffD), kD);
    lane_program(e, lane, program);
}

// Everything after the second scratchpad read: with Folds::kFromRegisters
// the lane's `program` runs here, or ran already when it is null (r0..r3 of
// the state are the program's); with the folds precomputed by the vector
// programs there is none (null). Stores the lane's new state and leaves it
// in the registers.
void lane_second_part(Emitter& e, std::int32_t lane, const random_instruction* program,
                      Folds folds = Folds::kFromRegisters) {
    e.load64(kA0, at(kLanes, lane + kOffA0));
    e.load64(kA1, at(kLanes, lane + kOffA1));
    if (folds == Folds::kFromRegisters) {
        for (int i = 0; i < 4; ++i)
            e.load32(kR[i], at(kLanes, lane + kOffR + 4 * i));
        if (program != nullptr) {
            e.load32(kR6, at(kLanes, lane + kOffB));
            e.load32(kR7, at(kLanes, lane + kOffBPrev));
            e.load32(kR8, at(kLanes, lane + kOffBPrev + 8));
            emit_random_program(e, program, kProgramReg);
        }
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
    prefetch_first_read(e, kPad, kA0);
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
static_assert(kMaxGeneratedLoopLanes <= 2 * kHalf, "one vector holds every lane");

bool wide(std::size_t lanes) {
    return lanes > kHalf;
}

// r_i of a half of the lanes, between programs.
Xmm vector_r(std::size_t half, int i) {
    return xmm(16 + 4 * static_cast<int>(half) + i);
}
const Xmm kVectorConstant = xmm(30);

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

// ---- the same with AVX2 (up to four lanes) ----
// The programs of up to four lanes in the 128-bit registers with AVX2's
// instructions: r0..r3 of every lane in xmm12..xmm15 for the whole loop
// (the rest of the loop keeps to xmm0..xmm8), r4..r8 gathered into
// xmm0..xmm4 each iteration, the program's scratch in xmm5..xmm8. The
// 128-bit VEX instructions clear the upper halves, so no vzeroupper is
// needed. Five lanes run their programs one after the other.
constexpr std::size_t kAvx2VectorLanes = 4;

// Which instructions a loop of vector programs uses.
enum class VectorIsa { kAvx512, kAvx2 };

Xmm avx2_r(int i) {
    return xmm(12 + i);
}

// xmm0..xmm3 = r0..r3 of a half of the lanes.
void fetch_r(Emitter& e, std::size_t half, VectorIsa isa) {
    for (int i = 0; i < 4; ++i) {
        if (isa == VectorIsa::kAvx2) {
            e.movdqa(xmm(i), avx2_r(i));
        } else {
            e.vmovdqa32(xmm(i), vector_r(half, i));
        }
    }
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

void store_all_folds(Emitter& e, std::size_t lanes, VectorIsa isa) {
    for_each_half(lanes, [&](std::size_t first, std::size_t count, std::size_t half) {
        fetch_r(e, half, isa);
        store_folds(e, first, count);
    });
}

// Before the loop: r0..r3 into their vector registers, and the d folds of
// the first iteration (with the zero high halves the loop leaves alone).
void load_vector_registers(Emitter& e, std::size_t lanes, VectorIsa isa) {
    e.xor32(RAX, RAX);
    for (std::size_t lane = 0; lane < lanes; ++lane)
        e.store64(lane_field(lane, kOffFoldD + 8), RAX);
    for_each_half(lanes, [&](std::size_t first, std::size_t count, std::size_t half) {
        for (int i = 0; i < 4; ++i) {
            if (isa == VectorIsa::kAvx2) {
                gather(e, avx2_r(i), first, count, kOffR + 4 * i);
            } else {
                gather(e, kTmp, first, count, kOffR + 4 * i);
                e.vmovdqa32(vector_r(half, i), kTmp);
            }
        }
    });
    store_all_folds(e, lanes, isa);
}

constexpr std::int32_t kInputOffsets[5] = {kOffA0, kOffA1, kOffB, kOffBPrev, kOffBPrev + 8};

void vector_programs_avx2(Emitter& e, const random_instruction* program, std::size_t lanes) {
    Xmm regs[9];
    for (int i = 0; i < 4; ++i)
        regs[i] = avx2_r(i);
    for (int i = 0; i < 5; ++i) {
        regs[4 + i] = xmm(i);
        gather(e, regs[4 + i], 0, lanes, kInputOffsets[i]);
    }
    const VectorProgramScratch scratch{xmm(5), xmm(6), xmm(7), xmm(8)};
    e.vmovdqa(scratch.thirty_two, e.constant(0x0000002000000020ULL));
    emit_random_program_avx2(e, program, regs, scratch);
    store_all_folds(e, lanes, VectorIsa::kAvx2);
}

void vector_programs(Emitter& e, const random_instruction* program, std::size_t lanes) {
    if (!wide(lanes)) {
        Xmm regs[9];
        for (int i = 0; i < 4; ++i)
            regs[i] = vector_r(0, i);
        for (int i = 0; i < 5; ++i) {
            regs[4 + i] = xmm(10 + i);
            gather(e, regs[4 + i], 0, lanes, kInputOffsets[i]);
        }
        emit_random_program_vector(e, program, regs, kVectorConstant);
        store_all_folds(e, lanes, VectorIsa::kAvx512);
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
    store_all_folds(e, lanes, VectorIsa::kAvx512);
}

// After the loop: each lane's r0..r3 back to its state (a transposition).
void store_vector_registers(Emitter& e, std::size_t lanes, VectorIsa isa) {
    for_each_half(lanes, [&](std::size_t first, std::size_t count, std::size_t half) {
        fetch_r(e, half, isa);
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
        } else if (programs == LanePrograms::kVector ||
                   (programs == LanePrograms::kVectorAvx2 && lanes <= kAvx2VectorLanes)) {
            const VectorIsa isa =
                programs == LanePrograms::kVector ? VectorIsa::kAvx512 : VectorIsa::kAvx2;
            load_vector_registers(e, lanes, isa);
            const std::size_t top = e.size();
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                lane_first_part_from_memory(e, static_cast<std::int32_t>(lane) * kStride,
                                            Folds::kPrecomputed);
            }
            if (isa == VectorIsa::kAvx2) {
                vector_programs_avx2(e, program, lanes);
            } else {
                vector_programs(e, program, lanes);
            }
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                lane_second_part(e, static_cast<std::int32_t>(lane) * kStride, nullptr,
                                 Folds::kPrecomputed);
            }
            e.dec64(kCounter);
            e.jnz_back(top);
            store_vector_registers(e, lanes, isa);
        } else if (lanes >= kPhasedFromLanes) {
            const std::size_t top = e.size();
            for (std::size_t lane = 0; lane < lanes; ++lane)
                lane_first_part_from_memory(e, static_cast<std::int32_t>(lane) * kStride);
            for (std::size_t lane = 0; lane < lanes; ++lane)
                lane_second_part(e, static_cast<std::int32_t>(lane) * kStride, program);
            e.dec64(kCounter);
            e.jnz_back(top);
        } else {
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                lane_first_part_from_memory(e, static_cast<std::int32_t>(lane) * kStride,
                                            Folds::kFromRegisters, program);
            }
            // Body: rsi counts the iterations left after this one; the last one
            // starts no next iteration.
            const std::size_t top = e.size();
            e.dec64(kCounter);
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                const auto base = static_cast<std::int32_t>(lane) * kStride;
                lane_second_part(e, base, nullptr);
                e.test64(kCounter, kCounter);
                const std::size_t last = e.jz_forward();
                lane_next_first_part(e, base, program);
                e.patch_jump(last);
            }
            e.test64(kCounter, kCounter);
            e.jnz_back(top);
        }
    });
}

}  // namespace

bool avx2_lane_programs_available() {
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available;
}

bool vector_lane_programs_available() {
    // libgcc's check includes the operating system saving the AVX-512 state.
    static const bool available =
        __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
    return available;
}

bool cnr_loop_compile(const random_instruction program[kRandomProgramSize], std::size_t lanes,
                      void* code, std::size_t size, LanePrograms programs) {
    if (lanes == 0 || lanes > kMaxGeneratedLoopLanes || !random_program_well_formed(program))
        return false;
    auto e = std::make_unique<Emitter>();
    if (!assemble(program, lanes, programs, *e))
        return false;
    return e->install(code, size) == 0;
}

}  // namespace zol::crypto

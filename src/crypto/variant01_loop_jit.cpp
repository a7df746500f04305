// Generator of the main loop of variants 0 and 1 for one to five lanes.

#include "crypto/main_loop_jit.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "crypto/main_loop_lanes.hpp"

namespace zol::crypto {
namespace {

using namespace lane_code;

// ---- variants 0 and 1 ----
// Each lane keeps a0 and a1 in general-purpose registers of its own and b in
// a vector register, so the chain from one iteration's scratchpad reads to
// the next stays in integer registers except for the AES round. The key
// register kA is built from a0 and a1 while the first scratchpad read is on
// its way. The lanes' iterations follow each other in the loop body and
// overlap in the processor.
//
// One or two lanes also keep the scratchpad pointer and variant 1's tweak in
// registers; rax, rcx, rdx, r10 and r11 and the other vector registers are
// shared temporaries. From three lanes on, a0 and a1 of five lanes take ten
// registers: the pointer and the tweak are read from the lane state where
// they are used (first-level cache reads off the chain), the iteration
// counter lives in lane 0's spill area, and rax, rcx, rdx and rsi are the
// temporaries.
constexpr std::int32_t kOffTweak = kOffR;  // variant 1: the 64-bit tweak
constexpr std::int32_t kOffIterationsLeft = kOffC;

struct Variant01Lane {
    bool in_registers;  // the pointer and the tweak too (one or two lanes)
    Gpr pad, a0, a1, tweak;
    Xmm b;
    std::size_t index;
};

Variant01Lane variant01_lane(std::size_t lane, std::size_t lanes) {
    if (lanes <= 2) {
        if (lane == 0)
            return {true, RBX, RBP, R8, R9, xmm(1), lane};
        return {true, R12, R13, R14, R15, xmm(9), lane};
    }
    constexpr Gpr kA0s[] = {RBX, R8, R10, R12, R14};
    constexpr Gpr kA1s[] = {RBP, R9, R11, R13, R15};
    constexpr int kBs[] = {1, 2, 4, 5, 6};
    return {false, RSI, kA0s[lane], kA1s[lane], RSI, xmm(kBs[lane]), lane};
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

void variant01_iteration_in_registers(Emitter& e, CnVariant variant, const Variant01Lane& l) {
    // c = aesenc(pad[j], a); pad[j] = b ^ c (variant 1: tweaked)
    aes_round_in_registers(e, l.a0, l.a1, l.pad);
    e.movdqa(kTmp, l.b);
    e.pxor(kTmp, kC);
    if (variant == CnVariant::V1) {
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
    if (variant == CnVariant::V1) {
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

// The same iteration with only a0, a1 and b in registers of the lane's own.
void variant01_iteration_from_state(Emitter& e, CnVariant variant, const Variant01Lane& l) {
    const Mem pad_field = lane_field(l.index, kOffPad);
    const Gpr pad = RSI;
    e.movq(kA, l.a0);
    e.pinsrq(kA, l.a1, 1);
    e.mov32(RAX, l.a0);
    e.and32(RAX, kAddressMask);
    e.load64(pad, pad_field);
    e.movdqa(kC, at(pad, RAX));
    e.aesenc(kC, kA);
    e.movdqa(kTmp, l.b);
    e.pxor(kTmp, kC);
    if (variant == CnVariant::V1) {
        // rsi holds the high half while it is tweaked, then the pointer again
        const Gpr high = RSI;
        e.add64(RAX, pad);
        e.pextrq(high, kTmp, 1);
        variant1_block_tweak(e, high);
        e.movq(at(RAX), kTmp);
        e.store64(at(RAX, 8), high);
        e.load64(pad, pad_field);
    } else {
        e.movdqa(at(pad, RAX), kTmp);
    }

    // rcx = &pad[j2]; rdx:rax = c0 * d0; a += (hi, lo); d read again (it
    // is in the first-level cache by now) before pad[j2] = a; a ^= d; b = c
    const Gpr slot = RCX;
    e.movq(RAX, kC);
    e.mov32(slot, RAX);
    e.and32(slot, kAddressMask);
    e.add64(slot, pad);
    e.mul64(at(slot));
    e.add64(l.a0, RDX);
    e.add64(l.a1, RAX);
    e.load64(RAX, at(slot));
    e.load64(RDX, at(slot, 8));
    e.store64(at(slot), l.a0);
    e.xor64(l.a0, RAX);
    if (variant == CnVariant::V1) {
        e.mov64(RAX, l.a1);
        e.xor64(RAX, lane_field(l.index, kOffTweak));
        e.store64(at(slot, 8), RAX);
    } else {
        e.store64(at(slot, 8), l.a1);
    }
    e.xor64(l.a1, RDX);
    e.movdqa(l.b, kC);
    prefetch_first_read(e, pad, l.a0);
}

bool assemble_variant01(CnVariant variant, std::size_t lanes, Emitter& e) {
    return loop_function(e, [&] {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const Variant01Lane l = variant01_lane(lane, lanes);
            e.load64(l.a0, lane_field(lane, kOffA0));
            e.load64(l.a1, lane_field(lane, kOffA1));
            e.movdqa(l.b, lane_field(lane, kOffB));
            if (l.in_registers) {
                e.load64(l.pad, lane_field(lane, kOffPad));
                if (variant == CnVariant::V1)
                    e.load64(l.tweak, lane_field(lane, kOffTweak));
            }
        }
        const bool in_registers = lanes <= 2;
        if (!in_registers)
            e.store64(lane_field(0, kOffIterationsLeft), kCounter);
        const std::size_t top = e.size();
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const Variant01Lane l = variant01_lane(lane, lanes);
            if (in_registers) {
                variant01_iteration_in_registers(e, variant, l);
            } else {
                variant01_iteration_from_state(e, variant, l);
            }
        }
        if (in_registers) {
            e.dec64(kCounter);
        } else {
            e.dec64(lane_field(0, kOffIterationsLeft));
        }
        e.jnz_back(top);
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const Variant01Lane l = variant01_lane(lane, lanes);
            e.store64(lane_field(lane, kOffA0), l.a0);
            e.store64(lane_field(lane, kOffA1), l.a1);
            e.movdqa(lane_field(lane, kOffB), l.b);
        }
    });
}

}  // namespace

bool variant01_loop_compile(CnVariant variant, std::size_t lanes, void* code, std::size_t size) {
    if (lanes == 0 || lanes > kMaxGeneratedLoopLanes ||
        (variant != CnVariant::V0 && variant != CnVariant::V1))
        return false;
    auto e = std::make_unique<Emitter>();
    if (!assemble_variant01(variant, lanes, *e))
        return false;
    return e->install(code, size) == 0;
}

}  // namespace zol::crypto

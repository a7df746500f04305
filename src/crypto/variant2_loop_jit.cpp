// Generator of the variant-2 main loop for a lane count (one or two lanes
// with their state in registers; more with the lane states and skeleton of
// the CryptoNight-R loop), and of the square-root carries alone, for
// checking them.

#include "crypto/main_loop_jit.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "crypto/main_loop_lanes.hpp"

namespace zol::crypto {
namespace {

using namespace lane_code;

// ---- variant 2, three lanes or more ----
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

// The registers one_root clobbers besides rax, rcx and rdx.
struct RootTemporaries {
    Gpr r1 = R14, r2 = R15, low = R12;
};

// rdx = the square root carry of `n`: the double square root of 1 + n / 2^64
// scaled, then corrected by one either way from exact integer checks.
// Clobbers rax, rcx and the temporaries.
void one_root(Emitter& e, Gpr n, RootTemporaries t = {}) {
    constexpr std::uint64_t kOne = 0x3FF0000000000000ULL;
    const Gpr r1 = t.r1, r2 = t.r2, low = t.low;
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

// div_carry = c1 / divisor | (c1 % divisor) << 32 into RAX and `slot`, c1
// the high half of kC, the divisor ((c0 + 2 * root_carry) & 0xFFFFFFFF) |
// 0x80000001 from `sum` = c0 + 2 * root_carry. Clobbers RDX.
void division_carry(Emitter& e, Gpr sum, Mem slot) {
    e.mov32(sum, sum);
    e.or32(sum, 0x80000001u);
    e.pextrq(RAX, kC, 1);
    e.xor32(RDX, RDX);
    e.div64(sum);
    e.mov32(RAX, RAX);
    e.shl64(RDX, 32);
    e.add64(RAX, RDX);
    e.store64(slot, RAX);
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

    const Gpr divisor = R12;
    e.mov64(divisor, root);
    e.add64(divisor, root);
    e.add64(divisor, c0);
    division_carry(e, divisor, at(kLanes, lane + kOffDivCarry));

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
    prefetch_first_read(e, kPad, sum);
    e.movdqa(at(kLanes, lane + kOffBPrev), kB);
    e.movdqa(kC, at(kLanes, lane + kOffC));
    e.movdqa(at(kLanes, lane + kOffB), kC);
}

// ---- one or two lanes, in registers ----
// Each lane keeps its scratchpad pointer, a0 and a1 in integer registers and
// b and b_prev in vector registers; only the carries stay in its lane state.
// An iteration of a lane runs whole, the next lane's after it: the chain
// from one iteration's scratchpad reads to the next stays in integer
// registers except for the AES round, and the division and the square root
// (taken one at a time) run beside it. rax, rcx, rdx, r9, r10, r11 and r15
// and the other vector registers are shared temporaries.
constexpr std::size_t kMaxLanesInRegisters = 2;

struct Variant2Lane {
    Gpr pad, a0, a1;
    Xmm b, b_prev;
    std::int32_t base;  // offset of the lane's state
};

Variant2Lane variant2_lane(std::size_t lane) {
    const auto base = static_cast<std::int32_t>(lane) * kStride;
    if (lane == 0)
        return {RBX, RBP, R8, xmm(1), xmm(2), base};
    return {R12, R13, R14, xmm(9), xmm(10), base};
}

// The three neighbours of the block at `j` in `pad`: each takes its
// neighbour's old value plus b_prev, b or a (kA). Clobbers `t1` and `t2`.
void shuffle_lane(Emitter& e, const Variant2Lane& l, Gpr j, Gpr t1, Gpr t2) {
    e.mov32(t1, j);
    e.xor32(t1, 0x10u);
    e.mov32(t2, j);
    e.xor32(t2, 0x20u);
    e.movdqa(kChunk1, at(l.pad, t1));  // j ^ 0x10
    e.movdqa(kChunk2, at(l.pad, t2));  // j ^ 0x20
    e.xor32(t1, 0x20u);
    e.movdqa(kChunk3, at(l.pad, t1));  // j ^ 0x30
    e.paddq(kChunk2, kA);
    e.movdqa(at(l.pad, t1), kChunk2);  // [j ^ 0x30] = chunk2 + a
    e.paddq(kChunk1, l.b);
    e.movdqa(at(l.pad, t2), kChunk1);  // [j ^ 0x20] = chunk1 + b
    e.xor32(t1, 0x20u);
    e.paddq(kChunk3, l.b_prev);
    e.movdqa(at(l.pad, t1), kChunk3);  // [j ^ 0x10] = chunk3 + b_prev
}

void variant2_iteration_in_registers(Emitter& e, const Variant2Lane& l, std::size_t lanes) {
    const Mem div_carry = at(kLanes, l.base + kOffDivCarry);
    const Mem root_carry = at(kLanes, l.base + kOffRootCarry);
    const Gpr c0 = R9, d1 = R10, j2 = R11, spare = R15;

    // c = aesenc(pad[j], a); the shuffle around j; pad[j] = b ^ c
    aes_round_in_registers(e, l.a0, l.a1, l.pad);
    shuffle_lane(e, l, RAX, RCX, RDX);
    e.movdqa(kTmp, l.b);
    e.pxor(kTmp, kC);
    e.movdqa(at(l.pad, RAX), kTmp);

    // d = pad[j2] with d0 ^= div_carry ^ root_carry << 32 (the last
    // iteration's); rdx:rax = c0 * d0
    e.movq(c0, kC);
    e.mov32(j2, c0);
    e.and32(j2, kAddressMask);
    e.load64(RCX, root_carry);
    e.shl64(RCX, 32);
    e.xor64(RCX, div_carry);
    e.xor64(RCX, at(l.pad, j2));  // d0
    e.load64(d1, at(l.pad, j2, 8));
    e.mov64(RAX, c0);
    e.mul64(RCX);

    // sum = (hi, lo): pad[j2 ^ 0x10] ^= sum; sum ^= pad[j2 ^ 0x20];
    // a += sum; pad[j2] = a; a ^= d
    e.movq(kTmp, RDX);
    e.pinsrq(kTmp, RAX, 1);
    e.mov32(spare, j2);
    e.xor32(spare, 0x20u);
    e.xor64(RDX, at(l.pad, spare));
    e.xor64(RAX, at(l.pad, spare, 8));
    e.add64(l.a0, RDX);
    e.add64(l.a1, RAX);
    e.store64(at(l.pad, j2), l.a0);
    e.store64(at(l.pad, j2, 8), l.a1);
    e.xor64(l.a0, RCX);
    e.xor64(l.a1, d1);
    e.xor32(spare, 0x30u);  // j2 ^ 0x10
    e.pxor(kTmp, at(l.pad, spare));
    e.movdqa(at(l.pad, spare), kTmp);
    shuffle_lane(e, l, j2, RCX, spare);

    // The divisor from the last root.
    e.load64(RCX, root_carry);
    e.add64(RCX, RCX);
    e.add64(RCX, c0);
    division_carry(e, RCX, div_carry);

    // root_carry: the square root of n = c0 + div_carry
    e.add64(c0, RAX);
    one_root(e, c0, RootTemporaries{d1, j2, spare});
    e.store64(root_carry, RDX);

    // b_prev = b; b = c
    e.movdqa(l.b_prev, l.b);
    e.movdqa(l.b, kC);
    if (lanes > 1)
        prefetch_first_read(e, l.pad, l.a0);
}

bool assemble_variant2_in_registers(std::size_t lanes, Emitter& e) {
    return loop_function(e, [&] {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const Variant2Lane l = variant2_lane(lane);
            e.load64(l.pad, at(kLanes, l.base + kOffPad));
            e.load64(l.a0, at(kLanes, l.base + kOffA0));
            e.load64(l.a1, at(kLanes, l.base + kOffA1));
            e.movdqa(l.b, at(kLanes, l.base + kOffB));
            e.movdqa(l.b_prev, at(kLanes, l.base + kOffBPrev));
        }
        const std::size_t top = e.size();
        for (std::size_t lane = 0; lane < lanes; ++lane)
            variant2_iteration_in_registers(e, variant2_lane(lane), lanes);
        e.dec64(kCounter);
        e.jnz_back(top);
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const Variant2Lane l = variant2_lane(lane);
            e.store64(at(kLanes, l.base + kOffA0), l.a0);
            e.store64(at(kLanes, l.base + kOffA1), l.a1);
            e.movdqa(at(kLanes, l.base + kOffB), l.b);
            e.movdqa(at(kLanes, l.base + kOffBPrev), l.b_prev);
        }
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

}  // namespace

bool vector_square_roots_available() {
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available;
}

bool variant2_roots_compile(SquareRoots roots, void* code, std::size_t size) {
    auto e = std::make_unique<Emitter>();
    if (!assemble_roots(roots, *e))
        return false;
    return e->install(code, size) == 0;
}

bool variant2_loop_compile(std::size_t lanes, void* code, std::size_t size, SquareRoots roots) {
    if (lanes == 0 || lanes > kMaxGeneratedLoopLanes)
        return false;
    auto e = std::make_unique<Emitter>();
    const bool assembled = lanes <= kMaxLanesInRegisters ? assemble_variant2_in_registers(lanes, *e)
                                                         : assemble_variant2(lanes, roots, *e);
    if (!assembled)
        return false;
    return e->install(code, size) == 0;
}

}  // namespace zol::crypto

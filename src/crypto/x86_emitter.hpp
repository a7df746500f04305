#pragma once
// A small x86-64 assembler for generated code: the integer, SSE and AES-NI
// forms the CryptoNight-R loop needs, one helper per instruction form.
//
// The stack-pointer register is only ever the implicit operand of push and
// pop: any instruction given rsp as a general-purpose operand (or as a memory
// base or index) marks the code as failed instead of emitting it.

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zol::crypto::x86 {

// General-purpose registers by encoding number; 32-bit forms use the same numbers.
enum Gpr : std::uint8_t {
    RAX = 0,
    RCX = 1,
    RDX = 2,
    RBX = 3,
    RSP = 4,
    RBP = 5,
    RSI = 6,
    RDI = 7,
    R8 = 8,
    R9 = 9,
    R10 = 10,
    R11 = 11,
    R12 = 12,
    R13 = 13,
    R14 = 14,
    R15 = 15,
};

// Vector registers xmm0..xmm31; the SSE (legacy-encoded) forms reach only
// xmm0..xmm15, the EVEX forms all 32.
enum Xmm : std::uint8_t {};
constexpr Xmm xmm(int n) {
    return static_cast<Xmm>(n);
}

// ymm0..ymm31: the VEX forms reach ymm0..ymm15, the EVEX forms all 32.
enum Ymm : std::uint8_t {};
constexpr Ymm ymm(int n) {
    return static_cast<Ymm>(n);
}

template <typename T>
concept VectorRegister = std::is_same_v<T, Xmm> || std::is_same_v<T, Ymm>;

inline constexpr std::uint8_t kNoIndex = 0xFF;

// [base + index + disp]; index optional (scale 1).
struct Mem {
    Gpr base;
    std::uint8_t index = kNoIndex;
    std::int32_t disp = 0;
};

inline Mem at(Gpr base, std::int32_t disp = 0) {
    return Mem{base, kNoIndex, disp};
}
inline Mem at(Gpr base, Gpr index, std::int32_t disp = 0) {
    return Mem{base, index, disp};
}

class Emitter {
  public:
    static constexpr std::size_t kCapacity = 16384;

    bool ok() const { return !failed_; }
    std::size_t size() const { return len_; }
    const std::uint8_t* data() const { return buf_; }

    // Copies the code into `area` (page-aligned, `size` bytes), which is made
    // read-write for the copy and read-execute afterwards, never both. 0 on
    // success; -1 when the code failed, does not fit, the area is not
    // page-aligned or a protection change fails.
    int install(void* area, std::size_t size) const {
        if (failed_ || len_ > size || area == nullptr ||
            reinterpret_cast<std::uintptr_t>(area) % 4096 != 0)
            return -1;
        if (mprotect(area, size, PROT_READ | PROT_WRITE) != 0)
            return -1;
        std::memcpy(area, buf_, len_);
        if (mprotect(area, size, PROT_READ | PROT_EXEC) != 0)
            return -1;
        return 0;
    }

    // ---- integer, 32-bit (the upper half of the destination is cleared) ----
    void mov32(Gpr dst, Gpr src) { alu_rr(false, 0x89, src, dst); }
    // mov dst, imm32
    void mov32(Gpr dst, std::uint32_t imm) {
        check_gpr(dst);
        if (dst >= R8)
            byte(0x41);
        byte(static_cast<std::uint8_t>(0xB8 | (dst & 7)));
        imm32(imm);
    }
    void add32(Gpr dst, Gpr src) { alu_rr(false, 0x01, src, dst); }
    void sub32(Gpr dst, Gpr src) { alu_rr(false, 0x29, src, dst); }
    void xor32(Gpr dst, Gpr src) { alu_rr(false, 0x31, src, dst); }
    void imul32(Gpr dst, Gpr src) { op_rr(false, false, {0x0F, 0xAF}, dst, src); }
    // add dst, imm (imm8 form when it fits sign-extended, nothing for 0)
    void add32(Gpr dst, std::uint32_t imm) {
        if (imm != 0)
            alu_imm(false, 0, dst, imm);
    }
    void and32(Gpr dst, std::uint32_t imm) { alu_imm(false, 4, dst, imm); }
    void or32(Gpr dst, std::uint32_t imm) { alu_imm(false, 1, dst, imm); }
    void xor32(Gpr dst, std::uint32_t imm) { alu_imm(false, 6, dst, imm); }
    // ror/rol/shr dst, cl
    void ror32_cl(Gpr dst) { group2_cl(1, dst); }
    void rol32_cl(Gpr dst) { group2_cl(0, dst); }
    void shr32_cl(Gpr dst) { group2_cl(5, dst); }
    void load32(Gpr dst, Mem m) { op_mem(false, false, {0x8B}, dst, m); }
    void store32(Mem m, Gpr src) { op_mem(false, false, {0x89}, src, m); }

    // ---- integer, 64-bit ----
    void mov64(Gpr dst, Gpr src) { alu_rr(true, 0x89, src, dst); }
    void add64(Gpr dst, Gpr src) { alu_rr(true, 0x01, src, dst); }
    void or64(Gpr dst, Gpr src) { alu_rr(true, 0x09, src, dst); }
    void xor64(Gpr dst, Gpr src) { alu_rr(true, 0x31, src, dst); }
    void xor64(Gpr dst, Mem m) { op_mem(true, false, {0x33}, dst, m); }
    void test64(Gpr a, Gpr b) { alu_rr(true, 0x85, b, a); }
    void sub64(Gpr dst, Gpr src) { alu_rr(true, 0x29, src, dst); }
    // cmp a, b: the flags of a - b
    void cmp64(Gpr a, Gpr b) { alu_rr(true, 0x39, b, a); }
    void imul64(Gpr dst, Gpr src) { op_rr(true, false, {0x0F, 0xAF}, dst, src); }
    // adc dst, imm8 / sbb dst, imm8 (carry in)
    void adc64(Gpr dst, std::int8_t imm) {
        alu_imm(true, 2, dst, static_cast<std::uint32_t>(static_cast<std::int32_t>(imm)));
    }
    void sbb64(Gpr dst, std::int8_t imm) {
        alu_imm(true, 3, dst, static_cast<std::uint32_t>(static_cast<std::int32_t>(imm)));
    }
    // shr dst, imm8
    void shr64(Gpr dst, std::uint8_t count) {
        op_rr(true, false, {0xC1}, static_cast<Gpr>(5), dst, /*reg_is_gpr=*/false);
        byte(count);
    }
    // div src: rax = rdx:rax / src, rdx = the remainder
    void div64(Gpr src) { op_rr(true, false, {0xF7}, static_cast<Gpr>(6), src, false); }
    // mov dst, imm64
    void mov64(Gpr dst, std::uint64_t imm) {
        check_gpr(dst);
        byte(static_cast<std::uint8_t>(0x48 | (dst >= R8 ? 1 : 0)));
        byte(static_cast<std::uint8_t>(0xB8 | (dst & 7)));
        imm32(static_cast<std::uint32_t>(imm));
        imm32(static_cast<std::uint32_t>(imm >> 32));
    }
    // shl dst, imm8
    void shl64(Gpr dst, std::uint8_t count) {
        op_rr(true, false, {0xC1}, static_cast<Gpr>(4), dst, /*reg_is_gpr=*/false);
        byte(count);
    }
    // mul src: rdx:rax = rax * src
    void mul64(Gpr src) { op_rr(true, false, {0xF7}, static_cast<Gpr>(4), src, false); }
    // mul qword [m]: rdx:rax = rax * [m]
    void mul64(Mem m) { op_mem(true, false, {0xF7}, static_cast<Gpr>(4), m, false); }
    // dec dst
    void dec64(Gpr dst) { op_rr(true, false, {0xFF}, static_cast<Gpr>(1), dst, false); }
    // dec qword [m]
    void dec64(Mem m) { op_mem(true, false, {0xFF}, static_cast<Gpr>(1), m, false); }
    void load64(Gpr dst, Mem m) { op_mem(true, false, {0x8B}, dst, m); }
    void store64(Mem m, Gpr src) { op_mem(true, false, {0x89}, src, m); }

    // ---- SSE2 / SSE4.1 / AES-NI ----
    void movdqa(Xmm dst, Xmm src) {
        op_rr(false, true, {0x0F, 0x6F}, xr(dst), xr(src), false, false);
    }
    void movdqa(Xmm dst, Mem m) { op_mem(false, true, {0x0F, 0x6F}, xr(dst), m, false); }
    void movdqa(Mem m, Xmm src) { op_mem(false, true, {0x0F, 0x7F}, xr(src), m, false); }
    // pxor xmm, [m] (16-byte aligned)
    void pxor(Xmm dst, Mem m) { op_mem(false, true, {0x0F, 0xEF}, xr(dst), m, false); }
    // movq [m], xmm (low half) / movhps [m], xmm (high half)
    void movq(Mem m, Xmm src) { op_mem(false, true, {0x0F, 0xD6}, xr(src), m, false); }
    void movhps(Mem m, Xmm src) { op_mem(false, false, {0x0F, 0x17}, xr(src), m, false); }
    void pxor(Xmm dst, Xmm src) {
        op_rr(false, true, {0x0F, 0xEF}, xr(dst), xr(src), false, false);
    }
    // sqrtsd xmm, xmm
    void sqrtsd(Xmm dst, Xmm src) {
        byte(0xF2);
        op_rr(false, false, {0x0F, 0x51}, xr(dst), xr(src), false, false);
    }
    void paddq(Xmm dst, Xmm src) {
        op_rr(false, true, {0x0F, 0xD4}, xr(dst), xr(src), false, false);
    }
    void aesenc(Xmm dst, Xmm src) {
        op_rr(false, true, {0x0F, 0x38, 0xDC}, xr(dst), xr(src), false, false);
    }
    // movdqu [m], xmm (no alignment needed)
    void movdqu(Mem m, Xmm src) {
        byte(0xF3);
        op_mem(false, false, {0x0F, 0x7F}, xr(src), m, false);
    }
    void paddd(Xmm dst, Xmm src) {
        op_rr(false, true, {0x0F, 0xFE}, xr(dst), xr(src), false, false);
    }
    void punpckldq(Xmm dst, Xmm src) {
        op_rr(false, true, {0x0F, 0x62}, xr(dst), xr(src), false, false);
    }
    void punpckhdq(Xmm dst, Xmm src) {
        op_rr(false, true, {0x0F, 0x6A}, xr(dst), xr(src), false, false);
    }
    void punpcklqdq(Xmm dst, Xmm src) {
        op_rr(false, true, {0x0F, 0x6C}, xr(dst), xr(src), false, false);
    }
    void punpckhqdq(Xmm dst, Xmm src) {
        op_rr(false, true, {0x0F, 0x6D}, xr(dst), xr(src), false, false);
    }
    // movd xmm, [m] (upper elements cleared) / pinsrd xmm, [m], imm8
    void movd(Xmm dst, Mem m) { op_mem(false, true, {0x0F, 0x6E}, xr(dst), m, false); }
    void pinsrd(Xmm dst, Mem m, std::uint8_t lane) {
        op_mem(false, true, {0x0F, 0x3A, 0x22}, xr(dst), m, false);
        byte(lane);
    }
    // movq xmm, r64 / movq r64, xmm / movd r32, xmm
    void movq(Xmm dst, Gpr src) { op_rr(true, true, {0x0F, 0x6E}, xr(dst), src, false, true); }
    void movq(Gpr dst, Xmm src) { op_rr(true, true, {0x0F, 0x7E}, xr(src), dst, false, true); }
    void movd(Gpr dst, Xmm src) { op_rr(false, true, {0x0F, 0x7E}, xr(src), dst, false, true); }
    // pinsrq xmm, r64, imm8 / pextrd r32, xmm, imm8 / pextrq r64, xmm, imm8
    void pinsrq(Xmm dst, Gpr src, std::uint8_t lane) {
        op_rr(true, true, {0x0F, 0x3A, 0x22}, xr(dst), src, false, true);
        byte(lane);
    }
    void pextrd(Gpr dst, Xmm src, std::uint8_t lane) {
        op_rr(false, true, {0x0F, 0x3A, 0x16}, xr(src), dst, false, true);
        byte(lane);
    }
    void pextrq(Gpr dst, Xmm src, std::uint8_t lane) {
        op_rr(true, true, {0x0F, 0x3A, 0x16}, xr(src), dst, false, true);
        byte(lane);
    }

    // ---- AVX-512F/VL: EVEX-encoded, unmasked; 128-bit on xmm0..xmm31, ----
    // ---- 256-bit on ymm0..ymm31 ----
    // dst = a op b, per 32-bit element
    template <VectorRegister V>
    void vpaddd(V dst, V a, V b) {
        evex(kMap0F, 0xFE, dst, a, b, length_of(dst));
    }
    template <VectorRegister V>
    void vpsubd(V dst, V a, V b) {
        evex(kMap0F, 0xFA, dst, a, b, length_of(dst));
    }
    template <VectorRegister V>
    void vpxord(V dst, V a, V b) {
        evex(kMap0F, 0xEF, dst, a, b, length_of(dst));
    }
    template <VectorRegister V>
    void vpmulld(V dst, V a, V b) {
        evex(kMap0F38, 0x40, dst, a, b, length_of(dst));
    }
    // dst = a rotated by the counts in b (each taken modulo 32)
    template <VectorRegister V>
    void vprorvd(V dst, V a, V b) {
        evex(kMap0F38, 0x14, dst, a, b, length_of(dst));
    }
    template <VectorRegister V>
    void vprolvd(V dst, V a, V b) {
        evex(kMap0F38, 0x15, dst, a, b, length_of(dst));
    }
    // every element of dst = src (32 bits)
    template <VectorRegister V>
    void vpbroadcastd(V dst, Gpr src) {
        check_gpr(src);
        evex(kMap0F38, 0x7C, dst, 0, src, length_of(dst));
    }
    void vmovdqa32(Xmm dst, Xmm src) { evex(kMap0F, 0x6F, dst, 0, src); }
    // dst = the low half of a with b as its high half
    void vinserti32x4(Ymm dst, Ymm a, Xmm b) {
        evex(kMap0F3A, 0x38, dst, a, b, kLength256);
        byte(1);
    }
    // dst = the high half of src
    void vextracti32x4(Xmm dst, Ymm src) {
        evex(kMap0F3A, 0x39, src, 0, dst, kLength256);
        byte(1);
    }

    // ---- AVX2: 256-bit, VEX-encoded, ymm0..ymm15 ----
    // A constant of four 64-bit elements in the code itself, addressed
    // relative to the instruction pointer (see constant() and emit_constants()).
    struct Constant {
        std::uint8_t index;
    };
    // dst = a op b, per 64-bit element; b a register or a constant
    void vpaddq(Ymm dst, Ymm a, Ymm b) { vex_rr(kMap0F, 0xD4, dst, a, b); }
    void vpaddq(Ymm dst, Ymm a, Constant b) { vex_const(kMap0F, 0xD4, dst, a, b); }
    void vpsubq(Ymm dst, Ymm a, Ymm b) { vex_rr(kMap0F, 0xFB, dst, a, b); }
    void vpsubq(Ymm dst, Ymm a, Constant b) { vex_const(kMap0F, 0xFB, dst, a, b); }
    void vpand(Ymm dst, Ymm a, Constant b) { vex_const(kMap0F, 0xDB, dst, a, b); }
    void vpxor(Ymm dst, Ymm a, Constant b) { vex_const(kMap0F, 0xEF, dst, a, b); }
    void vpaddq(Ymm dst, Ymm a, Mem b) { vex_rvm(kMap0F, 0xD4, dst, a, b); }
    void vpxor(Ymm dst, Ymm a, Mem b) { vex_rvm(kMap0F, 0xEF, dst, a, b); }
    void vpand(Ymm dst, Ymm a, Ymm b) { vex_rr(kMap0F, 0xDB, dst, a, b); }
    void vpand(Ymm dst, Ymm a, Mem b) { vex_rvm(kMap0F, 0xDB, dst, a, b); }
    // dst = low 32 bits of a * low 32 bits of b, as 64-bit products
    void vpmuludq(Ymm dst, Ymm a, Ymm b) { vex_rr(kMap0F, 0xF4, dst, a, b); }
    void vpmuludq(Ymm dst, Ymm a, Mem b) { vex_rvm(kMap0F, 0xF4, dst, a, b); }
    // dst = the even / odd 64-bit elements of a and b interleaved, per 128-bit half
    void vpunpcklqdq(Ymm dst, Ymm a, Ymm b) { vex_rr(kMap0F, 0x6C, dst, a, b); }
    void vpunpckhqdq(Ymm dst, Ymm a, Ymm b) { vex_rr(kMap0F, 0x6D, dst, a, b); }
    // dst = two 128-bit halves picked from a and b by `select` (bits 0-1 low, 4-5 high)
    void vperm2i128(Ymm dst, Ymm a, Ymm b, std::uint8_t select) {
        vex_rr(kMap0F3A, 0x46, dst, a, b);
        byte(select);
    }
    // dst = all ones where a > b (signed 64-bit), else zero
    void vpcmpgtq(Ymm dst, Ymm a, Ymm b) { vex_rr(kMap0F38, 0x37, dst, a, b); }
    // dst = square roots of the doubles in src
    void vsqrtpd(Ymm dst, Ymm src) { vex_rr(kMap0F, 0x51, dst, ymm(0), src); }
    // dst = src shifted right / left by `count` bits, per 64-bit element
    void vpsrlq(Ymm dst, Ymm src, std::uint8_t count) {
        vex_rr(kMap0F, 0x73, ymm(2), dst, src);
        byte(count);
    }
    void vpsllq(Ymm dst, Ymm src, std::uint8_t count) {
        vex_rr(kMap0F, 0x73, ymm(6), dst, src);
        byte(count);
    }
    // The same VEX forms on xmm0..xmm15 (128-bit, upper halves cleared) or
    // ymm0..ymm15, per 32-bit element: dst = a op b; the shifts by the counts
    // in b (a count of 32 or more gives 0).
    template <VectorRegister V>
    void vpaddd_vex(V dst, V a, V b) {
        vex_rr(kMap0F, 0xFE, dst, a, b, length_of(dst));
    }
    template <VectorRegister V>
    void vpaddd_vex(V dst, V a, Constant b) {
        vex_const(kMap0F, 0xFE, dst, a, b, length_of(dst));
    }
    template <VectorRegister V>
    void vpsubd_vex(V dst, V a, V b) {
        vex_rr(kMap0F, 0xFA, dst, a, b, length_of(dst));
    }
    template <VectorRegister V>
    void vpmulld_vex(V dst, V a, V b) {
        vex_rr(kMap0F38, 0x40, dst, a, b, length_of(dst));
    }
    // dst = a xor / or b, on xmm or ymm registers
    template <VectorRegister V>
    void vpxor(V dst, V a, V b) {
        vex_rr(kMap0F, 0xEF, dst, a, b, length_of(dst));
    }
    template <VectorRegister V>
    void vpor(V dst, V a, V b) {
        vex_rr(kMap0F, 0xEB, dst, a, b, length_of(dst));
    }
    void vpand(Xmm dst, Xmm a, Constant b) { vex_const(kMap0F, 0xDB, dst, a, b, kLength128); }
    template <VectorRegister V>
    void vpsllvd(V dst, V a, V b) {
        vex_rr(kMap0F38, 0x47, dst, a, b, length_of(dst));
    }
    template <VectorRegister V>
    void vpsrlvd(V dst, V a, V b) {
        vex_rr(kMap0F38, 0x45, dst, a, b, length_of(dst));
    }
    // dst = the constant (its first 16 bytes for an xmm register)
    template <VectorRegister V>
    void vmovdqa(V dst, Constant c) {
        vex_const(kMap0F, 0x6F, dst, static_cast<V>(0), c, length_of(dst));
    }

    // vmovdqu ymm, [m] / vmovdqu [m], ymm (no alignment needed)
    void vmovdqu(Ymm dst, Mem m) { vex_mem(kMap0F, kPrefixF3, 0x6F, dst, m); }
    void vmovdqu(Mem m, Ymm src) { vex_mem(kMap0F, kPrefixF3, 0x7F, src, m); }
    // Clears the upper halves of ymm0..ymm15, so that the SSE code after it
    // runs without a dependency on them.
    void vzeroupper() {
        byte(0xC5);
        byte(0xF8);
        byte(0x77);
    }

    // Registers a constant; its bytes go after the code (emit_constants).
    // The same value registered twice is one constant.
    Constant constant(std::uint64_t value) {
        for (std::size_t c = 0; c < constants_; ++c) {
            if (constant_values_[c] == value)
                return Constant{static_cast<std::uint8_t>(c)};
        }
        if (constants_ == kMaxConstants) {
            failed_ = true;
            return Constant{0};
        }
        constant_values_[constants_] = value;
        return Constant{static_cast<std::uint8_t>(constants_++)};
    }
    // Appends the constants (each repeated four times, 32-byte aligned) and
    // points every instruction that uses one at it. Called once, after the
    // last instruction.
    void emit_constants() {
        if (constants_ == 0)
            return;
        while (len_ % 32 != 0)
            byte(0xCC);
        const std::size_t start = len_;
        for (std::size_t c = 0; c < constants_; ++c) {
            for (int copy = 0; copy < 4; ++copy) {
                for (int i = 0; i < 8; ++i)
                    byte(static_cast<std::uint8_t>(constant_values_[c] >> (8 * i)));
            }
        }
        if (failed_)
            return;
        for (std::size_t f = 0; f < fixups_; ++f) {
            const std::size_t target = start + 32 * fixup_constant_[f];
            // The displacement counts from the end of the instruction, which
            // ends with it.
            const auto rel = static_cast<std::uint32_t>(target - (fixup_at_[f] + 4));
            for (int i = 0; i < 4; ++i)
                buf_[fixup_at_[f] + i] = static_cast<std::uint8_t>(rel >> (8 * i));
        }
    }

    // ---- stack and control flow ----
    // push/pop of a callee-saved register: rsp only as their implicit operand.
    void push(Gpr r) { push_pop(0x50, r); }
    void pop(Gpr r) { push_pop(0x58, r); }
    void ret() { byte(0xC3); }
    // jz/jnz rel32 to `target` (an earlier size()), or forward with patch_jump.
    std::size_t jz_forward() { return jcc(0x84, 0); }
    void jnz_back(std::size_t target) {
        const std::size_t end = len_ + 6;
        jcc(0x85, static_cast<std::int32_t>(static_cast<std::int64_t>(target) -
                                            static_cast<std::int64_t>(end)));
    }
    // Points the jump emitted at `at` (from jz_forward) to the current end.
    void patch_jump(std::size_t at) {
        if (failed_)
            return;
        const auto rel = static_cast<std::uint32_t>(len_ - (at + 6));
        for (int i = 0; i < 4; ++i)
            buf_[at + 2 + i] = static_cast<std::uint8_t>(rel >> (8 * i));
    }

    // ---- the RandomX program forms ----
    // lea dst32, [m] / lea dst, [base + (index << shift) + disp]
    void lea32(Gpr dst, Mem m) { op_mem(false, false, {0x8D}, dst, m); }
    void lea64(Gpr dst, Gpr base, Gpr index, std::uint8_t shift, std::int32_t disp) {
        check_gpr(dst);
        check_gpr(base);
        check_gpr(index);
        prefixes(true, false, dst, index, base);
        byte(0x8D);
        const bool disp8 = disp >= -128 && disp <= 127;
        byte(static_cast<std::uint8_t>((disp8 ? 0x44 : 0x84) | ((dst & 7) << 3)));
        byte(static_cast<std::uint8_t>((shift & 3) << 6 | ((index & 7) << 3) | (base & 7)));
        if (disp8) {
            byte(static_cast<std::uint8_t>(disp));
        } else {
            imm32(static_cast<std::uint32_t>(disp));
        }
    }
    void add64(Gpr dst, Mem m) { op_mem(true, false, {0x03}, dst, m); }
    void sub64(Gpr dst, Mem m) { op_mem(true, false, {0x2B}, dst, m); }
    void imul64(Gpr dst, Mem m) { op_mem(true, false, {0x0F, 0xAF}, dst, m); }
    // add/sub/xor dst, imm32 (sign-extended)
    void add64(Gpr dst, std::uint32_t imm) { alu_imm(true, 0, dst, imm); }
    void sub64(Gpr dst, std::uint32_t imm) { alu_imm(true, 5, dst, imm); }
    void xor64(Gpr dst, std::uint32_t imm) { alu_imm(true, 6, dst, imm); }
    // imul dst, src, imm32 (sign-extended)
    void imul64(Gpr dst, Gpr src, std::uint32_t imm) {
        op_rr(true, false, {0x69}, dst, src);
        imm32(imm);
    }
    void neg64(Gpr dst) { op_rr(true, false, {0xF7}, static_cast<Gpr>(3), dst, false); }
    // ror/rol dst, imm8 and dst, cl
    void ror64(Gpr dst, std::uint8_t count) {
        op_rr(true, false, {0xC1}, static_cast<Gpr>(1), dst, false);
        byte(count);
    }
    void rol64(Gpr dst, std::uint8_t count) {
        op_rr(true, false, {0xC1}, static_cast<Gpr>(0), dst, false);
        byte(count);
    }
    void ror64_cl(Gpr dst) { op_rr(true, false, {0xD3}, static_cast<Gpr>(1), dst, false); }
    void rol64_cl(Gpr dst) { op_rr(true, false, {0xD3}, static_cast<Gpr>(0), dst, false); }
    // shl dst32, imm8
    void shl32(Gpr dst, std::uint8_t count) {
        op_rr(false, false, {0xC1}, static_cast<Gpr>(4), dst, false);
        byte(count);
    }
    // imul src, imul [m] (signed; mul64 above is the unsigned form): rdx:rax = rax * operand
    void imul64_wide(Gpr src) { op_rr(true, false, {0xF7}, static_cast<Gpr>(5), src, false); }
    void imul64_wide(Mem m) { op_mem(true, false, {0xF7}, static_cast<Gpr>(5), m, false); }
    void xchg64(Gpr a, Gpr b) { alu_rr(true, 0x87, b, a); }
    // test a, imm32 (sign-extended)
    void test64(Gpr a, std::uint32_t imm) {
        op_rr(true, false, {0xF7}, static_cast<Gpr>(0), a, false);
        imm32(imm);
    }
    void prefetcht0(Mem m) { op_mem(false, false, {0x0F, 0x18}, static_cast<Gpr>(1), m, false); }
    void prefetchnta(Mem m) { op_mem(false, false, {0x0F, 0x18}, static_cast<Gpr>(0), m, false); }
    // call the address in a register
    void call(Gpr target) { op_rr(false, false, {0xFF}, static_cast<Gpr>(2), target, false, true); }
    // cvtdq2pd dst, qword [m]: two signed 32-bit integers to two doubles
    void cvtdq2pd(Xmm dst, Mem m) {
        byte(0xF3);
        op_mem(false, false, {0x0F, 0xE6}, xr(dst), m, false);
    }
    void andps(Xmm dst, Xmm src) {
        op_rr(false, false, {0x0F, 0x54}, xr(dst), xr(src), false, false);
    }
    void orps(Xmm dst, Xmm src) {
        op_rr(false, false, {0x0F, 0x56}, xr(dst), xr(src), false, false);
    }
    void xorps(Xmm dst, Xmm src) {
        op_rr(false, false, {0x0F, 0x57}, xr(dst), xr(src), false, false);
    }
    void addpd(Xmm dst, Xmm src) {
        op_rr(false, true, {0x0F, 0x58}, xr(dst), xr(src), false, false);
    }
    void subpd(Xmm dst, Xmm src) {
        op_rr(false, true, {0x0F, 0x5C}, xr(dst), xr(src), false, false);
    }
    void mulpd(Xmm dst, Xmm src) {
        op_rr(false, true, {0x0F, 0x59}, xr(dst), xr(src), false, false);
    }
    void divpd(Xmm dst, Xmm src) {
        op_rr(false, true, {0x0F, 0x5E}, xr(dst), xr(src), false, false);
    }
    void sqrtpd(Xmm dst, Xmm src) {
        op_rr(false, true, {0x0F, 0x51}, xr(dst), xr(src), false, false);
    }
    void shufpd(Xmm dst, Xmm src, std::uint8_t select) {
        op_rr(false, true, {0x0F, 0xC6}, xr(dst), xr(src), false, false);
        byte(select);
    }
    void ldmxcsr(Mem m) { op_mem(false, false, {0x0F, 0xAE}, static_cast<Gpr>(2), m, false); }
    void stmxcsr(Mem m) { op_mem(false, false, {0x0F, 0xAE}, static_cast<Gpr>(3), m, false); }
    // jz rel32 back to `target` (an earlier size()); jmp rel32 forward, for patch_jmp.
    void jz_back(std::size_t target) {
        const std::size_t end = len_ + 6;
        jcc(0x84, static_cast<std::int32_t>(static_cast<std::int64_t>(target) -
                                            static_cast<std::int64_t>(end)));
    }
    std::size_t jmp_forward() {
        const std::size_t at = len_;
        byte(0xE9);
        imm32(0);
        return at;
    }
    // Points the jmp emitted at `at` (from jmp_forward) to the current end.
    void patch_jmp(std::size_t at) {
        if (failed_)
            return;
        const auto rel = static_cast<std::uint32_t>(len_ - (at + 5));
        for (int i = 0; i < 4; ++i)
            buf_[at + 1 + i] = static_cast<std::uint8_t>(rel >> (8 * i));
    }
    // Pads with long no-ops until size() is a multiple of `alignment` (a power of 2).
    void align(std::size_t alignment) {
        static constexpr std::uint8_t kNop[9][9] = {
            {0x90},
            {0x66, 0x90},
            {0x0F, 0x1F, 0x00},
            {0x0F, 0x1F, 0x40, 0x00},
            {0x0F, 0x1F, 0x44, 0x00, 0x00},
            {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00},
            {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00},
            {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
            {0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
        };
        while (len_ % alignment != 0) {
            const std::size_t n = std::min<std::size_t>(9, alignment - len_ % alignment);
            for (std::size_t i = 0; i < n; ++i)
                byte(kNop[n - 1][i]);
        }
    }
    // Forgets the code (and constants) emitted so far.
    void clear() {
        len_ = 0;
        failed_ = false;
        constants_ = 0;
        fixups_ = 0;
    }

  private:
    static constexpr std::uint8_t kMap0F = 1;
    static constexpr std::uint8_t kMap0F38 = 2;
    static constexpr std::uint8_t kMap0F3A = 3;
    static constexpr std::uint8_t kLength128 = 0;
    static constexpr std::uint8_t kLength256 = 1;
    static constexpr std::uint8_t kPrefix66 = 1;
    static constexpr std::uint8_t kPrefixF3 = 2;
    static constexpr std::size_t kMaxConstants = 64;
    static constexpr std::size_t kMaxFixups = 256;

    static constexpr std::uint8_t length_of(Xmm) { return kLength128; }
    static constexpr std::uint8_t length_of(Ymm) { return kLength256; }

    // Three-byte VEX prefix (256-bit unless `length` says 128): reg and rm
    // extensions, vvvv = v.
    void vex_prefix(std::uint8_t map, std::uint8_t pp, unsigned reg, unsigned index, unsigned rm,
                    unsigned v, std::uint8_t length = kLength256) {
        if (reg >= 16 || index >= 16 || rm >= 16 || v >= 16) {
            failed_ = true;
            return;
        }
        byte(0xC4);
        byte(static_cast<std::uint8_t>((((~reg >> 3) & 1) << 7) | (((~index >> 3) & 1) << 6) |
                                       (((~rm >> 3) & 1) << 5) | map));
        byte(static_cast<std::uint8_t>(((~v & 15) << 3) | (length << 2) | pp));
    }

    // VEX.256.66.<map> <op> (or VEX.128) with a register-direct ModRM: reg = r,
    // vvvv = v, rm = m.
    void vex_rr(std::uint8_t map, std::uint8_t op, unsigned r, unsigned v, unsigned m,
                std::uint8_t length = kLength256) {
        vex_prefix(map, kPrefix66, r, 0, m, v, length);
        byte(op);
        byte(static_cast<std::uint8_t>(0xC0 | ((r & 7) << 3) | (m & 7)));
    }

    // VEX.256.<pp>.<map> <op> with a memory operand; vvvv unused.
    void vex_mem(std::uint8_t map, std::uint8_t pp, std::uint8_t op, Ymm r, Mem m) {
        check_gpr(m.base);
        const bool has_index = m.index != kNoIndex;
        if (has_index)
            check_gpr(m.index);
        vex_prefix(map, pp, r, has_index ? m.index : 0, m.base, 0);
        byte(op);
        modrm_mem(r, m);
    }

    // VEX.256.66.<map> <op> r, v, [m].
    void vex_rvm(std::uint8_t map, std::uint8_t op, Ymm r, Ymm v, Mem m) {
        check_gpr(m.base);
        const bool has_index = m.index != kNoIndex;
        if (has_index)
            check_gpr(m.index);
        vex_prefix(map, kPrefix66, r, has_index ? m.index : 0, m.base, v);
        byte(op);
        modrm_mem(r, m);
    }

    // VEX.256.66.<map> <op> r, v, [rip + constant] (or VEX.128).
    void vex_const(std::uint8_t map, std::uint8_t op, unsigned r, unsigned v, Constant c,
                   std::uint8_t length = kLength256) {
        vex_prefix(map, kPrefix66, r, 0, 0, v, length);
        byte(op);
        byte(static_cast<std::uint8_t>(((r & 7) << 3) | 5));  // mod 00, rm 101: rip + disp32
        if (fixups_ == kMaxFixups || c.index >= constants_) {
            failed_ = true;
            return;
        }
        fixup_at_[fixups_] = len_;
        fixup_constant_[fixups_++] = c.index;
        imm32(0);
    }

    // An SSE register in a ModRM field: the legacy encodings reach xmm0..xmm15.
    Gpr xr(Xmm x) {
        if (x >= 16)
            failed_ = true;
        return static_cast<Gpr>(x & 15);
    }

    // EVEX.<length>.66.<map>.W0 <op> with a register-direct ModRM: reg = dst,
    // vvvv = a (unused: 0), rm = b. Five-bit register numbers.
    void evex(std::uint8_t map, std::uint8_t op, unsigned dst, unsigned a, unsigned b,
              std::uint8_t length = kLength128) {
        if (dst >= 32 || a >= 32 || b >= 32) {
            failed_ = true;
            return;
        }
        const unsigned reg = dst, v = a, rm = b;
        byte(0x62);
        byte(static_cast<std::uint8_t>((((~reg >> 3) & 1) << 7) | (((~rm >> 4) & 1) << 6) |
                                       (((~rm >> 3) & 1) << 5) | (((~reg >> 4) & 1) << 4) | map));
        byte(static_cast<std::uint8_t>(((~v & 15) << 3) | 0x04 | 0x01));          // W0, pp = 66
        byte(static_cast<std::uint8_t>((length << 5) | (((~v >> 4) & 1) << 3)));  // no masking
        byte(op);
        byte(static_cast<std::uint8_t>(0xC0 | ((reg & 7) << 3) | (rm & 7)));
    }

    void byte(std::uint8_t b) {
        if (len_ >= kCapacity) {
            failed_ = true;
            return;
        }
        buf_[len_++] = b;
    }

    void imm32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    // Refuses rsp as a general-purpose operand.
    void check_gpr(std::uint8_t r) {
        if (r == RSP)
            failed_ = true;
    }

    void prefixes(bool w, bool sse, std::uint8_t reg, std::uint8_t index, std::uint8_t rm) {
        if (sse)
            byte(0x66);
        const std::uint8_t rex = static_cast<std::uint8_t>(
            (w ? 8 : 0) | ((reg >> 3) & 1) << 2 | ((index >> 3) & 1) << 1 | ((rm >> 3) & 1));
        if (rex != 0)
            byte(static_cast<std::uint8_t>(0x40 | rex));
    }

    template <std::size_t N>
    void opcode(const std::uint8_t (&bytes)[N]) {
        for (std::uint8_t b : bytes)
            byte(b);
    }

    // <opcode> with a register-direct ModRM. `reg_is_gpr`/`rm_is_gpr` say which
    // fields name general-purpose registers (an opcode extension or an SSE
    // register in a field is not checked).
    template <std::size_t N>
    void op_rr(bool w, bool sse, const std::uint8_t (&op)[N], Gpr reg, Gpr rm,
               bool reg_is_gpr = true, bool rm_is_gpr = true) {
        if (reg_is_gpr)
            check_gpr(reg);
        if (rm_is_gpr)
            check_gpr(rm);
        prefixes(w, sse, reg, 0, rm);
        opcode(op);
        byte(static_cast<std::uint8_t>(0xC0 | ((reg & 7) << 3) | (rm & 7)));
    }

    // The two-operand ALU forms "op rm, reg".
    void alu_rr(bool w, std::uint8_t op, Gpr reg, Gpr rm) {
        const std::uint8_t bytes[1] = {op};
        op_rr(w, false, bytes, reg, rm);
    }

    // 83 /ext ib or 81 /ext id.
    void alu_imm(bool w, std::uint8_t ext, Gpr dst, std::uint32_t imm) {
        const auto s = static_cast<std::int32_t>(imm);
        const bool short_form = s >= -128 && s <= 127;
        const std::uint8_t bytes[1] = {static_cast<std::uint8_t>(short_form ? 0x83 : 0x81)};
        op_rr(w, false, bytes, static_cast<Gpr>(ext), dst, false);
        if (short_form) {
            byte(static_cast<std::uint8_t>(s));
        } else {
            imm32(imm);
        }
    }

    void group2_cl(std::uint8_t ext, Gpr dst) {
        op_rr(false, false, {0xD3}, static_cast<Gpr>(ext), dst, false);
    }

    // <opcode> with a memory operand; `reg_is_gpr` as in op_rr.
    template <std::size_t N>
    void op_mem(bool w, bool sse, const std::uint8_t (&op)[N], Gpr reg, Mem m,
                bool reg_is_gpr = true) {
        if (reg_is_gpr)
            check_gpr(reg);
        check_gpr(m.base);
        const bool has_index = m.index != kNoIndex;
        if (has_index)
            check_gpr(m.index);
        prefixes(w, sse, reg, has_index ? m.index : 0, m.base);
        opcode(op);
        modrm_mem(reg, m);
    }

    // The ModRM, SIB and displacement bytes of [base + index + disp].
    void modrm_mem(unsigned reg, Mem m) {
        const bool has_index = m.index != kNoIndex;
        // Always a displacement byte or dword: no rbp/r13 special case.
        const bool disp8 = m.disp >= -128 && m.disp <= 127;
        const std::uint8_t mod = disp8 ? 0x40 : 0x80;
        if (has_index) {
            byte(static_cast<std::uint8_t>(mod | ((reg & 7) << 3) | 4));
            byte(static_cast<std::uint8_t>(((m.index & 7) << 3) | (m.base & 7)));
        } else {
            // r12 as a base needs a SIB byte (rsp is refused above).
            byte(static_cast<std::uint8_t>(mod | ((reg & 7) << 3) | (m.base & 7)));
            if ((m.base & 7) == 4)
                byte(0x24);
        }
        if (disp8) {
            byte(static_cast<std::uint8_t>(m.disp));
        } else {
            imm32(static_cast<std::uint32_t>(m.disp));
        }
    }

    void push_pop(std::uint8_t op, Gpr r) {
        check_gpr(r);
        if (r >= R8)
            byte(0x41);
        byte(static_cast<std::uint8_t>(op | (r & 7)));
    }

    std::size_t jcc(std::uint8_t cc, std::int32_t rel) {
        const std::size_t at = len_;
        byte(0x0F);
        byte(cc);
        imm32(static_cast<std::uint32_t>(rel));
        return at;
    }

    std::uint8_t buf_[kCapacity];
    std::size_t len_ = 0;
    bool failed_ = false;
    std::uint64_t constant_values_[kMaxConstants] = {};
    std::size_t constants_ = 0;
    std::size_t fixup_at_[kMaxFixups] = {};
    std::uint8_t fixup_constant_[kMaxFixups] = {};
    std::size_t fixups_ = 0;
};

}  // namespace zol::crypto::x86

/*
 * Turns a RandomX program into x86-64 machine code and keeps that code in a memory area it can be
 * run from. ProgramJit owns the area and a reusable emitter; compile() clears the emitter, lets a
 * fresh Compiler fill it and then moves the bytes into the area. The generated function takes the
 * machine frame in rdi and the scratchpad in rsi, and runs a counted loop: mix scratchpad lines
 * into the registers, execute the program, mix in a dataset item, write the registers back.
 * Offsets recorded during emission give the conditional branches their backward targets.
 */
#include "crypto/randomx_jit.hpp"

#include <sys/mman.h>

#include <cstddef>
#include <cstring>

#include "crypto/dual_mapping.hpp"

namespace zol::crypto::rx {

namespace {

using namespace x86;

// Clearing the low three bits makes every masked offset a multiple of 8, so an 8-byte access stays
// inside its level. A 16 KiB level would give 0x3FFF & ~7 = 0x3FF8.
constexpr std::uint32_t kL1Mask = (kScratchpadL1 - 1) & ~7u;
constexpr std::uint32_t kL2Mask = (kScratchpadL2 - 1) & ~7u;
constexpr std::uint32_t kL3Mask = (kScratchpadL3 - 1) & ~7u;
// Clears six bits instead, so that a whole 64-byte line can be accessed from the masked offset.
constexpr std::uint32_t kL3LineMask = (kScratchpadL3 - 1) & ~63u;

// Registers: r0-r7 in r8-r15; f0-f3, e0-e3, a0-a3 in xmm0-xmm11; xmm12 a
// temporary, xmm13/xmm14 the E masks, xmm15 the FSCAL mask. rdi points at
// the frame, rsi at the scratchpad, rbp holds mx, rbx counts iterations;
// rax, rcx and rdx are temporaries.
constexpr Gpr r_of(unsigned i) {
    return static_cast<Gpr>(R8 + (i & 7));
}
constexpr Xmm f_of(unsigned i) {
    // Float operands use only two bits of the register number: 6 selects f2, just as 2 does.
    return xmm(static_cast<int>(i & 3));
}
constexpr Xmm e_of(unsigned i) {
    return xmm(4 + static_cast<int>(i & 3));
}
constexpr Xmm a_of(unsigned i) {
    return xmm(8 + static_cast<int>(i & 3));
}
constexpr Xmm kTemp = xmm(12);
constexpr Xmm kEAnd = xmm(13);
constexpr Xmm kEOr = xmm(14);
constexpr Xmm kScale = xmm(15);

constexpr std::int32_t frame_at(std::size_t offset) {
    return static_cast<std::int32_t>(offset);
}
#define FRAME(field) at(RDI, frame_at(offsetof(MachineFrame, field)))

// One instruction, split from its 64-bit word starting at the low byte. For 0x0000001234A70B05 the
// opcode is 0x05, dst 0x0B & 7 = 3, src 0xA7 & 7 = 7, mod 0x34 and imm 0x12; mod then yields mem
// 0, shift 1 and cond 3.
struct Word {
    std::uint8_t opcode, dst, src, mod;
    std::uint32_t imm;

    explicit Word(std::uint64_t w)
        : opcode(static_cast<std::uint8_t>(w)),
          dst(static_cast<std::uint8_t>(w >> 8) & 7),
          src(static_cast<std::uint8_t>(w >> 16) & 7),
          mod(static_cast<std::uint8_t>(w >> 24)),
          imm(static_cast<std::uint32_t>(w >> 32)) {}
    unsigned mem() const { return mod & 3; }
    unsigned shift() const { return (mod >> 2) & 3; }
    unsigned cond() const { return mod >> 4; }
};

// Serves a single program: the branch bookkeeping in its fields starts out empty and is not reset
// between programs.
class Compiler {
  public:
    Compiler(Emitter& e, ProgramJit::Items items) : e_(e), items_(items) {}

    void program(const Program& p) {
        const ReadRegisters read = read_registers(p);
        prologue();
        // The first iteration skips the address computation below, because the prologue has
        // already put mx and ma into eax and edx.
        const std::size_t enter = e_.jmp_forward();
        e_.align(64);
        const std::size_t loop = e_.size();
        // Later iterations derive both scratchpad addresses from one 64-bit xor: the low half
        // stays in eax, the high half moves to edx. loop_begin masks them.
        e_.mov64(RAX, r_of(read.reg[0]));
        e_.xor64(RAX, r_of(read.reg[1]));
        e_.mov64(RDX, RAX);
        e_.shr64(RDX, 32);
        e_.patch_jmp(enter);
        loop_begin();
        body_start_ = e_.size();
        for (unsigned i = 0; i < kProgramSize; ++i)
            instruction(i, Word(p.code[i]));
        loop_end(read);
        e_.dec64(RBX);
        e_.jnz_back(loop);
        epilogue();
    }

  private:
    void prologue() {
        // rdi need not be preserved for the caller; as the seventh push it brings the return
        // address and saves to 64 bytes.
        for (Gpr r : {RBX, RBP, R12, R13, R14, R15, RDI})  // 7: the stack stays 16-aligned
            e_.push(r);
        // The caller's floating-point control word is parked in the frame while the program's own
        // rounding mode is active. This has to come before any floating-point work.
        e_.stmxcsr(FRAME(host_mxcsr));
        e_.ldmxcsr(FRAME(mxcsr));
        for (int i = 0; i < 4; ++i)
            e_.movdqa(a_of(i), at(RDI, frame_at(offsetof(MachineFrame, a) + 16 * i)));
        e_.movdqa(kEAnd, FRAME(e_and));
        e_.movdqa(kEOr, FRAME(e_or));
        e_.movdqa(kScale, FRAME(scale_mask));
        // A 32-bit xor also clears the upper half of the 64-bit register.
        for (unsigned i = 0; i < 8; ++i)
            e_.xor32(r_of(i), r_of(i));
        e_.load32(RBP, FRAME(mx));
        e_.mov32(RBX, kProgramIterations);
        // The first iteration's scratchpad addresses are mx and ma.
        e_.mov32(RAX, RBP);
        e_.load32(RDX, FRAME(ma));
    }

    void loop_begin() {
        e_.and32(RAX, kL3LineMask);
        e_.and32(RDX, kL3LineMask);
        // The offsets go to the frame because the program's instructions overwrite rax and rdx,
        // and loop_end needs both again.
        e_.store64(at(RDI, frame_at(offsetof(MachineFrame, scratchpad_offsets))), RAX);
        e_.store64(at(RDI, frame_at(offsetof(MachineFrame, scratchpad_offsets) + 8)), RDX);
        for (unsigned i = 0; i < 8; ++i)
            e_.xor64(r_of(i), at(RSI, RAX, static_cast<std::int32_t>(8 * i)));
        // Each conversion reads 8 bytes, two 32-bit integers, and makes two doubles. One 64-byte
        // line thus fills f0-f3 from its first half and e0-e3 from its second.
        for (unsigned i = 0; i < 4; ++i)
            e_.cvtdq2pd(f_of(i), at(RSI, RDX, static_cast<std::int32_t>(8 * i)));
        for (unsigned i = 0; i < 4; ++i)
            e_.cvtdq2pd(e_of(i), at(RSI, RDX, static_cast<std::int32_t>(32 + 8 * i)));
        for (unsigned i = 0; i < 4; ++i) {
            e_.andps(e_of(i), kEAnd);
            e_.orps(e_of(i), kEOr);
        }
    }

    void loop_end(const ReadRegisters& read) {
        e_.mov32(RAX, r_of(read.reg[2]));
        e_.xor32(RAX, r_of(read.reg[3]));
        e_.xor32(RBP, RAX);
        e_.and32(RBP, kDatasetItemMask);
        // The old ma must be fetched before its slot receives the new mx. With mx = M and ma = A,
        // this iteration mixes in item A and prefetches M', the updated mx; after the swap M' is
        // ma, so the next iteration reads the item already on its way.
        e_.load32(RCX, FRAME(ma));
        e_.store32(FRAME(ma), RBP);
        if (items_ == ProgramJit::Items::Memory) {
            e_.load64(RAX, FRAME(dataset));
            e_.prefetcht0(at(RAX, RBP));
            for (unsigned i = 0; i < 8; ++i)
                e_.xor64(r_of(i), at(RAX, RCX, static_cast<std::int32_t>(8 * i)));
        } else {
            computed_item();
        }
        e_.mov32(RBP, RCX);  // mx and ma swapped
        // The two lines trade roles: the integer registers go to the line the floats were loaded
        // from, and the floats go to the line that was xored into the integers.
        e_.load64(RAX, at(RDI, frame_at(offsetof(MachineFrame, scratchpad_offsets) + 8)));
        for (unsigned i = 0; i < 8; ++i)
            e_.store64(at(RSI, RAX, static_cast<std::int32_t>(8 * i)), r_of(i));
        e_.load64(RAX, at(RDI, frame_at(offsetof(MachineFrame, scratchpad_offsets))));
        // f keeps the xored value. The next iteration reloads it, but after the last one the
        // epilogue stores f xor e as the final f.
        for (unsigned i = 0; i < 4; ++i) {
            e_.xorps(f_of(i), e_of(i));
            e_.movdqa(at(RSI, RAX, static_cast<std::int32_t>(16 * i)), f_of(i));
        }
    }

    // The item at ma (rcx) from the frame's item function, into r0-r7. Keeps
    // rcx; every register the call may change and the machine needs is saved.
    void computed_item() {
        const auto spill = [](int i) {
            return at(RDI, frame_at(offsetof(MachineFrame, spill) + 16 * i));
        };
        // Under the System V convention a callee may change every xmm register, so all sixteen are
        // spilled, constants included. rbx, rbp and r12-r15 survive the call by the same
        // convention.
        for (int i = 0; i < 16; ++i)
            e_.movdqa(spill(i), xmm(i));
        for (Gpr r : {RSI, RDI, R8, R9, R10, R11, RCX, RDX})  // 8: still 16-aligned
            e_.push(r);
        // rcx is a byte offset into the dataset and items are 64 bytes long: 0x1C0 >> 6 is item 7,
        // counted from the frame's first item.
        e_.mov64(RSI, RCX);
        e_.shr64(RSI, 6);
        e_.add64(RSI, FRAME(dataset_offset_items));
        // The output pointer and the function address are both taken through rdi, so they must be
        // ready before rdi is replaced by the context argument.
        e_.mov64(RDX, RDI);
        e_.add64(RDX, static_cast<std::uint32_t>(offsetof(MachineFrame, item)));
        e_.load64(RAX, FRAME(item_function));
        e_.load64(RDI, FRAME(item_context));
        e_.call(RAX);
        for (Gpr r : {RDX, RCX, R11, R10, R9, R8, RDI, RSI})
            e_.pop(r);
        // The spill slots are addressed through rdi, so this can only follow the pops.
        for (int i = 0; i < 16; ++i)
            e_.movdqa(xmm(i), spill(i));
        for (unsigned i = 0; i < 8; ++i)
            e_.xor64(r_of(i),
                     at(RDI, frame_at(offsetof(MachineFrame, item) + 8 * static_cast<int>(i))));
    }

    void epilogue() {
        for (unsigned i = 0; i < 8; ++i)
            e_.store64(at(RDI, frame_at(offsetof(MachineFrame, r) + 8 * i)), r_of(i));
        for (unsigned i = 0; i < 4; ++i) {
            e_.movdqa(at(RDI, frame_at(offsetof(MachineFrame, f) + 16 * i)), f_of(i));
            e_.movdqa(at(RDI, frame_at(offsetof(MachineFrame, e) + 16 * i)), e_of(i));
        }
        // The program may have changed the rounding mode; it is saved to the frame before the
        // caller's control word returns.
        e_.stmxcsr(FRAME(mxcsr));
        e_.ldmxcsr(FRAME(host_mxcsr));
        for (Gpr r : {RDI, R15, R14, R13, R12, RBP, RBX})
            e_.pop(r);
        e_.ret();
    }

    // [scratchpad + (src + imm) & level] for a read; the address goes to `tmp`.
    Mem read_operand(const Word& w, Gpr tmp) {
        // With equal registers the address is the immediate alone, a constant within L3; no code
        // is emitted and `tmp` stays untouched.
        if (w.src == w.dst)
            return at(RSI, static_cast<std::int32_t>(w.imm & kL3Mask));
        return address(r_of(w.src), w.imm, w.mem() != 0 ? kL1Mask : kL2Mask, tmp);
    }
    // Has no equal-register case: src names an integer register and dst a float one, so equal
    // numbers are not the same register.
    Mem float_operand(const Word& w) {
        return address(r_of(w.src), w.imm, w.mem() != 0 ? kL1Mask : kL2Mask, RAX);
    }
    Mem address(Gpr base, std::uint32_t imm, std::uint32_t mask, Gpr tmp) {
        // The 32-bit sum may wrap, which is harmless since the mask keeps only low bits. Writing
        // the 32-bit register also clears its upper half, so it can serve as an index.
        e_.lea32(tmp, at(base, static_cast<std::int32_t>(imm)));
        e_.and32(tmp, mask);
        return at(RSI, tmp);
    }

    // Must be called for every change to an integer register; a missed one would let CBRANCH jump
    // back too far and repeat that change.
    void modifies(unsigned reg, unsigned i) { last_change_[reg] = static_cast<int>(i); }

    void instruction(unsigned i, const Word& w) {
        // Recorded even for instructions that emit nothing, so that each index is a usable branch
        // target.
        offsets_[i] = e_.size();
        const Gpr dst = r_of(w.dst);
        const Gpr src = r_of(w.src);
        const bool same = w.src == w.dst;
        switch (instruction_of(w.opcode)) {
            case Instruction::IADD_RS:
                // Only r5 adds the immediate. It lives in r13, which x86 cannot encode as a base
                // without a displacement.
                e_.lea64(dst, dst, src, static_cast<std::uint8_t>(w.shift()),
                         w.dst == 5 ? static_cast<std::int32_t>(w.imm) : 0);
                modifies(w.dst, i);
                break;
            case Instruction::IADD_M:
                e_.add64(dst, read_operand(w, RAX));
                modifies(w.dst, i);
                break;
            case Instruction::ISUB_R:
                if (same) {
                    e_.sub64(dst, w.imm);
                } else {
                    e_.sub64(dst, src);
                }
                modifies(w.dst, i);
                break;
            case Instruction::ISUB_M:
                e_.sub64(dst, read_operand(w, RAX));
                modifies(w.dst, i);
                break;
            case Instruction::IMUL_R:
                if (same) {
                    e_.imul64(dst, dst, w.imm);
                } else {
                    e_.imul64(dst, src);
                }
                modifies(w.dst, i);
                break;
            case Instruction::IMUL_M:
                e_.imul64(dst, read_operand(w, RAX));
                modifies(w.dst, i);
                break;
            case Instruction::IMULH_R:
                // The one-operand multiply takes rax as its other factor and leaves the high half
                // of the product in rdx, the only part kept.
                e_.mov64(RAX, dst);
                e_.mul64(src);
                e_.mov64(dst, RDX);
                modifies(w.dst, i);
                break;
            case Instruction::IMULH_M: {
                // The address goes to rcx because rax is about to receive the multiplicand.
                const Mem m = read_operand(w, RCX);
                e_.mov64(RAX, dst);
                e_.mul64(m);
                e_.mov64(dst, RDX);
                modifies(w.dst, i);
                break;
            }
            case Instruction::ISMULH_R:
                e_.mov64(RAX, dst);
                e_.imul64_wide(src);
                e_.mov64(dst, RDX);
                modifies(w.dst, i);
                break;
            case Instruction::ISMULH_M: {
                const Mem m = read_operand(w, RCX);
                e_.mov64(RAX, dst);
                e_.imul64_wide(m);
                e_.mov64(dst, RDX);
                modifies(w.dst, i);
                break;
            }
            case Instruction::IMUL_RCP:
                // Zero and powers of two emit nothing and do not count as a change to dst, which
                // affects later branch targets. For 8, 8 & 7 is 0 and it is skipped; for 12, 12 &
                // 11 is 8 and it multiplies.
                if (w.imm != 0 && (w.imm & (w.imm - 1)) != 0) {
                    e_.mov64(RAX, reciprocal(w.imm));
                    e_.imul64(dst, RAX);
                    modifies(w.dst, i);
                }
                break;
            case Instruction::INEG_R:
                e_.neg64(dst);
                modifies(w.dst, i);
                break;
            case Instruction::IXOR_R:
                if (same) {
                    e_.xor64(dst, w.imm);
                } else {
                    e_.xor64(dst, src);
                }
                modifies(w.dst, i);
                break;
            case Instruction::IXOR_M:
                e_.xor64(dst, read_operand(w, RAX));
                modifies(w.dst, i);
                break;
            case Instruction::IROR_R:
            case Instruction::IROL_R: {
                const bool right = instruction_of(w.opcode) == Instruction::IROR_R;
                if (same) {
                    const auto count = static_cast<std::uint8_t>(w.imm & 63);
                    if (right) {
                        e_.ror64(dst, count);
                    } else {
                        e_.rol64(dst, count);
                    }
                } else {
                    // Copying 32 bits is enough, since a 64-bit rotation uses only the low six
                    // bits of cl.
                    e_.mov32(RCX, src);
                    if (right) {
                        e_.ror64_cl(dst);
                    } else {
                        e_.rol64_cl(dst);
                    }
                }
                modifies(w.dst, i);
                break;
            }
            case Instruction::ISWAP_R:
                // Swapping a register with itself changes nothing and must not be recorded as a
                // change.
                if (!same) {
                    e_.xchg64(dst, src);
                    modifies(w.dst, i);
                    modifies(w.src, i);
                }
                break;
            case Instruction::FSWAP_R:
                // The register number is used unfolded here: 0-3 are f0-f3 and 4-7 are e0-e3.
                // Selector 1 exchanges the two halves.
                e_.shufpd(xmm(w.dst), xmm(w.dst), 1);
                break;
            case Instruction::FADD_R:
                e_.addpd(f_of(w.dst), a_of(w.src));
                break;
            case Instruction::FADD_M:
                e_.cvtdq2pd(kTemp, float_operand(w));
                e_.addpd(f_of(w.dst), kTemp);
                break;
            case Instruction::FSUB_R:
                e_.subpd(f_of(w.dst), a_of(w.src));
                break;
            case Instruction::FSUB_M:
                e_.cvtdq2pd(kTemp, float_operand(w));
                e_.subpd(f_of(w.dst), kTemp);
                break;
            case Instruction::FSCAL_R:
                e_.xorps(f_of(w.dst), kScale);
                break;
            case Instruction::FMUL_R:
                e_.mulpd(e_of(w.dst), a_of(w.src));
                break;
            case Instruction::FDIV_M:
                e_.cvtdq2pd(kTemp, float_operand(w));
                // The divisor gets the same bit forcing as e0-e3 when they are loaded.
                e_.andps(kTemp, kEAnd);
                e_.orps(kTemp, kEOr);
                e_.divpd(e_of(w.dst), kTemp);
                break;
            case Instruction::FSQRT_R:
                e_.sqrtpd(e_of(w.dst), e_of(w.dst));
                break;
            case Instruction::CBRANCH: {
                // b lies in 8..23, so the eight tested bits reach at most bit 30 and the mask fits
                // a positive 32-bit immediate. With cond 3, b is 11, bit 11 of the addend is set,
                // bit 10 is cleared and the mask is 0x7F800. Those two forced bits bound the loop:
                // the branch cannot be taken more than twice in a row, as the low part cannot
                // carry twice running.
                const unsigned b = w.cond() + 8;
                const std::uint32_t cimm = (w.imm | (1u << b)) & ~(1u << (b - 1));
                e_.add64(dst, cimm);
                e_.test64(dst, 0xFFu << b);
                const int last = last_change_[w.dst];
                // Jumps to just after the last change of dst: if instruction 10 changed it, a
                // branch at 20 resumes at 11. An unchanged register goes back to the body's start,
                // without reloading the scratchpad lines.
                e_.jz_back(last < 0 ? body_start_ : offsets_[last + 1]);
                // Counting every register as changed here keeps later branches from jumping back
                // across this one.
                for (unsigned r = 0; r < 8; ++r)
                    modifies(r, i);
                break;
            }
            case Instruction::CFROUND:
                e_.mov64(RAX, src);
                if ((w.imm & 63) != 0)
                    e_.ror64(RAX, static_cast<std::uint8_t>(w.imm & 63));
                // The two selected bits move to bits 13 and 14, the rounding control of MXCSR; a
                // value of 2 becomes 0x4000. ldmxcsr accepts only a memory operand, hence the
                // scratch field.
                e_.and32(RAX, 3);
                e_.shl32(RAX, 13);
                e_.or32(RAX, kInitialMxcsr);
                e_.store32(FRAME(scratch), RAX);
                e_.ldmxcsr(FRAME(scratch));
                break;
            case Instruction::ISTORE: {
                // Here the address comes from dst and the value from src; a cond of 14 or 15
                // selects L3, whatever mem says.
                const std::uint32_t mask = w.cond() >= 14 ? kL3Mask
                                           : w.mem() != 0 ? kL1Mask
                                                          : kL2Mask;
                e_.store64(address(dst, w.imm, mask, RAX), src);
                break;
            }
        }
    }

    Emitter& e_;
    ProgramJit::Items items_;
    std::size_t body_start_ = 0;
    std::size_t offsets_[kProgramSize] = {};
    // Index of the instruction that last changed each register, -1 while the body has not changed
    // it yet.
    int last_change_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

#undef FRAME

}  // namespace

// Prefers two views of the same memory, one writable and one executable. Otherwise it falls back
// to one private area, initially read-write, that serves as both; returns null if that fails too.
std::unique_ptr<ProgramJit> ProgramJit::create(Items items) {
    if (const auto mapping = map_dual("zol-randomx-code", kAreaSize))
        return std::unique_ptr<ProgramJit>(
            new ProgramJit(items, mapping->writable, mapping->executable));
    void* area =
        mmap(nullptr, kAreaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return nullptr;
    return std::unique_ptr<ProgramJit>(new ProgramJit(items, area, area));
}

// Takes over the mappings. The entry address is fixed here, so each successful compile replaces
// the code behind the same pointer.
ProgramJit::ProgramJit(Items items, void* rw, void* rx)
    : items_(items),
      rw_(rw),
      rx_(rx),
      entry_(reinterpret_cast<Entry>(rx)),
      emitter_(std::make_unique<x86::Emitter>()) {}

ProgramJit::~ProgramJit() {
    munmap(rx_, kAreaSize);
    // With a single mapping both pointers are equal, and it must be unmapped only once.
    if (rw_ != rx_)
        munmap(rw_, kAreaSize);
}

bool ProgramJit::compile(const Program& program) {
    emitter_->clear();
    Compiler(*emitter_, items_).program(program);
    // On failure nothing has been written, so the area still holds its previous contents.
    if (!emitter_->ok())
        return false;
    if (!dual_mapped())
        return emitter_->install(rw_, kAreaSize) == 0;
    // Bytes written through the writable view appear in the executable one, so no protection
    // change is needed.
    std::memcpy(rw_, emitter_->data(), emitter_->size());
    return true;
}

}  // namespace zol::crypto::rx

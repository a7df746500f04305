#include "crypto/dataset_jit.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/dataset_item_loops.hpp"
#include "crypto/dual_mapping.hpp"
#include "crypto/x86_emitter.hpp"

namespace zol::crypto::rx {
namespace {

using namespace x86;

constexpr std::size_t kAreaSize = DatasetJit::kSlotSize * kSuperscalarPrograms;
// A program's slot: the reciprocals of its scalar multiplies (one per
// instruction at most), the 32-byte constants of its vector forms (two per
// instruction at most, and the low-half mask), then its code.
constexpr std::size_t kMaxConstants = 512;
constexpr std::size_t kMaxVectorConstants = 2 * kMaxConstants + 1;
constexpr std::size_t kVectorConstantsOffset = kMaxConstants * 8;
constexpr std::size_t kCodeOffset = kVectorConstantsOffset + kMaxVectorConstants * 32 + 32;
static_assert(kCodeOffset % 64 == 0);
// The emitter's buffer is copied out whenever less than this is left (more
// than one program instruction's forms take).
constexpr std::size_t kFlushMargin = 1024;

// One record of the items a loop iteration computes: the scalar item's
// registers, then (with vectors) the group's registers, r0 of its four items
// in the first 32 bytes, r1 in the next and so on. One line record: the byte
// offsets in the cache of the scalar item's line, then of the group's four.
constexpr std::size_t kScalarRecord = 64;
constexpr std::size_t kMixedRecord = 64 + 8 * 32;
constexpr std::size_t kScalarLines = 8;
constexpr std::size_t kMixedLines = 8 + 4 * 8;

// Registers: the scalar item's r0-r7 in r8-r15, the group's in ymm0-ymm7;
// rdi points at the record, rsi at its line offsets, rbp at the cache, rcx at
// the program's constants, rbx counts the records left; rax and rdx are
// temporaries, ymm8-ymm13 too; ymm14 holds zero.
constexpr Gpr r_of(unsigned i) {
    return static_cast<Gpr>(R8 + (i & 7));
}
constexpr Ymm v_of(unsigned i) {
    return ymm(static_cast<int>(i & 7));
}
constexpr Ymm kT0 = ymm(8), kT1 = ymm(9), kT2 = ymm(10), kT3 = ymm(11), kT4 = ymm(12),
              kT5 = ymm(13), kZero = ymm(14);

bool fits_imm32(std::uint64_t v) {
    const auto s = static_cast<std::int64_t>(v);
    return s >= INT32_MIN && s <= INT32_MAX;
}

// Writes a program's code into its slot through an emitter smaller than the
// code may be: the emitter's bytes are appended to the slot whenever it is
// nearly full.
class SlotWriter {
  public:
    SlotWriter(Emitter& e, std::uint8_t* code, std::size_t capacity)
        : e_(e), code_(code), capacity_(capacity) {
        e_.clear();
    }
    Emitter& e() { return e_; }
    // Offset in the slot's code of what is emitted next.
    std::size_t offset() const { return written_ + e_.size(); }
    void flush_if_full() {
        if (e_.size() + kFlushMargin > Emitter::kCapacity)
            flush();
    }
    // A jnz to `target` (an earlier offset()).
    void jnz_back(std::size_t target) {
        e_.jnz_back(static_cast<std::size_t>(static_cast<std::int64_t>(target) -
                                             static_cast<std::int64_t>(written_)));
    }
    bool finish() {
        flush();
        return ok_;
    }

  private:
    void flush() {
        ok_ = ok_ && e_.ok() && written_ + e_.size() <= capacity_;
        if (ok_)
            std::memcpy(code_ + written_, e_.data(), e_.size());
        written_ += e_.size();
        e_.clear();
    }
    Emitter& e_;
    std::uint8_t* code_;
    std::size_t capacity_;
    std::size_t written_ = 0;
    bool ok_ = true;
};

// A program's constants as it is emitted: the scalar reciprocals at rcx and
// the 32-byte vector constants after them.
class Constants {
  public:
    Constants(std::uint8_t* slot) : slot_(slot) {}
    // [rcx + ...] of a reciprocal for imul, nullopt-like failure marked in ok().
    Mem scalar(std::uint64_t value) {
        if (scalars_ == kMaxConstants) {
            ok_ = false;
            return at(RCX);
        }
        std::memcpy(slot_ + 8 * scalars_, &value, 8);
        return at(RCX, static_cast<std::int32_t>(8 * scalars_++));
    }
    // [rcx + ...] of `value` in each of four 64-bit elements.
    Mem vector(std::uint64_t value) {
        if (vectors_ == kMaxVectorConstants) {
            ok_ = false;
            return at(RCX);
        }
        const std::size_t offset = kVectorConstantsOffset + 32 * vectors_++;
        for (unsigned i = 0; i < 4; ++i)
            std::memcpy(slot_ + offset + 8 * i, &value, 8);
        return at(RCX, static_cast<std::int32_t>(offset));
    }
    bool ok() const { return ok_; }

  private:
    std::uint8_t* slot_;
    std::size_t scalars_ = 0;
    std::size_t vectors_ = 0;
    bool ok_ = true;
};

void emit_scalar(Emitter& e, const SuperscalarInstruction& in, Constants& constants, bool& ok) {
    const Gpr dst = r_of(in.dst);
    const Gpr src = r_of(in.src);
    switch (in.op) {
        case SuperscalarOp::SubR:
            e.sub64(dst, src);
            break;
        case SuperscalarOp::XorR:
            e.xor64(dst, src);
            break;
        case SuperscalarOp::AddRs:
            e.lea64(dst, dst, src, static_cast<std::uint8_t>(in.operand), 0);
            break;
        case SuperscalarOp::MulR:
            e.imul64(dst, src);
            break;
        case SuperscalarOp::RorC:
            e.ror64(dst, static_cast<std::uint8_t>(in.operand & 63));
            break;
        case SuperscalarOp::AddC:
            ok = ok && fits_imm32(in.operand);
            e.add64(dst, static_cast<std::uint32_t>(in.operand));
            break;
        case SuperscalarOp::XorC:
            ok = ok && fits_imm32(in.operand);
            e.xor64(dst, static_cast<std::uint32_t>(in.operand));
            break;
        case SuperscalarOp::MulhR:
            e.mov64(RAX, dst);
            e.mul64(src);
            e.mov64(dst, RDX);
            break;
        case SuperscalarOp::SmulhR:
            e.mov64(RAX, dst);
            e.imul64_wide(src);
            e.mov64(dst, RDX);
            break;
        case SuperscalarOp::MulRcp:
            e.imul64(dst, constants.scalar(in.operand));
            break;
    }
}

// d = the high 64 bits of the unsigned product of d and s (either may be the
// other), from the four 32x32-bit products; temporaries kT0-kT3.
void emit_vector_mulhi(Emitter& e, Ymm d, Ymm s, Mem mask) {
    e.vpsrlq(kT0, d, 32);       // a_hi
    e.vpsrlq(kT1, s, 32);       // b_hi
    e.vpmuludq(kT2, d, s);      // ll
    e.vpmuludq(kT3, d, kT1);    // lh
    e.vpmuludq(kT1, kT0, kT1);  // hh
    e.vpmuludq(kT0, kT0, s);    // hl
    e.vpsrlq(kT2, kT2, 32);     //
    e.vpaddq(kT0, kT0, kT2);    // t = hl + (ll >> 32), no carry out
    e.vpand(kT2, kT0, mask);    //
    e.vpaddq(kT2, kT2, kT3);    // w = low half of t + lh
    e.vpsrlq(kT0, kT0, 32);     //
    e.vpaddq(kT1, kT1, kT0);    //
    e.vpsrlq(kT2, kT2, 32);     //
    e.vpaddq(d, kT1, kT2);      // hh + (t >> 32) + (w >> 32)
}

// d = the low 64 bits of d times s, where `lo` holds s's low 32 bits in each
// lane's low half and `hi` its high 32 bits (registers or constants, neither
// kT0 nor d); temporaries kT0 and kT1 (which `hi` may be).
template <typename Lo, typename Hi>
void emit_vector_mullo(Emitter& e, Ymm d, Lo lo, Hi hi) {
    e.vpsrlq(kT0, d, 32);
    e.vpmuludq(kT0, kT0, lo);  // d_hi * s_lo
    e.vpmuludq(kT1, d, hi);    // d_lo * s_hi
    e.vpaddq(kT0, kT0, kT1);
    e.vpsllq(kT0, kT0, 32);
    e.vpmuludq(d, d, lo);  // d_lo * s_lo
    e.vpaddq(d, d, kT0);
}

// The same instruction on the group's four items: the 64x64-bit multiplies
// from 32x32-bit ones (vpmuludq).
void emit_vector(Emitter& e, const SuperscalarInstruction& in, Constants& constants, Mem mask) {
    const Ymm d = v_of(in.dst);
    const Ymm s = v_of(in.src);
    switch (in.op) {
        case SuperscalarOp::SubR:
            e.vpsubq(d, d, s);
            break;
        case SuperscalarOp::XorR:
            e.vpxor(d, d, s);
            break;
        case SuperscalarOp::AddRs: {
            const auto shift = static_cast<std::uint8_t>(in.operand & 3);
            if (shift == 0) {
                e.vpaddq(d, d, s);
            } else {
                e.vpsllq(kT0, s, shift);
                e.vpaddq(d, d, kT0);
            }
            break;
        }
        case SuperscalarOp::MulR:
            e.vpsrlq(kT1, s, 32);
            emit_vector_mullo(e, d, s, kT1);
            break;
        case SuperscalarOp::RorC: {
            const auto count = static_cast<std::uint8_t>(in.operand & 63);
            if (count != 0) {
                e.vpsrlq(kT0, d, count);
                e.vpsllq(d, d, static_cast<std::uint8_t>(64 - count));
                e.vpor(d, d, kT0);
            }
            break;
        }
        case SuperscalarOp::AddC:
            e.vpaddq(d, d, constants.vector(in.operand));
            break;
        case SuperscalarOp::XorC:
            e.vpxor(d, d, constants.vector(in.operand));
            break;
        case SuperscalarOp::MulhR:
            emit_vector_mulhi(e, d, s, mask);
            break;
        case SuperscalarOp::SmulhR:
            // The signed high half: the unsigned one less s where d < 0 and
            // less d where s < 0.
            e.vpcmpgtq(kT4, kZero, d);
            e.vpand(kT4, kT4, s);
            e.vpcmpgtq(kT5, kZero, s);
            e.vpand(kT5, kT5, d);
            e.vpaddq(kT4, kT4, kT5);
            emit_vector_mulhi(e, d, s, mask);
            e.vpsubq(d, d, kT4);
            break;
        case SuperscalarOp::MulRcp:
            emit_vector_mullo(e, d, constants.vector(in.operand),
                              constants.vector(in.operand >> 32));
            break;
    }
}

// XORs the group's four cache lines into ymm0-ymm7: each half of the lines
// (registers 0-3, then 4-7) loaded and transposed four by four.
void emit_vector_lines(Emitter& e) {
    for (int half = 0; half < 2; ++half) {
        for (int j = 0; j < 4; ++j) {
            e.load64(RAX, at(RSI, static_cast<std::int32_t>(8 + 8 * j)));
            e.vmovdqu(ymm(8 + j), at(RBP, RAX, 32 * half));
        }
        e.vpunpcklqdq(kT4, kT0, kT1);  // r0 and r2 of lines 0 and 1
        e.vpunpckhqdq(kT0, kT0, kT1);  // r1 and r3 of lines 0 and 1
        e.vpunpcklqdq(kT1, kT2, kT3);  // r0 and r2 of lines 2 and 3
        e.vpunpckhqdq(kT2, kT2, kT3);  // r1 and r3 of lines 2 and 3
        const unsigned r = 4 * static_cast<unsigned>(half);
        e.vperm2i128(kT3, kT4, kT1, 0x20);
        e.vpxor(v_of(r), v_of(r), kT3);
        e.vperm2i128(kT3, kT4, kT1, 0x31);
        e.vpxor(v_of(r + 2), v_of(r + 2), kT3);
        e.vperm2i128(kT3, kT0, kT2, 0x20);
        e.vpxor(v_of(r + 1), v_of(r + 1), kT3);
        e.vperm2i128(kT3, kT0, kT2, 0x31);
        e.vpxor(v_of(r + 3), v_of(r + 3), kT3);
    }
}

// One program as a loop over the records (System V: rdi records, rsi line
// offsets, rdx count >= 1, rcx cache), its constants written into the slot.
// `vectors`: each record also holds a group of four items in ymm registers,
// their forms interleaved with the scalar ones. `last`: no next line to fetch.
bool emit_program(SlotWriter& w, const SuperscalarProgram& program, bool last, bool vectors,
                  Constants& constants, const std::uint8_t* constants_address) {
    Emitter& e = w.e();
    const auto record = static_cast<std::uint32_t>(vectors ? kMixedRecord : kScalarRecord);
    const auto line_record = static_cast<std::uint32_t>(vectors ? kMixedLines : kScalarLines);
    for (Gpr r : {RBX, RBP, R12, R13, R14, R15})
        e.push(r);
    e.mov64(RBX, RDX);
    e.mov64(RBP, RCX);
    e.mov64(RCX, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(constants_address)));
    const Mem mask = vectors ? constants.vector(0xffffffffULL) : at(RCX);
    if (vectors)
        e.vpxor(kZero, kZero, kZero);
    e.align(64);
    const std::size_t loop = w.offset();
    for (unsigned k = 0; k < 8; ++k)
        e.load64(r_of(k), at(RDI, static_cast<std::int32_t>(8 * k)));
    if (vectors) {
        for (unsigned k = 0; k < 8; ++k)
            e.vmovdqu(v_of(k), at(RDI, static_cast<std::int32_t>(64 + 32 * k)));
    }
    bool ok = true;
    for (const SuperscalarInstruction& in : program.code) {
        emit_scalar(e, in, constants, ok);
        if (vectors)
            emit_vector(e, in, constants, mask);
        w.flush_if_full();
    }
    e.load64(RAX, at(RSI));
    for (unsigned k = 0; k < 8; ++k)
        e.xor64(r_of(k), at(RBP, RAX, static_cast<std::int32_t>(8 * k)));
    if (!last) {
        e.mov32(RAX, r_of(program.address_register));
        e.and32(RAX, static_cast<std::uint32_t>(kCacheLineMask));
        e.shl64(RAX, 6);
        e.prefetcht0(at(RBP, RAX));
        e.store64(at(RSI), RAX);
    }
    for (unsigned k = 0; k < 8; ++k)
        e.store64(at(RDI, static_cast<std::int32_t>(8 * k)), r_of(k));
    if (vectors) {
        emit_vector_lines(e);
        for (unsigned k = 0; k < 8; ++k)
            e.vmovdqu(at(RDI, static_cast<std::int32_t>(64 + 32 * k)), v_of(k));
        if (!last) {
            const auto address = static_cast<std::int32_t>(64 + 32 * program.address_register);
            for (int j = 0; j < 4; ++j) {
                e.load32(RAX, at(RDI, address + 8 * j));
                e.and32(RAX, static_cast<std::uint32_t>(kCacheLineMask));
                e.shl64(RAX, 6);
                e.prefetcht0(at(RBP, RAX));
                e.store64(at(RSI, 8 + 8 * j), RAX);
            }
        }
    }
    e.add64(RDI, record);
    e.add64(RSI, line_record);
    e.dec64(RBX);
    w.jnz_back(loop);
    if (vectors)
        e.vzeroupper();
    for (Gpr r : {R15, R14, R13, R12, RBP, RBX})
        e.pop(r);
    e.ret();
    return ok && constants.ok();
}

}  // namespace

std::unique_ptr<DatasetJit> DatasetJit::create() {
    const auto mapping = map_dual("zol-dataset-code", kAreaSize);
    if (!mapping)
        return nullptr;
    return std::unique_ptr<DatasetJit>(new DatasetJit(mapping->writable, mapping->executable));
}

DatasetJit::DatasetJit(void* rw, void* rx) : rw_(rw), rx_(rx) {}

DatasetJit::~DatasetJit() {
    unmap_dual({rw_, rx_}, kAreaSize);
}

bool DatasetJit::compile(const SuperscalarPrograms& programs, Form form) {
    compiled_ = false;
    const auto emitter = std::make_unique<Emitter>();
    const bool vectors = form == Form::Mixed;
    for (unsigned p = 0; p < kSuperscalarPrograms; ++p) {
        auto* slot = static_cast<std::uint8_t*>(rw_) + p * kSlotSize;
        const auto* constants_address = static_cast<std::uint8_t*>(rx_) + p * kSlotSize;
        Constants constants(slot);
        SlotWriter writer(*emitter, slot + kCodeOffset, kSlotSize - kCodeOffset);
        const bool emitted = emit_program(writer, programs[p], p + 1 == kSuperscalarPrograms,
                                          vectors, constants, constants_address);
        if (!writer.finish() || !emitted)
            return false;
    }
    form_ = form;
    compiled_ = true;
    return true;
}

bool DatasetJit::compile(const SuperscalarPrograms& programs) {
    if (__builtin_cpu_supports("avx2") != 0 && compile(programs, Form::Mixed))
        return true;
    return compile(programs, Form::Scalar);
}

void DatasetJit::compute(const std::uint64_t* cache, std::uint64_t first, std::uint64_t count,
                         std::uint8_t* out) const {
    const bool vectors = form_ == Form::Mixed;
    const unsigned per_record = vectors ? 5 : 1;
    const std::size_t record_words = (vectors ? kMixedRecord : kScalarRecord) / 8;
    const std::size_t line_words = (vectors ? kMixedLines : kScalarLines) / 8;
    alignas(64) std::uint64_t records[kBatch * kMixedRecord / 8];
    std::uint64_t lines[kBatch * kMixedLines / 8];
    auto* code = static_cast<std::uint8_t*>(rx_);
    auto* items = reinterpret_cast<std::uint64_t*>(out);
    const std::uint64_t end = first + count;
    for (std::uint64_t start = first; start < end; start += kBatch * per_record) {
        const std::uint64_t n =
            std::min<std::uint64_t>(kBatch, (end - start + per_record - 1) / per_record);
        // Record i holds items start + per_record * i on: the scalar one, then the group's.
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t* rec = records + i * record_words;
            std::uint64_t* line = lines + i * line_words;
            for (unsigned j = 0; j < per_record; ++j) {
                const std::uint64_t item = start + per_record * i + j;
                const std::uint64_t r0 = (item + 1) * kItemMultiplier;
                for (unsigned k = 0; k < 8; ++k) {
                    if (j == 0)
                        rec[k] = r0 ^ kItemInit[k];
                    else
                        rec[8 + 4 * k + (j - 1)] = r0 ^ kItemInit[k];
                }
                line[j] = (item & kCacheLineMask) * 64;
                __builtin_prefetch(cache + line[j] / 8, 0, 3);
            }
        }
        for (unsigned p = 0; p < kSuperscalarPrograms; ++p)
            reinterpret_cast<Entry>(code + p * kSlotSize + kCodeOffset)(records, lines, n, cache);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t* rec = records + i * record_words;
            for (unsigned j = 0; j < per_record; ++j) {
                const std::uint64_t item = start + per_record * i + j;
                if (item >= end)
                    break;
                std::uint64_t* to = items + (item - first) * 8;
                for (unsigned k = 0; k < 8; ++k)
                    to[k] = j == 0 ? rec[k] : rec[8 + 4 * k + (j - 1)];
            }
        }
    }
}

}  // namespace zol::crypto::rx

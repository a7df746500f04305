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
// A program's slot: its reciprocals (one per instruction at most), then its code.
constexpr std::size_t kMaxConstants = 512;
constexpr std::size_t kCodeOffset = kMaxConstants * 8;

// Registers: the item's r0-r7 in r8-r15; rdi points at the item, rsi at its
// cache line offset, rbp at the cache, rcx at the program's reciprocals, rbx
// counts the items left; rax and rdx are temporaries.
constexpr Gpr r_of(unsigned i) {
    return static_cast<Gpr>(R8 + (i & 7));
}

bool fits_imm32(std::uint64_t v) {
    const auto s = static_cast<std::int64_t>(v);
    return s >= INT32_MIN && s <= INT32_MAX;
}

// One program as a loop over the items (System V: rdi items, rsi line
// offsets, rdx count >= 1, rcx cache), its reciprocals read from `constants`
// (at most kMaxConstants), which it fills. `last`: no next line to fetch.
bool emit_program(Emitter& e, const SuperscalarProgram& program, bool last,
                  std::uint64_t* constants, const std::uint64_t* constants_address) {
    for (Gpr r : {RBX, RBP, R12, R13, R14, R15})
        e.push(r);
    e.mov64(RBX, RDX);
    e.mov64(RBP, RCX);
    e.mov64(RCX, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(constants_address)));
    std::size_t used = 0;
    e.align(64);
    const std::size_t loop = e.size();
    for (unsigned k = 0; k < 8; ++k)
        e.load64(r_of(k), at(RDI, static_cast<std::int32_t>(8 * k)));
    bool ok = true;
    for (const SuperscalarInstruction& in : program.code) {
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
                ok = ok && used < kMaxConstants;
                if (used < kMaxConstants)
                    constants[used] = in.operand;
                e.imul64(dst, at(RCX, static_cast<std::int32_t>(8 * used++)));
                break;
        }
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
    e.add64(RDI, 64u);
    e.add64(RSI, 8u);
    e.dec64(RBX);
    e.jnz_back(loop);
    for (Gpr r : {R15, R14, R13, R12, RBP, RBX})
        e.pop(r);
    e.ret();
    return ok && e.ok() && e.size() <= DatasetJit::kSlotSize - kCodeOffset;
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

bool DatasetJit::compile(const SuperscalarPrograms& programs) {
    compiled_ = false;
    const auto emitter = std::make_unique<Emitter>();
    for (unsigned p = 0; p < kSuperscalarPrograms; ++p) {
        auto* slot = static_cast<std::uint8_t*>(rw_) + p * kSlotSize;
        const auto* constants_address =
            reinterpret_cast<const std::uint64_t*>(static_cast<std::uint8_t*>(rx_) + p * kSlotSize);
        emitter->clear();
        if (!emit_program(*emitter, programs[p], p + 1 == kSuperscalarPrograms,
                          reinterpret_cast<std::uint64_t*>(slot), constants_address))
            return false;
        std::memcpy(slot + kCodeOffset, emitter->data(), emitter->size());
    }
    compiled_ = true;
    return true;
}

void DatasetJit::compute(const std::uint64_t* cache, std::uint64_t first, std::uint64_t count,
                         std::uint8_t* out) const {
    std::uint64_t lines[kBatch];
    auto* code = static_cast<std::uint8_t*>(rx_);
    const std::uint64_t end = first + count;
    for (std::uint64_t start = first; start < end; start += kBatch) {
        const std::uint64_t n = std::min<std::uint64_t>(kBatch, end - start);
        // The registers live in the output: after the last program they are the items.
        auto* items = reinterpret_cast<std::uint64_t*>(out + (start - first) * 64);
        for (std::uint64_t b = 0; b < n; ++b) {
            const std::uint64_t item = start + b;
            const std::uint64_t r0 = (item + 1) * kItemMultiplier;
            for (unsigned k = 0; k < 8; ++k)
                items[b * 8 + k] = r0 ^ kItemInit[k];
            lines[b] = (item & kCacheLineMask) * 64;
            __builtin_prefetch(cache + lines[b] / 8, 0, 3);
        }
        for (unsigned p = 0; p < kSuperscalarPrograms; ++p)
            reinterpret_cast<Entry>(code + p * kSlotSize + kCodeOffset)(items, lines, n, cache);
    }
}

}  // namespace zol::crypto::rx

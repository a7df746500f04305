/*
 * Hashes up to five inputs of equal length at once with CryptoNight. hash_impl absorbs each input
 * into a Keccak state, derives the lane's start values from it, hands all lanes to run_lanes of
 * the hardware or software AES path, then permutes each state again and lets its first byte pick
 * the final hash. The namespaces hw and sw each define an Aes type and include the same core
 * source after it. Generated machine code lives in the one code area of the CryptoNightMemory, and
 * code_content records what is there. A call changes that memory without locking, so concurrent
 * calls need separate ones.
 */
#include "crypto/cryptonight.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "crypto/aes_soft.hpp"
#include "crypto/crypto_fatal.hpp"
#include "crypto/cryptonight_math.hpp"
#include "crypto/cryptonight_paths.hpp"
#include "crypto/final_hashes.hpp"
#include "crypto/keccak.hpp"
#include "crypto/main_loop_jit.hpp"
#include "crypto/random_program.hpp"
#include "crypto/scratchpad.hpp"
#include "crypto/scratchpad_pair_vaes.hpp"

namespace zol::crypto {
namespace cn {
namespace {

// Keeps bits 4 to 20, which gives a 16-byte aligned offset below 2 MiB: 0x12345678 becomes
// 0x145670.
constexpr std::uint64_t kAddressMask = 0x1FFFF0;
constexpr std::uint32_t kIterations = 524288;
// A chunk is 128 bytes, the eight 16-byte AES blocks that fill and mix_back handle per turn.
constexpr std::size_t kChunks = kScratchpadSize / 128;

// Main-loop state of one hash.
struct LoopState {
    // Borrowed from the CryptoNightMemory, and 16-byte aligned because the hardware path uses
    // aligned loads and stores on it.
    std::uint8_t* pad;
    __m128i a;  // a0 in the low half, a1 in the high half
    __m128i b, b_prev;
    std::uint64_t tweak1;
    std::uint64_t div_carry, root_carry;
    // Points into the memory's HeightProgram and is set for CryptoNight-R only; it stays null for
    // the other variants.
    const random_instruction* program;
    std::uint32_t r[4];  // CryptoNight-R: r0..r3 at the start and at the end of the main loop
};

// The state of one hash as a generated loop keeps it: CryptoNight-R's
// r0..r3, variant 2's two carries or variant 1's tweak in `r`.
GeneratedLaneState to_lane_state(const LoopState& s, CnVariant variant) {
    // Zeroed first because not every field is written below: variant 1 fills only eight of the
    // sixteen bytes of `r`, and the fold slots are not touched at all.
    GeneratedLaneState l{};
    _mm_store_si128(reinterpret_cast<__m128i*>(l.b), s.b);
    _mm_store_si128(reinterpret_cast<__m128i*>(l.b_prev), s.b_prev);
    l.a0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(s.a));
    // unpackhi copies the high half into the low one, the only half that _mm_cvtsi128_si64 can
    // read.
    l.a1 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s.a, s.a)));
    l.pad = s.pad;
    if (variant == CnVariant::V2) {
        const std::uint64_t carries[2] = {s.div_carry, s.root_carry};
        std::memcpy(l.r, carries, sizeof(l.r));
    } else if (variant == CnVariant::V1) {
        std::memcpy(l.r, &s.tweak1, sizeof(s.tweak1));
    } else {
        // Variant 0 comes here too and copies the zeros that prepare_lane left in s.r.
        std::memcpy(l.r, s.r, sizeof(l.r));
    }
    return l;
}

// The inverse of to_lane_state, except that it leaves `pad` and `program` alone; a caller that
// starts from an empty LoopState has to set those itself.
void from_lane_state(LoopState& s, const GeneratedLaneState& l, CnVariant variant) {
    s.b = _mm_load_si128(reinterpret_cast<const __m128i*>(l.b));
    s.b_prev = _mm_load_si128(reinterpret_cast<const __m128i*>(l.b_prev));
    s.a = _mm_set_epi64x(static_cast<long long>(l.a1), static_cast<long long>(l.a0));
    if (variant == CnVariant::V2) {
        std::uint64_t carries[2];
        std::memcpy(carries, l.r, sizeof(carries));
        s.div_carry = carries[0];
        s.root_carry = carries[1];
    } else if (variant == CnVariant::V1) {
        std::memcpy(&s.tweak1, l.r, sizeof(s.tweak1));
    } else {
        std::memcpy(s.r, l.r, sizeof(s.r));
    }
}

// The main loop of N hashes in the loop generated for them.
template <int N>
void run_generated_loop(LoopState (&states)[N], GeneratedLoop loop, CnVariant variant) {
    // The loop works on the lane states in memory, so the registers' worth of state is copied in
    // before and out after. `loop` must have been generated for exactly N lanes and this variant,
    // since it takes neither as an argument.
    GeneratedLaneState lanes[N];
    for (int h = 0; h < N; ++h)
        lanes[h] = to_lane_state(states[h], variant);
    loop(lanes, kIterations);
    for (int h = 0; h < N; ++h)
        from_lane_state(states[h], lanes[h], variant);
}

}  // namespace

// Hardware path: AESENC with the round keys in registers, eight blocks in flight.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("aes,sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("aes,sse4.1")
#endif
namespace hw {
namespace {

#include "crypto/aes_key_expansion.inl"

// Ten full AES rounds per block, without the initial key xor and the shorter last round of
// standard AES. The rounds are the outer loop so that eight independent AESENCs follow each other
// and overlap in the pipeline instead of waiting for one block's chain.
[[gnu::always_inline]] inline void rounds8(__m128i (&x)[8], const __m128i (&k)[10]) {
    for (int r = 0; r < 10; ++r) {
        for (int i = 0; i < 8; ++i)
            x[i] = _mm_aesenc_si128(x[i], k[r]);
    }
}

// Needs the same static functions as sw::Aes, because the same core source is included after both.
struct Aes {
    [[gnu::always_inline]] static inline __m128i round(__m128i block, __m128i key) {
        return _mm_aesenc_si128(block, key);
    }

    // Expands 128 bytes of `text` over the whole scratchpad. `x` is carried from chunk to chunk,
    // so chunk 0 is the text after ten rounds, chunk 1 is chunk 0 after ten more, and so on; the
    // chunks cannot be made out of order.
    static void fill(std::uint8_t* pad, const std::uint8_t* text, const std::uint8_t* key) {
        __m128i k[10];
        expand_keys(key, k);
        __m128i x[8];
        for (int i = 0; i < 8; ++i)
            x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text) + i);
        auto* out = reinterpret_cast<__m128i*>(pad);
        for (std::size_t chunk = 0; chunk < kChunks; ++chunk, out += 8) {
            rounds8(x, k);
            for (int i = 0; i < 8; ++i)
                _mm_store_si128(out + i, x[i]);
        }
    }

    // Folds the whole scratchpad into the 128 bytes of `text`, which are both start value and
    // result. Each chunk is xored in before the rounds, so every chunk affects all later steps and
    // the order from first to last is part of the hash.
    static void mix_back(const std::uint8_t* pad, std::uint8_t* text, const std::uint8_t* key) {
        __m128i k[10];
        expand_keys(key, k);
        __m128i x[8];
        // `text` may have any alignment, unlike the scratchpad, hence the unaligned load here and
        // store at the end.
        for (int i = 0; i < 8; ++i)
            x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text) + i);
        const auto* in = reinterpret_cast<const __m128i*>(pad);
        for (std::size_t chunk = 0; chunk < kChunks; ++chunk, in += 8) {
            for (int i = 0; i < 8; ++i)
                x[i] = _mm_xor_si128(x[i], _mm_load_si128(in + i));
            rounds8(x, k);
        }
        for (int i = 0; i < 8; ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(text) + i, x[i]);
    }

    // Two hashes in the 256-bit instructions where the processor has them.
    static void fill_two(std::uint8_t* const pad[2], const std::uint8_t* const text[2],
                         const std::uint8_t* const key[2]) {
        // The pair functions must give the same bytes as the two single calls below; the check
        // only selects the faster way.
        if (scratchpad_pair_available()) {
            scratchpad_fill_pair(pad, text, key);
            return;
        }
        fill(pad[0], text[0], key[0]);
        fill(pad[1], text[1], key[1]);
    }

    static void mix_back_two(const std::uint8_t* const pad[2], std::uint8_t* const text[2],
                             const std::uint8_t* const key[2]) {
        if (scratchpad_pair_available()) {
            scratchpad_mix_back_pair(pad, text, key);
            return;
        }
        mix_back(pad[0], text[0], key[0]);
        mix_back(pad[1], text[1], key[1]);
    }
};

#include "crypto/cryptonight_core.inl"

}  // namespace

// `iterations` of the CryptoNight-R main loop per lane with the interpreter.
void reference_loop(const random_instruction* program, GeneratedLaneState* lanes, std::size_t count,
                    std::uint64_t iterations) {
    // One lane runs all its iterations before the next starts, as the lanes share nothing but the
    // program.
    for (std::size_t h = 0; h < count; ++h) {
        LoopState s{};
        s.pad = lanes[h].pad;
        from_lane_state(s, lanes[h], CnVariant::R);
        // r0..r3 come from the lane; the other five registers start at zero.
        std::uint32_t r[9] = {s.r[0], s.r[1], s.r[2], s.r[3]};
        // `a` is held as two halves during the loop, which leaves s.a stale until it is rebuilt
        // afterwards.
        HalvesOf<false> a = HalvesOf<false>::from(s.a);
        for (std::uint64_t i = 0; i < iterations; ++i) {
            IterationMiddle<false> m;
            iteration_begin<CnVariant::R>(s, a, m, r);
            random_program_run(program, r);
            iteration_end<CnVariant::R>(s, a, m, r);
        }
        s.a = a.vector();
        std::memcpy(s.r, r, sizeof(s.r));
        lanes[h] = to_lane_state(s, CnVariant::R);
    }
}

// `iterations` of the main loop of variant V (V0, V1 or V2) per lane.
template <CnVariant V>
void fixed_variant_reference_loop(GeneratedLaneState* lanes, std::size_t count,
                                  std::uint64_t iterations) {
    for (std::size_t h = 0; h < count; ++h) {
        LoopState s{};
        s.pad = lanes[h].pad;
        from_lane_state(s, lanes[h], V);
        HalvesOf<false> a = HalvesOf<false>::from(s.a);
        for (std::uint64_t i = 0; i < iterations; ++i) {
            IterationMiddle<false> m;
            // These variants have no random program, hence no registers to pass.
            iteration_begin<V>(s, a, m, nullptr);
            iteration_end<V>(s, a, m, nullptr);
        }
        s.a = a.vector();
        // to_lane_state builds a new state and would zero the bytes of `r` that the variant does
        // not use. They are put back so that the caller finds `r` as it was. The condition relies
        // on V0 and V1 preceding V2 in the enum.
        const GeneratedLaneState before = lanes[h];
        lanes[h] = to_lane_state(s, V);
        if constexpr (V <
                      CnVariant::V2)  // r is only read: variant 1's tweak, nothing for variant 0
            std::memcpy(lanes[h].r, before.r, sizeof(before.r));
    }
}

}  // namespace hw
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Software path: the four encryption tables, for any x86-64.
namespace sw {
namespace {

struct Aes {
    [[gnu::always_inline]] static inline __m128i round(__m128i block, __m128i key) {
        // Aligned because _mm_store_si128 requires it; `out` has no such promise and is read with
        // an unaligned load.
        alignas(16) aes::Block s;
        alignas(16) aes::Block k;
        _mm_store_si128(reinterpret_cast<__m128i*>(s.data()), block);
        _mm_store_si128(reinterpret_cast<__m128i*>(k.data()), key);
        const aes::Block out = aes::round(s, k);
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(out.data()));
    }

    // Gives the same scratchpad as hw::Aes::fill. It finishes one block's ten rounds before the
    // next block, which changes nothing because the eight blocks do not mix with each other.
    static void fill(std::uint8_t* pad, const std::uint8_t* text, const std::uint8_t* key) {
        const std::array<aes::Block, 10> k = aes::expand_key_256(key);
        aes::Block x[8];
        for (int i = 0; i < 8; ++i)
            x[i] = aes::load_block(text + 16 * i);
        for (std::size_t chunk = 0; chunk < kChunks; ++chunk, pad += 128) {
            for (int i = 0; i < 8; ++i) {
                for (int r = 0; r < 10; ++r)
                    x[i] = aes::round(x[i], k[r]);
                aes::store_block(pad + 16 * i, x[i]);
            }
        }
    }

    static void mix_back(const std::uint8_t* pad, std::uint8_t* text, const std::uint8_t* key) {
        const std::array<aes::Block, 10> k = aes::expand_key_256(key);
        aes::Block x[8];
        for (int i = 0; i < 8; ++i)
            x[i] = aes::load_block(text + 16 * i);
        for (std::size_t chunk = 0; chunk < kChunks; ++chunk, pad += 128) {
            for (int i = 0; i < 8; ++i) {
                const aes::Block in = aes::load_block(pad + 16 * i);
                // The block is xored as four 32-bit words, the form in which the table rounds take
                // it.
                for (int w = 0; w < 4; ++w)
                    x[i][w] ^= in[w];
                for (int r = 0; r < 10; ++r)
                    x[i] = aes::round(x[i], k[r]);
            }
        }
        for (int i = 0; i < 8; ++i)
            aes::store_block(text + 16 * i, x[i]);
    }

    // No paired form exists for the tables, so the two hashes simply run in turn; the function
    // keeps the interface equal to hw::Aes.
    static void fill_two(std::uint8_t* const pad[2], const std::uint8_t* const text[2],
                         const std::uint8_t* const key[2]) {
        fill(pad[0], text[0], key[0]);
        fill(pad[1], text[1], key[1]);
    }

    static void mix_back_two(const std::uint8_t* const pad[2], std::uint8_t* const text[2],
                             const std::uint8_t* const key[2]) {
        mix_back(pad[0], text[0], key[0]);
        mix_back(pad[1], text[1], key[1]);
    }
};

#include "crypto/cryptonight_core.inl"

}  // namespace
}  // namespace sw

namespace {

int env_switch(const char* name, int fallback) {
    return cryptonight_switch_value(std::getenv(name), fallback);
}

// Decided once per process; concurrent first calls store the same value.
std::atomic<int> g_use_software_aes{-1};
// -1 means not decided yet; the decided values are 0 and 1.
std::atomic<int> g_aes_hardware_present{-1};
std::atomic<int> g_use_random_program_jit{-1};

// `decide` must not return a negative number, or it would run again on every call. Relaxed order
// is enough because the integer is the whole result and no other data is published with it.
int decided(std::atomic<int>& slot, int (*decide)()) {
    int value = slot.load(std::memory_order_relaxed);
    if (value < 0) {
        value = decide();
        slot.store(value, std::memory_order_relaxed);
    }
    return value;
}

int detect_aes() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Without CPUID leaf 1 the answer is no AES.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return 0;
    // SSE4.1 is required as well, since everything in namespace hw is compiled for both
    // extensions.
    return (ecx & bit_AES) != 0 && (ecx & bit_SSE4_1) != 0 ? 1 : 0;
}

// Machine code of a main loop: the whole generated loop, or the
// CryptoNight-R program the C++ loop calls every iteration; both null for
// the C++ loop alone (with the interpreter for CryptoNight-R).
struct LoopCode {
    CompiledProgram called = nullptr;
    GeneratedLoop loop = nullptr;
};

using Code = CodeAreaContent::Code;

// The CryptoNight-R program of `height`, generated when the memory holds
// another height's.
const HeightProgram& program_of(CryptoNightMemory& memory, std::uint64_t height) {
    // Heights 100, 100, 101 generate two programs. Moving to another height destroys the old
    // program, so references and LoopState::program pointers to it end there.
    if (!memory.program || memory.program->height != height) {
        memory.program.emplace();
        memory.program->height = height;
        random_program_generate(memory.program->instructions, height);
    }
    return *memory.program;
}

// With `jit`, the program of `height` compiled for `lanes` into the memory's
// code area: the whole main loop for the hardware AES path (when the
// generator manages), the called program otherwise. Code the area already
// holds is kept; a loop the generator refused is tried again on the next
// hash (it refuses none of the generated programs: they are well formed
// and fit).
LoopCode prepare_program(CryptoNightMemory& memory, std::uint64_t height, std::size_t lanes,
                         bool jit, bool hardware) {
    const HeightProgram& program = program_of(memory, height);
    if (!jit)
        return {};
    void* const code = memory.code_area();
    if (hardware) {
        // The lane count is part of the key: going from two lanes to three at the same height
        // needs new code.
        const CodeAreaContent loop{Code::RandomLoop, CnVariant::R, lanes, height};
        if (memory.code_content != loop) {
            // Cleared before the generator writes, so that an area left half written by a failure
            // is never taken for valid code.
            memory.code_content = {};
            // A single lane stays scalar because there is nothing to run side by side. Otherwise
            // AVX-512 is preferred over AVX2; with five lanes and AVX2 alone, the generator itself
            // falls back to its scalar body.
            LanePrograms programs = LanePrograms::kScalar;
            if (lanes > 1 && vector_lane_programs_available()) {
                programs = LanePrograms::kVector;
            } else if (lanes > 1 && avx2_lane_programs_available()) {
                programs = LanePrograms::kVectorAvx2;
            }
            if (cnr_loop_compile(program.instructions, lanes, code, kCodeSize, programs))
                memory.code_content = loop;
        }
        // True both for code kept from an earlier hash and for code just made; after a refusal the
        // content is empty and control goes on to the called program.
        if (memory.code_content == loop)
            return {nullptr, reinterpret_cast<GeneratedLoop>(code)};
    }
    const CodeAreaContent called{Code::RandomProgram, CnVariant::R, lanes, height};
    if (memory.code_content != called) {
        memory.code_content = {};
        // Zero means success here, whereas cnr_loop_compile returns true. Failure ends the
        // process: this path does not drop back to the interpreter.
        if (random_program_compile_lanes(program.instructions, lanes, code, kCodePageSize) != 0)
            crypto_fatal("Error generating CryptonightR code");
        memory.code_content = called;
    }
    return {reinterpret_cast<CompiledProgram>(code), nullptr};
}

// The generated loop of fixed variant `variant` (V0, V1 or V2) for `lanes`
// in the memory's code area (every lane count), or null for the C++ loop
// when the loop cannot be made.
GeneratedLoop prepare_fixed_variant_loop(CryptoNightMemory& memory, CnVariant variant,
                                         std::size_t lanes) {
    void* const code = memory.code_area();
    // The height is fixed at 0 because these loops do not depend on it, so a new block height
    // reuses the code.
    const CodeAreaContent wanted{Code::FixedLoop, variant, lanes, 0};
    if (memory.code_content != wanted) {
        memory.code_content = {};
        bool made = false;
        if (variant == CnVariant::V2) {
            const SquareRoots roots =
                vector_square_roots_available() ? SquareRoots::kVector : SquareRoots::kOneByOne;
            made = variant2_loop_compile(lanes, code, kCodeSize, roots);
        } else {
            made = variant01_loop_compile(variant, lanes, code, kCodeSize);
        }
        // code_content is still empty here, so the next hash tries again.
        if (!made)
            return nullptr;
        memory.code_content = wanted;
    }
    return reinterpret_cast<GeneratedLoop>(code);
}

// Keccak state, scratchpad and main-loop start values of one lane.
// `input` is the hashed input (variant 1 takes its tweak from it).
void prepare_lane(LoopState& s, const std::uint64_t* state, const std::uint8_t* input,
                  std::size_t length, CnVariant variant, std::uint8_t* pad) {
    // Clears what an earlier use or another variant could have left, so fields this variant does
    // not set are zero.
    s = LoopState{};
    s.pad = pad;
    // `a` is state bytes 0..15 xor 32..47, and `b` below is bytes 16..31 xor 48..63;
    // _mm_set_epi64x takes the high half first.
    s.a = _mm_set_epi64x(static_cast<long long>(state[1] ^ state[5]),
                         static_cast<long long>(state[0] ^ state[4]));
    s.b = _mm_set_epi64x(static_cast<long long>(state[3] ^ state[7]),
                         static_cast<long long>(state[2] ^ state[6]));
    if (variant == CnVariant::V1) {
        // The tweak reads bytes 35 to 42; with 42 bytes of input the last one would lie outside
        // it.
        if (length < kVariant1MinimumInput)
            crypto_fatal("Cryptonight variant 1 needs at least 43 bytes of data");
        std::uint64_t tail;
        std::memcpy(&tail, input + 35, 8);
        // Word 24 is the last of the 25 words of the Keccak state.
        s.tweak1 = state[24] ^ tail;
    }
    // Relies on the enum order, in which R follows V2, so both get a second `b`. R receives the
    // carries too, but to_lane_state passes on its `r` instead.
    if (variant >= CnVariant::V2) {
        s.b_prev = _mm_set_epi64x(static_cast<long long>(state[9] ^ state[11]),
                                  static_cast<long long>(state[8] ^ state[10]));
        s.div_carry = state[12];
        s.root_carry = state[13];
    }
    if (variant == CnVariant::R) {
        // The two words are split low half first: 0x1111111122222222 in state[12] gives r0 =
        // 0x22222222 and r1 = 0x11111111.
        s.r[0] = static_cast<std::uint32_t>(state[12]);
        s.r[1] = static_cast<std::uint32_t>(state[12] >> 32);
        s.r[2] = static_cast<std::uint32_t>(state[13]);
        s.r[3] = static_cast<std::uint32_t>(state[13] >> 32);
    }
}

// Hashes `lanes` inputs of `length` bytes with `memory`.
void hash_impl(CryptoNightMemory& memory, const std::uint8_t* const* inputs, std::size_t length,
               std::uint8_t (*outputs)[32], std::size_t lanes, CnVariant variant,
               std::uint64_t height, bool hardware, bool jit) {
    if (lanes == 0)
        return;
    // Has to come before the arrays below are indexed, as they hold kMaxLanes entries.
    if (lanes > kMaxLanes)
        crypto_fatal("CryptoNight takes at most 5 hashes at once");
    // Must precede the scratchpad(h) calls, whose pointers the lanes keep for the whole hash.
    memory.reserve(lanes);

    alignas(16) std::uint64_t states[kMaxLanes][25];
    std::uint8_t* state_bytes[kMaxLanes] = {};
    LoopState loop[kMaxLanes];
    for (std::size_t h = 0; h < lanes; ++h) {
        // A byte view of the same state, not a copy: what run_lanes writes through it is what the
        // last permutation reads.
        state_bytes[h] = reinterpret_cast<std::uint8_t*>(states[h]);
        keccak_state_hash(state_bytes[h], inputs[h], length);
        prepare_lane(loop[h], states[h], inputs[h], length, variant, memory.scratchpad(h));
    }
    LoopCode code;
    if (variant == CnVariant::R) {
        // Called even without `jit`, because it also makes sure that memory.program holds this
        // height, which the next loop dereferences.
        code = prepare_program(memory, height, lanes, jit, hardware);
        for (std::size_t h = 0; h < lanes; ++h)
            loop[h].program = memory.program->instructions;
    } else if (hardware) {
        code.loop = prepare_fixed_variant_loop(memory, variant, lanes);
    }

    if (hardware) {
        hw::run_lanes(loop, state_bytes, lanes, variant, code.called, code.loop);
    } else {
        // Generated whole loops belong to the hardware path; here CryptoNight-R can still use the
        // called program.
        sw::run_lanes(loop, state_bytes, lanes, variant, code.called, nullptr);
    }

    for (std::size_t h = 0; h < lanes; ++h) {
        // The permutation must come before the choice, since the selector is the low two bits of
        // the permuted state's first byte: 0xA7 selects entry 3. The chosen hash then takes all
        // 200 bytes.
        keccak_permute(states[h], 24);
        final_hashes[state_bytes[h][0] & 3](state_bytes[h], sizeof(states[h]), outputs[h]);
    }
}

}  // namespace
}  // namespace cn

void cnr_loop_reference(const random_instruction program[kRandomProgramSize],
                        GeneratedLaneState* lanes, std::size_t count, std::uint64_t iterations) {
    cn::hw::reference_loop(program, lanes, count, iterations);
}

void variant2_loop_reference(GeneratedLaneState* lanes, std::size_t count,
                             std::uint64_t iterations) {
    cn::hw::fixed_variant_reference_loop<CnVariant::V2>(lanes, count, iterations);
}

// Any variant other than V1 runs as V0.
void variant01_loop_reference(CnVariant variant, GeneratedLaneState* lanes, std::size_t count,
                              std::uint64_t iterations) {
    if (variant == CnVariant::V1) {
        cn::hw::fixed_variant_reference_loop<CnVariant::V1>(lanes, count, iterations);
    } else {
        cn::hw::fixed_variant_reference_loop<CnVariant::V0>(lanes, count, iterations);
    }
}

// hash_impl uses one lane count for its arrays, the scratchpads and both generators, so their
// limits have to change together.
static_assert(kMaxLanes == kMaxScratchpads && kMaxLanes == kMaxProgramLanes &&
              kMaxLanes == kMaxGeneratedLoopLanes);

// Only the exact strings "0" and "no" switch off; "NO" or "false" count as on.
int cryptonight_switch_value(const char* value, int unset_value) {
    if (value == nullptr)
        return unset_value;
    if (std::strcmp(value, "0") == 0 || std::strcmp(value, "no") == 0)
        return 0;
    return 1;
}

bool cryptonight_hardware_aes_available() {
    return cn::decided(cn::g_aes_hardware_present, cn::detect_aes) != 0;
}

// The environment is read on the first call only, so later changes to the variables have no
// effect. Unset variables give hardware AES and the compiled program.
CryptoNightPaths cryptonight_process_paths() {
    const int software = cn::decided(cn::g_use_software_aes,
                                     [] { return cn::env_switch("zol_USE_SOFTWARE_AES", 0); });
    const int jit = cn::decided(cn::g_use_random_program_jit,
                                [] { return cn::env_switch("zol_USE_CNV4_JIT", 1); });
    return {software == 0 ? AesPath::Hardware : AesPath::Software,
            jit != 0 ? ProgramRunner::Compiled : ProgramRunner::Interpreter};
}

void cryptonight_hash_lanes(CryptoNightMemory& memory, const std::uint8_t* const* inputs,
                            std::size_t length, std::uint8_t (*outputs)[32], std::size_t lanes,
                            CnVariant variant, std::uint64_t height, CryptoNightPaths paths) {
    // A request for hardware AES quietly becomes the software path on a processor without it.
    const bool hardware = paths.aes == AesPath::Hardware && cryptonight_hardware_aes_available();
    cn::hash_impl(memory, inputs, length, outputs, lanes, variant, height, hardware,
                  paths.runner == ProgramRunner::Compiled);
}

void cryptonight_hash(const void* data, std::size_t length, std::uint8_t out[32], CnVariant variant,
                      std::uint64_t height, CryptoNightPaths paths) {
    // The memory lives for this one call, so scratchpad and generated code are set up anew each
    // time; repeated hashing is cheaper through cryptonight_hash_lanes with a kept memory.
    CryptoNightMemory memory;
    const auto* input = static_cast<const std::uint8_t*>(data);
    // A single lane: &input serves as an array of one pointer, and `out` as an array of one
    // 32-byte digest.
    cryptonight_hash_lanes(memory, &input, length, reinterpret_cast<std::uint8_t(*)[32]>(out), 1,
                           variant, height, paths);
}

}  // namespace zol::crypto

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

namespace zol::crypto {
namespace cn {
namespace {

constexpr std::uint64_t kAddressMask = 0x1FFFF0;
constexpr std::uint32_t kIterations = 524288;
constexpr std::size_t kChunks = kScratchpadSize / 128;

// Main-loop state of one hash.
struct LoopState {
    std::uint8_t* pad;
    __m128i a;  // a0 in the low half, a1 in the high half
    __m128i b, b_prev;
    std::uint64_t tweak1;
    std::uint64_t div_carry, root_carry;
    const random_instruction* program;
    std::uint32_t r[4];  // variant 4: r0..r3 at the start and at the end of the main loop
};

// The state of one hash as a generated loop keeps it: variant 4's r0..r3,
// variant 2's two carries or variant 1's tweak in `r`.
GeneratedLaneState to_lane_state(const LoopState& s, int variant = 4) {
    GeneratedLaneState l{};
    _mm_store_si128(reinterpret_cast<__m128i*>(l.b), s.b);
    _mm_store_si128(reinterpret_cast<__m128i*>(l.b_prev), s.b_prev);
    l.a0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(s.a));
    l.a1 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s.a, s.a)));
    l.pad = s.pad;
    if (variant == 2) {
        const std::uint64_t carries[2] = {s.div_carry, s.root_carry};
        std::memcpy(l.r, carries, sizeof(l.r));
    } else if (variant == 1) {
        std::memcpy(l.r, &s.tweak1, sizeof(s.tweak1));
    } else {
        std::memcpy(l.r, s.r, sizeof(l.r));
    }
    return l;
}

void from_lane_state(LoopState& s, const GeneratedLaneState& l, int variant = 4) {
    s.b = _mm_load_si128(reinterpret_cast<const __m128i*>(l.b));
    s.b_prev = _mm_load_si128(reinterpret_cast<const __m128i*>(l.b_prev));
    s.a = _mm_set_epi64x(static_cast<long long>(l.a1), static_cast<long long>(l.a0));
    if (variant == 2) {
        std::uint64_t carries[2];
        std::memcpy(carries, l.r, sizeof(carries));
        s.div_carry = carries[0];
        s.root_carry = carries[1];
    } else if (variant == 1) {
        std::memcpy(&s.tweak1, l.r, sizeof(s.tweak1));
    } else {
        std::memcpy(s.r, l.r, sizeof(s.r));
    }
}

// The main loop of N hashes in the loop generated for them.
template <int N>
void run_generated_loop(LoopState (&states)[N], GeneratedLoop loop, int variant = 4) {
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

template <int Rcon>
[[gnu::always_inline]] inline __m128i expand_even(__m128i prev, __m128i last) {
    const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(last, Rcon), 0xFF);
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    return _mm_xor_si128(prev, assist);
}

[[gnu::always_inline]] inline __m128i expand_odd(__m128i prev, __m128i last) {
    const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(last, 0x00), 0xAA);
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    return _mm_xor_si128(prev, assist);
}

[[gnu::always_inline]] inline void expand_keys(const std::uint8_t* key, __m128i (&k)[10]) {
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    k[2] = expand_even<0x01>(k[0], k[1]);
    k[3] = expand_odd(k[1], k[2]);
    k[4] = expand_even<0x02>(k[2], k[3]);
    k[5] = expand_odd(k[3], k[4]);
    k[6] = expand_even<0x04>(k[4], k[5]);
    k[7] = expand_odd(k[5], k[6]);
    k[8] = expand_even<0x08>(k[6], k[7]);
    k[9] = expand_odd(k[7], k[8]);
}

[[gnu::always_inline]] inline void rounds8(__m128i (&x)[8], const __m128i (&k)[10]) {
    for (int r = 0; r < 10; ++r) {
        for (int i = 0; i < 8; ++i)
            x[i] = _mm_aesenc_si128(x[i], k[r]);
    }
}

struct Aes {
    [[gnu::always_inline]] static inline __m128i round(__m128i block, __m128i key) {
        return _mm_aesenc_si128(block, key);
    }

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

    static void mix_back(const std::uint8_t* pad, std::uint8_t* text, const std::uint8_t* key) {
        __m128i k[10];
        expand_keys(key, k);
        __m128i x[8];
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
};

#include "crypto/cryptonight_core.inl"

}  // namespace

// `iterations` of the variant-4 main loop per lane with the interpreter.
void reference_loop(const random_instruction* program, GeneratedLaneState* lanes, std::size_t count,
                    std::uint64_t iterations) {
    for (std::size_t h = 0; h < count; ++h) {
        LoopState s{};
        s.pad = lanes[h].pad;
        from_lane_state(s, lanes[h]);
        std::uint32_t r[9] = {s.r[0], s.r[1], s.r[2], s.r[3]};
        HalvesOf<false> a = HalvesOf<false>::from(s.a);
        for (std::uint64_t i = 0; i < iterations; ++i) {
            IterationMiddle<false> m;
            iteration_begin<4>(s, a, m, r);
            random_program_run(program, r);
            iteration_end<4>(s, a, m, r);
        }
        s.a = a.vector();
        std::memcpy(s.r, r, sizeof(s.r));
        lanes[h] = to_lane_state(s);
    }
}

// `iterations` of the main loop of variant V (0, 1 or 2) per lane.
template <int V>
void fixed_variant_reference_loop(GeneratedLaneState* lanes, std::size_t count,
                                  std::uint64_t iterations) {
    for (std::size_t h = 0; h < count; ++h) {
        LoopState s{};
        s.pad = lanes[h].pad;
        from_lane_state(s, lanes[h], V);
        HalvesOf<false> a = HalvesOf<false>::from(s.a);
        for (std::uint64_t i = 0; i < iterations; ++i) {
            IterationMiddle<false> m;
            iteration_begin<V>(s, a, m, nullptr);
            iteration_end<V>(s, a, m, nullptr);
        }
        s.a = a.vector();
        const GeneratedLaneState before = lanes[h];
        lanes[h] = to_lane_state(s, V);
        if constexpr (V < 2)  // r is only read: variant 1's tweak, nothing for variant 0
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
        alignas(16) aes::Block s;
        alignas(16) aes::Block k;
        _mm_store_si128(reinterpret_cast<__m128i*>(s.data()), block);
        _mm_store_si128(reinterpret_cast<__m128i*>(k.data()), key);
        const aes::Block out = aes::round(s, k);
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(out.data()));
    }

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
                for (int w = 0; w < 4; ++w)
                    x[i][w] ^= in[w];
                for (int r = 0; r < 10; ++r)
                    x[i] = aes::round(x[i], k[r]);
            }
        }
        for (int i = 0; i < 8; ++i)
            aes::store_block(text + 16 * i, x[i]);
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
std::atomic<int> g_aes_hardware_present{-1};
std::atomic<int> g_use_random_program_jit{-1};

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
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return 0;
    return (ecx & bit_AES) != 0 && (ecx & bit_SSE4_1) != 0 ? 1 : 0;
}

// The random program of the thread's last variant-4 height, kept while the
// height stays the same; compiled into the thread's code area on demand, for
// the number of lanes and the kind of code last asked for. The same area may
// hold the generated loop of variant 0, 1 or 2 instead (fixed_lanes).
struct ProgramCache {
    int fixed_variant = 0;        // with fixed_lanes: the code area holds the loop of
    std::size_t fixed_lanes = 0;  // this variant (0, 1 or 2) for this many lanes
    bool valid = false;
    std::size_t compiled_lanes = 0;  // 0: the code area holds no code of this height
    bool holds_loop = false;         // the code is the whole main loop, not the called program
    bool loop_refused = false;       // the loop generator failed for this height
    std::uint64_t height = 0;
    random_instruction program[kRandomProgramSize];
};

thread_local ProgramCache t_program;

// Machine code of a variant-4 main loop: the whole loop, or the program the
// C++ loop calls every iteration; both null with the interpreter.
struct ProgramCode {
    CompiledProgram called = nullptr;
    GeneratedLoop loop = nullptr;
};

// The program of `height`; with `jit`, returns it compiled for `lanes`: the
// whole main loop for the hardware AES path (when the generator manages),
// the called program otherwise.
ProgramCode prepare_program(std::uint64_t height, std::size_t lanes, bool jit, bool hardware,
                            void* code) {
    ProgramCache& cache = t_program;
    if (!cache.valid || cache.height != height) {
        cache.valid = false;
        random_program_generate(cache.program, height);
        cache.height = height;
        cache.compiled_lanes = 0;
        cache.loop_refused = false;
        cache.valid = true;
    }
    if (!jit)
        return {};
    if (cache.fixed_lanes != 0) {
        cache.fixed_lanes = 0;
        cache.compiled_lanes = 0;
    }
    if (hardware && !cache.loop_refused) {
        if (cache.compiled_lanes != lanes || !cache.holds_loop) {
            cache.compiled_lanes = 0;
            const LanePrograms programs = lanes > 1 && vector_lane_programs_available()
                                              ? LanePrograms::kVector
                                              : LanePrograms::kScalar;
            if (cnr_loop_compile(cache.program, lanes, code, kCodeSize, programs)) {
                cache.compiled_lanes = lanes;
                cache.holds_loop = true;
            } else {
                cache.loop_refused = true;
            }
        }
        if (!cache.loop_refused)
            return {nullptr, reinterpret_cast<GeneratedLoop>(code)};
    }
    if (cache.compiled_lanes != lanes || cache.holds_loop) {
        cache.compiled_lanes = 0;
        if (random_program_compile_lanes(cache.program, lanes, code, kCodePageSize) != 0) {
            crypto_fatal("Error generating CryptonightR code");
        }
        cache.compiled_lanes = lanes;
        cache.holds_loop = false;
    }
    return {reinterpret_cast<CompiledProgram>(code), nullptr};
}

// The generated loop of variant `v` (0, 1 or 2) for `lanes`, or null for the
// C++ loop: variant 2 from kVariant2LoopFromLanes lanes on (with fewer the
// C++ loop measured faster), variants 0 and 1 up to kVariant01LoopUpToLanes
// (with more the C++ loop keeps a and d in vector registers, which fits the
// lanes' integer state into the registers); null too when the loop cannot
// be made.
constexpr std::size_t kVariant2LoopFromLanes = 3;
constexpr std::size_t kVariant01LoopUpToLanes = 2;

GeneratedLoop prepare_fixed_variant_loop(int v, std::size_t lanes, void* code) {
    ProgramCache& cache = t_program;
    if (v == 2 ? lanes < kVariant2LoopFromLanes : lanes > kVariant01LoopUpToLanes)
        return nullptr;
    if (cache.fixed_variant != v || cache.fixed_lanes != lanes) {
        cache.compiled_lanes = 0;  // whatever code was there is gone
        cache.fixed_lanes = 0;
        bool made = false;
        if (v == 2) {
            const SquareRoots roots =
                vector_square_roots_available() ? SquareRoots::kVector : SquareRoots::kOneByOne;
            made = variant2_loop_compile(lanes, code, kCodeSize, roots);
        } else {
            made = variant01_loop_compile(v == 1 ? CnVariant::V1 : CnVariant::V0, lanes, code,
                                          kCodeSize);
        }
        if (!made)
            return nullptr;
        cache.fixed_variant = v;
        cache.fixed_lanes = lanes;
    }
    return reinterpret_cast<GeneratedLoop>(code);
}

// Keccak state, scratchpad and main-loop start values of one lane.
// `input` is the hashed input (variant 1 takes its tweak from it).
void prepare_lane(LoopState& s, const std::uint64_t* state, const std::uint8_t* input,
                  std::size_t length, int v, std::uint8_t* pad) {
    s = LoopState{};
    s.pad = pad;
    s.a = _mm_set_epi64x(static_cast<long long>(state[1] ^ state[5]),
                         static_cast<long long>(state[0] ^ state[4]));
    s.b = _mm_set_epi64x(static_cast<long long>(state[3] ^ state[7]),
                         static_cast<long long>(state[2] ^ state[6]));
    if (v == 1) {
        if (length < kVariant1MinimumInput)
            crypto_fatal("Cryptonight variant 1 needs at least 43 bytes of data");
        std::uint64_t tail;
        std::memcpy(&tail, input + 35, 8);
        s.tweak1 = state[24] ^ tail;
    }
    if (v >= 2) {
        s.b_prev = _mm_set_epi64x(static_cast<long long>(state[9] ^ state[11]),
                                  static_cast<long long>(state[8] ^ state[10]));
        s.div_carry = state[12];
        s.root_carry = state[13];
    }
    if (v == 4) {
        s.r[0] = static_cast<std::uint32_t>(state[12]);
        s.r[1] = static_cast<std::uint32_t>(state[12] >> 32);
        s.r[2] = static_cast<std::uint32_t>(state[13]);
        s.r[3] = static_cast<std::uint32_t>(state[13] >> 32);
    }
}

// Hashes `lanes` inputs of `length` bytes; with `prehashed` each input is a
// finished 200-byte Keccak state.
void hash_impl(const std::uint8_t* const* inputs, std::size_t length, std::uint8_t (*outputs)[32],
               std::size_t lanes, CnVariant variant, std::uint64_t height, bool hardware, bool jit,
               bool prehashed) {
    if (lanes == 0)
        return;
    if (lanes > kMaxScratchpads)
        crypto_fatal("CryptoNight takes at most 5 hashes at once");
    const ThreadMemory& memory = thread_memory(lanes);
    const int v = cn_variant_number(variant);

    alignas(16) std::uint64_t states[kMaxScratchpads][25];
    std::uint8_t* state_bytes[kMaxScratchpads] = {};
    LoopState loop[kMaxScratchpads];
    for (std::size_t h = 0; h < lanes; ++h) {
        state_bytes[h] = reinterpret_cast<std::uint8_t*>(states[h]);
        if (prehashed) {
            std::memcpy(states[h], inputs[h], sizeof(states[h]));
        } else {
            keccak_state_hash(state_bytes[h], inputs[h], length);
        }
        prepare_lane(loop[h], states[h], inputs[h], length, v, memory.scratchpads[h]);
    }
    ProgramCode code;
    if (v <= 2 && hardware)
        code.loop = prepare_fixed_variant_loop(v, lanes, memory.code_page);
    if (v == 4) {
        code = prepare_program(height, lanes, jit, hardware, memory.code_page);
        for (std::size_t h = 0; h < lanes; ++h)
            loop[h].program = t_program.program;
    }

    if (hardware) {
        hw::run_lanes(loop, state_bytes, lanes, v, code.called, code.loop);
    } else {
        sw::run_lanes(loop, state_bytes, lanes, v, code.called, nullptr);
    }

    for (std::size_t h = 0; h < lanes; ++h) {
        keccak_permute(states[h], 24);
        final_hashes[state_bytes[h][0] & 3](state_bytes[h], sizeof(states[h]), outputs[h]);
    }
}

// The process-wide choices, read from the environment on first use.
bool use_hardware_aes() {
    const int software =
        decided(g_use_software_aes, [] { return env_switch("zol_USE_SOFTWARE_AES", 0); });
    return software == 0 && cryptonight_hardware_aes_available();
}

bool use_compiled_program() {
    return decided(g_use_random_program_jit, [] { return env_switch("zol_USE_CNV4_JIT", 1); }) != 0;
}

}  // namespace
}  // namespace cn

void cnr_loop_reference(const random_instruction program[kRandomProgramSize],
                        GeneratedLaneState* lanes, std::size_t count, std::uint64_t iterations) {
    cn::hw::reference_loop(program, lanes, count, iterations);
}

void variant2_loop_reference(GeneratedLaneState* lanes, std::size_t count,
                             std::uint64_t iterations) {
    cn::hw::fixed_variant_reference_loop<2>(lanes, count, iterations);
}

void variant01_loop_reference(CnVariant variant, GeneratedLaneState* lanes, std::size_t count,
                              std::uint64_t iterations) {
    if (variant == CnVariant::V1) {
        cn::hw::fixed_variant_reference_loop<1>(lanes, count, iterations);
    } else {
        cn::hw::fixed_variant_reference_loop<0>(lanes, count, iterations);
    }
}

static_assert(kMaxLanes == kMaxScratchpads && kMaxLanes == kMaxProgramLanes);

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

void cryptonight_hash_lanes_with(const std::uint8_t* const* inputs, std::size_t length,
                                 std::uint8_t (*outputs)[32], std::size_t lanes, CnVariant variant,
                                 std::uint64_t height, AesPath aes, ProgramRunner runner) {
    const bool hardware = aes == AesPath::Hardware && cryptonight_hardware_aes_available();
    cn::hash_impl(inputs, length, outputs, lanes, variant, height, hardware,
                  runner == ProgramRunner::Compiled, false);
}

void cryptonight_hash_with(const void* data, std::size_t length, std::uint8_t out[32],
                           CnVariant variant, std::uint64_t height, AesPath aes,
                           ProgramRunner runner) {
    const auto* input = static_cast<const std::uint8_t*>(data);
    cryptonight_hash_lanes_with(&input, length, reinterpret_cast<std::uint8_t(*)[32]>(out), 1,
                                variant, height, aes, runner);
}

void cryptonight_hash_lanes(const std::uint8_t* const* inputs, std::size_t length,
                            std::uint8_t (*outputs)[32], std::size_t lanes, CnVariant variant,
                            std::uint64_t height) {
    cn::hash_impl(inputs, length, outputs, lanes, variant, height, cn::use_hardware_aes(),
                  cn::use_compiled_program(), false);
}

void cryptonight_hash(const void* data, std::size_t length, std::uint8_t out[32], CnVariant variant,
                      std::uint64_t height) {
    const auto* input = static_cast<const std::uint8_t*>(data);
    cryptonight_hash_lanes(&input, length, reinterpret_cast<std::uint8_t(*)[32]>(out), 1, variant,
                           height);
}

void cryptonight_hash_prehashed(const std::uint8_t state[200], std::uint8_t out[32],
                                CnVariant variant, std::uint64_t height) {
    cn::hash_impl(&state, 200, reinterpret_cast<std::uint8_t(*)[32]>(out), 1, variant, height,
                  cn::use_hardware_aes(), cn::use_compiled_program(), true);
}

void cryptonight_alloc_scratchpad(std::size_t lanes) {
    static_cast<void>(thread_memory(lanes));
}

}  // namespace zol::crypto

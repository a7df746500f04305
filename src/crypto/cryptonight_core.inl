// Scratchpad fill, main loop and mix-back over an AES policy `Aes`.
// cryptonight.cpp includes this file twice, inside two namespaces: once
// compiled for the AES instructions (hardware path) and once for plain
// x86-64 (software path). It includes nothing itself.
//
// Aes provides:
//   round(block, key)                  one AES encryption round on __m128i
//   fill(pad, text, key)               scratchpad fill from 128 bytes of text
//   mix_back(pad, text, key)           text absorbs the scratchpad

#define ZOL_CN_INLINE [[gnu::always_inline]] inline

ZOL_CN_INLINE __m128i load128(const std::uint8_t* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

ZOL_CN_INLINE void store128(std::uint8_t* p, __m128i v) {
    _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
}

ZOL_CN_INLINE std::uint64_t lane1(__m128i v) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

// Rewrites the three neighbours of the block at j (variant 2 and above);
// variant 4 also folds the neighbours into c.
template <int V>
ZOL_CN_INLINE void shuffle(std::uint8_t* pad, std::uint64_t j, __m128i b_prev, __m128i b, __m128i a,
                           __m128i& c) {
    const __m128i chunk1 = load128(pad + (j ^ 0x10));
    const __m128i chunk2 = load128(pad + (j ^ 0x20));
    const __m128i chunk3 = load128(pad + (j ^ 0x30));
    store128(pad + (j ^ 0x10), _mm_add_epi64(chunk3, b_prev));
    store128(pad + (j ^ 0x20), _mm_add_epi64(chunk1, b));
    store128(pad + (j ^ 0x30), _mm_add_epi64(chunk2, a));
    if constexpr (V >= 4)
        c = _mm_xor_si128(c, _mm_xor_si128(chunk1, _mm_xor_si128(chunk2, chunk3)));
}

// One main-loop iteration of one hash. `Jit` picks the compiled random
// program over the interpreter (variant 4 only).
template <int V, bool Jit>
ZOL_CN_INLINE void iteration(LoopState& s) {
    std::uint8_t* const pad = s.pad;
    const __m128i a_in = _mm_set_epi64x(static_cast<long long>(s.a1), static_cast<long long>(s.a0));
    const std::uint64_t j = s.a0 & kAddressMask;

    __m128i c = Aes::round(load128(pad + j), a_in);
    if constexpr (V >= 2)
        shuffle<V>(pad, j, s.b_prev, s.b, a_in, c);
    store128(pad + j, _mm_xor_si128(s.b, c));
    if constexpr (V == 1) {
        const std::uint8_t t = pad[j + 11];
        const std::uint32_t i = ((t >> 3) & 6) | (t & 1);
        pad[j + 11] = static_cast<std::uint8_t>(t ^ ((0x75310u >> (2 * i)) & 0x30));
    }

    const std::uint64_t c0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(c));
    const std::uint64_t j2 = c0 & kAddressMask;
    std::uint64_t d0;
    std::uint64_t d1;
    std::memcpy(&d0, pad + j2, 8);
    std::memcpy(&d1, pad + j2 + 8, 8);
    std::uint64_t a0 = s.a0;
    std::uint64_t a1 = s.a1;

    if constexpr (V == 2) {
        d0 ^= s.div_carry ^ (s.root_carry << 32);
        s.div_carry = variant2_divide(c0, lane1(c), s.root_carry);
        s.root_carry = variant2_sqrt(c0 + s.div_carry);
    }
    if constexpr (V == 4) {
        std::uint32_t* r = s.r;
        d0 ^= std::uint64_t{r[0] + r[1]} | (std::uint64_t{r[2] + r[3]} << 32);
        r[4] = static_cast<std::uint32_t>(a0);
        r[5] = static_cast<std::uint32_t>(a1);
        r[6] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(s.b));
        r[7] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(s.b_prev));
        r[8] = static_cast<std::uint32_t>(lane1(s.b_prev));
        if constexpr (Jit) {
            s.compiled(r);
        } else {
            random_program_run(s.program, r);
        }
        a0 ^= std::uint64_t{r[2]} | (std::uint64_t{r[3]} << 32);
        a1 ^= std::uint64_t{r[0]} | (std::uint64_t{r[1]} << 32);
    }

    const unsigned __int128 product = static_cast<unsigned __int128>(c0) * d0;
    std::uint64_t hi = static_cast<std::uint64_t>(product >> 64);
    std::uint64_t lo = static_cast<std::uint64_t>(product);

    if constexpr (V == 2) {
        std::uint64_t* n1 = reinterpret_cast<std::uint64_t*>(pad + (j2 ^ 0x10));
        const std::uint64_t* n2 = reinterpret_cast<const std::uint64_t*>(pad + (j2 ^ 0x20));
        n1[0] ^= hi;
        n1[1] ^= lo;
        hi ^= n2[0];
        lo ^= n2[1];
    }
    if constexpr (V >= 2)
        shuffle<V>(pad, j2, s.b_prev, s.b, a_in, c);

    a0 += hi;
    a1 += lo;
    std::memcpy(pad + j2, &a0, 8);
    if constexpr (V == 1) {
        const std::uint64_t stored = a1 ^ s.tweak1;
        std::memcpy(pad + j2 + 8, &stored, 8);
    } else {
        std::memcpy(pad + j2 + 8, &a1, 8);
    }
    s.a0 = a0 ^ d0;
    s.a1 = a1 ^ d1;

    if constexpr (V >= 2)
        s.b_prev = s.b;
    s.b = c;
}

// The main loop over N independent hashes, each on its own scratchpad.
template <int V, bool Jit, int N>
[[gnu::noinline]] void main_loop(LoopState (&states)[N]) {
    LoopState local[N];
    for (int h = 0; h < N; ++h)
        local[h] = states[h];
    for (std::uint32_t i = 0; i < kIterations; ++i) {
        for (int h = 0; h < N; ++h)
            iteration<V, Jit>(local[h]);
    }
    for (int h = 0; h < N; ++h)
        states[h] = local[h];
}

template <int N>
void main_loop_of(LoopState (&states)[N], int variant, bool jit) {
    switch (variant) {
        case 0:
            main_loop<0, false>(states);
            break;
        case 1:
            main_loop<1, false>(states);
            break;
        case 2:
            main_loop<2, false>(states);
            break;
        default:
            if (jit) {
                main_loop<4, true>(states);
            } else {
                main_loop<4, false>(states);
            }
            break;
    }
}

// Fill, main loop and mix-back of N hashes whose states are already prepared.
template <int N>
void run_lanes_of(LoopState* s, std::uint8_t* const* state_bytes, int variant, bool jit) {
    LoopState lanes[N];
    for (int h = 0; h < N; ++h) {
        Aes::fill(s[h].pad, state_bytes[h] + 64, state_bytes[h]);
        lanes[h] = s[h];
    }
    main_loop_of<N>(lanes, variant, jit);
    for (int h = 0; h < N; ++h) {
        s[h] = lanes[h];
        Aes::mix_back(s[h].pad, state_bytes[h] + 64, state_bytes[h] + 32);
    }
}

inline void run_lanes(LoopState* s, std::uint8_t* const* state_bytes, std::size_t lanes,
                      int variant, bool jit) {
    switch (lanes) {
        case 1:
            run_lanes_of<1>(s, state_bytes, variant, jit);
            break;
        case 2:
            run_lanes_of<2>(s, state_bytes, variant, jit);
            break;
        case 3:
            run_lanes_of<3>(s, state_bytes, variant, jit);
            break;
        case 4:
            run_lanes_of<4>(s, state_bytes, variant, jit);
            break;
        default:
            run_lanes_of<5>(s, state_bytes, variant, jit);
            break;
    }
}

#undef ZOL_CN_INLINE

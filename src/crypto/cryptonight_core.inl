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

// What the second half of an iteration needs from the first.
struct IterationMiddle {
    __m128i a_in;
    __m128i c;
    std::uint64_t c0;
    std::uint64_t j2;
    std::uint64_t d0, d1;
};

// First half of a main-loop iteration of one hash: up to the second
// scratchpad read and, for variant 4, the random program's inputs in r.
template <int V>
ZOL_CN_INLINE void iteration_begin(LoopState& s, IterationMiddle& m, std::uint32_t* r) {
    std::uint8_t* const pad = s.pad;
    m.a_in = _mm_set_epi64x(static_cast<long long>(s.a1), static_cast<long long>(s.a0));
    const std::uint64_t j = s.a0 & kAddressMask;

    m.c = Aes::round(load128(pad + j), m.a_in);
    if constexpr (V >= 2)
        shuffle<V>(pad, j, s.b_prev, s.b, m.a_in, m.c);
    store128(pad + j, _mm_xor_si128(s.b, m.c));
    if constexpr (V == 1) {
        const std::uint8_t t = pad[j + 11];
        const std::uint32_t i = ((t >> 3) & 6) | (t & 1);
        pad[j + 11] = static_cast<std::uint8_t>(t ^ ((0x75310u >> (2 * i)) & 0x30));
    }

    m.c0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(m.c));
    m.j2 = m.c0 & kAddressMask;
    std::memcpy(&m.d0, pad + m.j2, 8);
    std::memcpy(&m.d1, pad + m.j2 + 8, 8);

    if constexpr (V == 2) {
        m.d0 ^= s.div_carry ^ (s.root_carry << 32);
        s.div_carry = variant2_divide(m.c0, lane1(m.c), s.root_carry);
        s.root_carry = variant2_sqrt(m.c0 + s.div_carry);
    }
    if constexpr (V == 4) {
        m.d0 ^= std::uint64_t{r[0] + r[1]} | (std::uint64_t{r[2] + r[3]} << 32);
        r[4] = static_cast<std::uint32_t>(s.a0);
        r[5] = static_cast<std::uint32_t>(s.a1);
        r[6] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(s.b));
        r[7] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(s.b_prev));
        r[8] = static_cast<std::uint32_t>(lane1(s.b_prev));
    }
}

// Second half: after the random program (variant 4) has run on r.
template <int V>
ZOL_CN_INLINE void iteration_end(LoopState& s, const IterationMiddle& m, const std::uint32_t* r) {
    std::uint8_t* const pad = s.pad;
    std::uint64_t a0 = s.a0;
    std::uint64_t a1 = s.a1;
    if constexpr (V == 4) {
        a0 ^= std::uint64_t{r[2]} | (std::uint64_t{r[3]} << 32);
        a1 ^= std::uint64_t{r[0]} | (std::uint64_t{r[1]} << 32);
    }

    const unsigned __int128 product = static_cast<unsigned __int128>(m.c0) * m.d0;
    std::uint64_t hi = static_cast<std::uint64_t>(product >> 64);
    std::uint64_t lo = static_cast<std::uint64_t>(product);

    const std::uint64_t j2 = m.j2;
    __m128i c = m.c;
    if constexpr (V == 2) {
        std::uint64_t* n1 = reinterpret_cast<std::uint64_t*>(pad + (j2 ^ 0x10));
        const std::uint64_t* n2 = reinterpret_cast<const std::uint64_t*>(pad + (j2 ^ 0x20));
        n1[0] ^= hi;
        n1[1] ^= lo;
        hi ^= n2[0];
        lo ^= n2[1];
    }
    if constexpr (V >= 2)
        shuffle<V>(pad, j2, s.b_prev, s.b, m.a_in, c);

    a0 += hi;
    a1 += lo;
    std::memcpy(pad + j2, &a0, 8);
    if constexpr (V == 1) {
        const std::uint64_t stored = a1 ^ s.tweak1;
        std::memcpy(pad + j2 + 8, &stored, 8);
    } else {
        std::memcpy(pad + j2 + 8, &a1, 8);
    }
    s.a0 = a0 ^ m.d0;
    s.a1 = a1 ^ m.d1;

    if constexpr (V >= 2)
        s.b_prev = s.b;
    s.b = c;
}

// The main loop over N independent hashes, each on its own scratchpad. For
// variant 4 every iteration runs the random program of all N hashes in one
// go: one call of the code compiled for N lanes (`Jit`), or the interpreter
// on each. The registers of the N hashes lie one after the other.
template <int V, bool Jit, int N>
[[gnu::noinline]] void main_loop(LoopState (&states)[N], LanesProgram compiled) {
    LoopState local[N];
    alignas(16) std::uint32_t r[N][9] = {};
    for (int h = 0; h < N; ++h) {
        local[h] = states[h];
        for (int k = 0; k < 4; ++k)
            r[h][k] = states[h].r[k];
    }
    for (std::uint32_t i = 0; i < kIterations; ++i) {
        IterationMiddle m[N];
        for (int h = 0; h < N; ++h)
            iteration_begin<V>(local[h], m[h], r[h]);
        if constexpr (V == 4) {
            if constexpr (Jit) {
                compiled(&r[0][0]);
            } else {
                for (int h = 0; h < N; ++h)
                    random_program_run(local[h].program, r[h]);
            }
        }
        for (int h = 0; h < N; ++h)
            iteration_end<V>(local[h], m[h], r[h]);
    }
    for (int h = 0; h < N; ++h) {
        states[h] = local[h];
        for (int k = 0; k < 4; ++k)
            states[h].r[k] = r[h][k];
    }
}

// `loop`: the whole variant-4 main loop generated for N lanes (hardware
// path), or null for the C++ loop around `compiled` or the interpreter.
template <int N>
void main_loop_of(LoopState (&states)[N], int variant, LanesProgram compiled, RandomLoop loop) {
    switch (variant) {
        case 0:
            main_loop<0, false>(states, nullptr);
            break;
        case 1:
            main_loop<1, false>(states, nullptr);
            break;
        case 2:
            main_loop<2, false>(states, nullptr);
            break;
        default:
            if (loop != nullptr) {
                run_random_loop(states, loop);
            } else if (compiled != nullptr) {
                main_loop<4, true>(states, compiled);
            } else {
                main_loop<4, false>(states, nullptr);
            }
            break;
    }
}

// Fill, main loop and mix-back of N hashes whose states are already prepared.
template <int N>
void run_lanes_of(LoopState* s, std::uint8_t* const* state_bytes, int variant,
                  LanesProgram compiled, RandomLoop loop) {
    LoopState lanes[N];
    for (int h = 0; h < N; ++h) {
        Aes::fill(s[h].pad, state_bytes[h] + 64, state_bytes[h]);
        lanes[h] = s[h];
    }
    main_loop_of<N>(lanes, variant, compiled, loop);
    for (int h = 0; h < N; ++h) {
        s[h] = lanes[h];
        Aes::mix_back(s[h].pad, state_bytes[h] + 64, state_bytes[h] + 32);
    }
}

// `compiled`: the random program compiled for this many lanes, or null for
// the interpreter; `loop`: the generated main loop, which takes precedence.
inline void run_lanes(LoopState* s, std::uint8_t* const* state_bytes, std::size_t lanes,
                      int variant, LanesProgram compiled, RandomLoop loop) {
    switch (lanes) {
        case 1:
            run_lanes_of<1>(s, state_bytes, variant, compiled, loop);
            break;
        case 2:
            run_lanes_of<2>(s, state_bytes, variant, compiled, loop);
            break;
        case 3:
            run_lanes_of<3>(s, state_bytes, variant, compiled, loop);
            break;
        case 4:
            run_lanes_of<4>(s, state_bytes, variant, compiled, loop);
            break;
        default:
            run_lanes_of<5>(s, state_bytes, variant, compiled, loop);
            break;
    }
}

#undef ZOL_CN_INLINE

// Scratchpad fill, main loop and mix-back over an AES policy `Aes`.
// cryptonight.cpp includes this file twice, inside two namespaces: once
// compiled for the AES instructions (hardware path) and once for plain
// x86-64 (software path). It includes nothing itself.
//
// Aes provides:
//   round(block, key)                  one AES encryption round on __m128i
//   fill(pad, text, key)               scratchpad fill from 128 bytes of text
//   mix_back(pad, text, key)           text absorbs the scratchpad
//   fill_two(pads, texts, keys)        both of two hashes' fills (arrays of 2)
//   mix_back_two(pads, texts, keys)    both of two hashes' mix-backs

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

// Rewrites the three neighbours of the block at j (variant 2 and R);
// CryptoNight-R also folds the neighbours into c.
template <CnVariant V>
ZOL_CN_INLINE void shuffle(std::uint8_t* pad, std::uint64_t j, __m128i b_prev, __m128i b, __m128i a,
                           __m128i& c) {
    const __m128i chunk1 = load128(pad + (j ^ 0x10));
    const __m128i chunk2 = load128(pad + (j ^ 0x20));
    const __m128i chunk3 = load128(pad + (j ^ 0x30));
    store128(pad + (j ^ 0x10), _mm_add_epi64(chunk3, b_prev));
    store128(pad + (j ^ 0x20), _mm_add_epi64(chunk1, b));
    store128(pad + (j ^ 0x30), _mm_add_epi64(chunk2, a));
    if constexpr (V == CnVariant::R)
        c = _mm_xor_si128(c, _mm_xor_si128(chunk1, _mm_xor_si128(chunk2, chunk3)));
}

// Where a hash keeps a (and the block d it reads second) during the loop.
// With one or two hashes, in integer registers: the shortest latency chain.
// With more, in vector registers, so that a hash's integer state is only its
// scratchpad pointer (and variant 2's carries) and every hash's state still
// fits the sixteen integer registers.
template <bool Vector>
struct HalvesOf;

template <>
struct HalvesOf<false> {
    std::uint64_t lo, hi;

    static HalvesOf of(std::uint64_t low, std::uint64_t high) { return {low, high}; }
    static HalvesOf from(__m128i v) {
        return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)), lane1(v)};
    }
    static HalvesOf load(const std::uint8_t* p) {
        HalvesOf h;
        std::memcpy(&h.lo, p, 8);
        std::memcpy(&h.hi, p + 8, 8);
        return h;
    }
    __m128i vector() const {
        return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
    }
    std::uint64_t low() const { return lo; }
    std::uint64_t high() const { return hi; }
    void xor_low(std::uint64_t x) { lo ^= x; }
    void xor_with(HalvesOf o) {
        lo ^= o.lo;
        hi ^= o.hi;
    }
    void add(HalvesOf o) {
        lo += o.lo;
        hi += o.hi;
    }
    void store(std::uint8_t* p, std::uint64_t high_tweak) const {
        const std::uint64_t h = hi ^ high_tweak;
        std::memcpy(p, &lo, 8);
        std::memcpy(p + 8, &h, 8);
    }
};

template <>
struct HalvesOf<true> {
    __m128i v;

    static HalvesOf of(std::uint64_t low, std::uint64_t high) {
        return {_mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low))};
    }
    static HalvesOf from(__m128i x) { return {x}; }
    static HalvesOf load(const std::uint8_t* p) { return {load128(p)}; }
    __m128i vector() const { return v; }
    std::uint64_t low() const { return static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)); }
    std::uint64_t high() const { return lane1(v); }
    void xor_low(std::uint64_t x) {
        v = _mm_xor_si128(v, _mm_cvtsi64_si128(static_cast<long long>(x)));
    }
    void xor_with(HalvesOf o) { v = _mm_xor_si128(v, o.v); }
    void add(HalvesOf o) { v = _mm_add_epi64(v, o.v); }
    void store(std::uint8_t* p, std::uint64_t high_tweak) const {
        store128(p, _mm_xor_si128(v, _mm_set_epi64x(static_cast<long long>(high_tweak), 0)));
    }
};

// What the second half of an iteration needs from the first.
template <bool Vector>
struct IterationMiddle {
    HalvesOf<Vector> a_in;  // a at the start of the iteration
    __m128i c;              // the AES result
    HalvesOf<Vector> d;     // the second block read, variant 2's or R's mix in its low half
};

// First half of a main-loop iteration of one hash: up to the second
// scratchpad read and, for CryptoNight-R, the random program's inputs in r.
template <CnVariant V, bool Vector>
ZOL_CN_INLINE void iteration_begin(LoopState& s, HalvesOf<Vector>& a, IterationMiddle<Vector>& m,
                                   std::uint32_t* r) {
    std::uint8_t* const pad = s.pad;
    m.a_in = a;
    const __m128i a_vector = a.vector();
    const std::uint64_t j = a.low() & kAddressMask;

    m.c = Aes::round(load128(pad + j), a_vector);
    if constexpr (V >= CnVariant::V2)
        shuffle<V>(pad, j, s.b_prev, s.b, a_vector, m.c);
    store128(pad + j, _mm_xor_si128(s.b, m.c));
    if constexpr (V == CnVariant::V1) {
        const std::uint8_t t = pad[j + 11];
        const std::uint32_t i = ((t >> 3) & 6) | (t & 1);
        pad[j + 11] = static_cast<std::uint8_t>(t ^ ((0x75310u >> (2 * i)) & 0x30));
    }

    const std::uint64_t c0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(m.c));
    m.d = HalvesOf<Vector>::load(pad + (c0 & kAddressMask));

    if constexpr (V == CnVariant::V2) {
        m.d.xor_low(s.div_carry ^ (s.root_carry << 32));
        s.div_carry = variant2_divide(c0, lane1(m.c), s.root_carry);
        s.root_carry = variant2_sqrt(c0 + s.div_carry);
    }
    if constexpr (V == CnVariant::R) {
        m.d.xor_low(std::uint64_t{r[0] + r[1]} | (std::uint64_t{r[2] + r[3]} << 32));
        r[4] = static_cast<std::uint32_t>(a.low());
        r[5] = static_cast<std::uint32_t>(a.high());
        r[6] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(s.b));
        r[7] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(s.b_prev));
        r[8] = static_cast<std::uint32_t>(lane1(s.b_prev));
    }
}

// Second half: after the random program (CryptoNight-R) has run on r.
template <CnVariant V, bool Vector>
ZOL_CN_INLINE void iteration_end(LoopState& s, HalvesOf<Vector>& a,
                                 const IterationMiddle<Vector>& m, const std::uint32_t* r) {
    std::uint8_t* const pad = s.pad;
    HalvesOf<Vector> next = m.a_in;
    if constexpr (V == CnVariant::R) {
        next.xor_with(HalvesOf<Vector>::of(std::uint64_t{r[2]} | (std::uint64_t{r[3]} << 32),
                                           std::uint64_t{r[0]} | (std::uint64_t{r[1]} << 32)));
    }

    const std::uint64_t c0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(m.c));
    const unsigned __int128 product = static_cast<unsigned __int128>(c0) * m.d.low();
    // The high half of the product goes with a0, the low half with a1.
    HalvesOf<Vector> sum = HalvesOf<Vector>::of(static_cast<std::uint64_t>(product >> 64),
                                                static_cast<std::uint64_t>(product));

    const std::uint64_t j2 = c0 & kAddressMask;
    __m128i c = m.c;
    if constexpr (V == CnVariant::V2) {
        HalvesOf<Vector> n1 = HalvesOf<Vector>::load(pad + (j2 ^ 0x10));
        n1.xor_with(sum);
        n1.store(pad + (j2 ^ 0x10), 0);
        sum.xor_with(HalvesOf<Vector>::load(pad + (j2 ^ 0x20)));
    }
    if constexpr (V >= CnVariant::V2)
        shuffle<V>(pad, j2, s.b_prev, s.b, m.a_in.vector(), c);

    next.add(sum);
    next.store(pad + j2, V == CnVariant::V1 ? s.tweak1 : 0);
    next.xor_with(m.d);
    a = next;

    if constexpr (V >= CnVariant::V2)
        s.b_prev = s.b;
    s.b = c;
}

// The main loop over N independent hashes, each on its own scratchpad. For
// CryptoNight-R every iteration runs the random program of all N hashes in one
// go: one call of the code compiled for N lanes (`Jit`), or the interpreter
// on each. The registers of the N hashes lie one after the other.
template <CnVariant V, bool Jit, int N>
[[gnu::noinline]] void main_loop(LoopState (&states)[N], CompiledProgram compiled) {
    constexpr bool kVector = N >= 3;
    LoopState local[N];
    HalvesOf<kVector> a[N];
    alignas(16) std::uint32_t r[N][9] = {};
    for (int h = 0; h < N; ++h) {
        local[h] = states[h];
        a[h] = HalvesOf<kVector>::from(states[h].a);
        for (int k = 0; k < 4; ++k)
            r[h][k] = states[h].r[k];
    }
    for (std::uint32_t i = 0; i < kIterations; ++i) {
        IterationMiddle<kVector> m[N];
        for (int h = 0; h < N; ++h)
            iteration_begin<V>(local[h], a[h], m[h], r[h]);
        if constexpr (V == CnVariant::R) {
            if constexpr (Jit) {
                compiled(&r[0][0]);
            } else {
                for (int h = 0; h < N; ++h)
                    random_program_run(local[h].program, r[h]);
            }
        }
        for (int h = 0; h < N; ++h)
            iteration_end<V>(local[h], a[h], m[h], r[h]);
    }
    for (int h = 0; h < N; ++h) {
        states[h] = local[h];
        states[h].a = a[h].vector();
        for (int k = 0; k < 4; ++k)
            states[h].r[k] = r[h][k];
    }
}

// The main loop of fixed variant V: `loop`, generated for V and N lanes
// (hardware path), or the C++ loop when it is null.
template <CnVariant V, int N>
ZOL_CN_INLINE void fixed_variant_main_loop(LoopState (&states)[N], GeneratedLoop loop) {
    if (loop != nullptr) {
        run_generated_loop(states, loop, V);
    } else {
        main_loop<V, false>(states, nullptr);
    }
}

// `loop`: the main loop generated for the variant and N lanes (hardware
// path), or null for the C++ loop (around `compiled` or the interpreter for
// CryptoNight-R).
template <int N>
void main_loop_of(LoopState (&states)[N], CnVariant variant, CompiledProgram compiled,
                  GeneratedLoop loop) {
    switch (variant) {
        case CnVariant::V0:
            fixed_variant_main_loop<CnVariant::V0>(states, loop);
            break;
        case CnVariant::V1:
            fixed_variant_main_loop<CnVariant::V1>(states, loop);
            break;
        case CnVariant::V2:
            fixed_variant_main_loop<CnVariant::V2>(states, loop);
            break;
        case CnVariant::R:
            if (loop != nullptr) {
                run_generated_loop(states, loop, CnVariant::R);
            } else if (compiled != nullptr) {
                main_loop<CnVariant::R, true>(states, compiled);
            } else {
                main_loop<CnVariant::R, false>(states, nullptr);
            }
            break;
    }
}

// Fill, main loop and mix-back of N hashes whose states are already prepared.
template <int N>
void run_lanes_of(LoopState* s, std::uint8_t* const* state_bytes, CnVariant variant,
                  CompiledProgram compiled, GeneratedLoop loop) {
    // The hashes two at a time, the last one alone when N is odd.
    LoopState lanes[N];
    for (int h = 0; h + 1 < N; h += 2) {
        std::uint8_t* const pads[2] = {s[h].pad, s[h + 1].pad};
        const std::uint8_t* const texts[2] = {state_bytes[h] + 64, state_bytes[h + 1] + 64};
        const std::uint8_t* const keys[2] = {state_bytes[h], state_bytes[h + 1]};
        Aes::fill_two(pads, texts, keys);
    }
    if constexpr (N % 2 == 1)
        Aes::fill(s[N - 1].pad, state_bytes[N - 1] + 64, state_bytes[N - 1]);
    for (int h = 0; h < N; ++h)
        lanes[h] = s[h];
    main_loop_of<N>(lanes, variant, compiled, loop);
    for (int h = 0; h < N; ++h)
        s[h] = lanes[h];
    for (int h = 0; h + 1 < N; h += 2) {
        const std::uint8_t* const pads[2] = {s[h].pad, s[h + 1].pad};
        std::uint8_t* const texts[2] = {state_bytes[h] + 64, state_bytes[h + 1] + 64};
        const std::uint8_t* const keys[2] = {state_bytes[h] + 32, state_bytes[h + 1] + 32};
        Aes::mix_back_two(pads, texts, keys);
    }
    if constexpr (N % 2 == 1)
        Aes::mix_back(s[N - 1].pad, state_bytes[N - 1] + 64, state_bytes[N - 1] + 32);
}

// `compiled`: the random program compiled for this many lanes, or null for
// the interpreter; `loop`: the generated main loop, which takes precedence.
inline void run_lanes(LoopState* s, std::uint8_t* const* state_bytes, std::size_t lanes,
                      CnVariant variant, CompiledProgram compiled, GeneratedLoop loop) {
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

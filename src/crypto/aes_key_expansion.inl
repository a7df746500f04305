// The AES-256 key expansion to the ten round keys CryptoNight uses, with
// AES-NI; included inside an anonymous namespace, after the target pragma,
// by each file that needs it (so no copy built for one instruction set is
// shared with another).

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

// The ten round keys of the 32-byte `key`.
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

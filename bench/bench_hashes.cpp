// Benchmarks: one CryptoNight hash per variant on each AES path (and variant 4
// compiled and interpreted), the four final hashes and Keccak.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "crypto/cryptonight.hpp"
#include "crypto/cryptonight_paths.hpp"
#include "crypto/final_hashes.hpp"
#include "crypto/keccak.hpp"

namespace {

using zol::crypto::AesPath;

constexpr std::size_t kBlobSize = 76;
constexpr std::uint64_t kVariant4Height = 1806260;

std::uint8_t major_version_of(int variant) {
    switch (variant) {
        case 0:
            return 1;
        case 1:
            return 7;
        case 2:
            return 8;
        default:
            return 10;
    }
}

// Arguments: variant, AES path (0 hardware, 1 software), JIT (1) or interpreter (0).
void BM_CryptoNight(benchmark::State& state) {
    const int variant = static_cast<int>(state.range(0));
    const AesPath aes = state.range(1) == 0 ? AesPath::Hardware : AesPath::Software;
    const bool jit = state.range(2) != 0;
    if (aes == AesPath::Hardware && !zol::crypto::cryptonight_hardware_aes_available()) {
        state.SkipWithError("no AES instructions on this processor");
        return;
    }
    state.SetLabel(std::string(aes == AesPath::Hardware ? "hardware AES" : "software AES") +
                   (variant == 4 ? (jit ? ", JIT" : ", interpreter") : ""));

    std::uint8_t blob[kBlobSize];
    for (std::size_t i = 0; i < kBlobSize; ++i)
        blob[i] = static_cast<std::uint8_t>(i * 7 + 3);
    blob[0] = major_version_of(variant);
    const std::uint64_t height = variant == 4 ? kVariant4Height : 0;
    std::uint8_t hash[32];
    // The first hash allocates the thread's scratchpad and compiles the program.
    zol::crypto::cryptonight_hash_with(blob, kBlobSize, hash, variant, 0, height, aes, jit);
    std::uint32_t nonce = 0;
    for (auto _ : state) {
        blob[39] = static_cast<std::uint8_t>(++nonce);
        zol::crypto::cryptonight_hash_with(blob, kBlobSize, hash, variant, 0, height, aes, jit);
        benchmark::DoNotOptimize(hash);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CryptoNight)
    ->ArgNames({"variant", "soft_aes", "jit"})
    ->Args({0, 0, 1})
    ->Args({0, 1, 1})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Args({2, 0, 1})
    ->Args({2, 1, 1})
    ->Args({4, 0, 1})
    ->Args({4, 1, 1})
    ->Args({4, 0, 0})
    ->Args({4, 1, 0})
    ->Unit(benchmark::kMillisecond);

// Arguments: index into final_hashes (BLAKE, Grostl, JH, Skein); input is a whole state.
void BM_FinalHash(benchmark::State& state) {
    static const char* const kNames[4] = {"BLAKE-256", "Grostl-256", "JH-256", "Skein-512-256"};
    const auto index = static_cast<std::size_t>(state.range(0));
    state.SetLabel(kNames[index]);
    std::uint8_t input[200];
    for (int i = 0; i < 200; ++i)
        input[i] = static_cast<std::uint8_t>(i);
    std::uint8_t out[32];
    for (auto _ : state) {
        zol::crypto::final_hashes[index](input, sizeof input, out);
        input[0] ^= out[0];
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof input));
}
BENCHMARK(BM_FinalHash)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_KeccakPermute(benchmark::State& state) {
    std::uint64_t lanes[25] = {};
    for (auto _ : state) {
        zol::crypto::keccak_permute(lanes, 24);
        benchmark::DoNotOptimize(lanes);
    }
}
BENCHMARK(BM_KeccakPermute);

// The first step of every hash: a 76-byte blob into the 200-byte state.
void BM_KeccakStateHash(benchmark::State& state) {
    std::uint8_t blob[kBlobSize] = {};
    std::uint8_t out[200];
    for (auto _ : state) {
        zol::crypto::keccak_state_hash(out, blob, sizeof blob);
        blob[0] ^= out[0];
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_KeccakStateHash);

}  // namespace

BENCHMARK_MAIN();

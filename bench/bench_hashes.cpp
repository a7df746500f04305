// Benchmarks: CryptoNight per variant with 1 to 5 hashes in flight, on each
// AES path (and CryptoNight-R compiled and interpreted), the four final
// hashes and Keccak.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "crypto/cryptonight.hpp"
#include "crypto/cryptonight_paths.hpp"
#include "crypto/final_hashes.hpp"
#include "crypto/keccak.hpp"

namespace {

using zol::crypto::AesPath;
using zol::crypto::CnVariant;
using zol::crypto::ProgramRunner;

// Must stay above 40, since the CryptoNight cases write bytes 39 and 40 of the blob.
constexpr std::size_t kBlobSize = 76;
// Passed only for variant R; the other variants get height 0.
constexpr std::uint64_t kVariantRHeight = 1806260;

// Arguments: variant number (0, 1, 2, 4), lanes (hashes in flight), AES path
// (0 hardware, 1 software), compiled program (1) or interpreter (0). One
// iteration hashes `lanes` inputs; items are hashes.
void BM_CryptoNight(benchmark::State& state) {
    const CnVariant variant = zol::crypto::cn_variant_from_number(static_cast<int>(state.range(0)));
    const auto lanes = static_cast<std::size_t>(state.range(1));
    const AesPath aes = state.range(2) == 0 ? AesPath::Hardware : AesPath::Software;
    const ProgramRunner runner =
        state.range(3) != 0 ? ProgramRunner::Compiled : ProgramRunner::Interpreter;
    // The registered cases include the hardware path on whatever machine runs them, so this test
    // has to come before the first hash. Returning here leaves the timing loop unentered.
    if (aes == AesPath::Hardware && !zol::crypto::cryptonight_hardware_aes_available()) {
        state.SkipWithError("no AES instructions on this processor");
        return;
    }
    state.SetLabel(std::string(aes == AesPath::Hardware ? "hardware AES" : "software AES") +
                   (variant == CnVariant::R
                        ? (runner == ProgramRunner::Compiled ? ", compiled" : ", interpreter")
                        : ""));

    std::uint8_t blobs[zol::crypto::kMaxLanes][kBlobSize];
    const std::uint8_t* inputs[zol::crypto::kMaxLanes];
    // The fill wraps at a byte: index 36 gives 255 and index 37 gives 262, stored as 6. Byte 40
    // then holds the lane number, so that no two lanes hash the same input.
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        for (std::size_t i = 0; i < kBlobSize; ++i)
            blobs[lane][i] = static_cast<std::uint8_t>(i * 7 + 3);
        blobs[lane][0] = zol::crypto::first_major_version_of(variant);
        blobs[lane][40] = static_cast<std::uint8_t>(lane);
        inputs[lane] = blobs[lane];
    }
    const std::uint64_t height = variant == CnVariant::R ? kVariantRHeight : 0;
    std::uint8_t hashes[zol::crypto::kMaxLanes][32];
    const zol::crypto::CryptoNightPaths paths{aes, runner};
    zol::crypto::CryptoNightMemory memory(lanes);
    // The first batch compiles the program or loop into the memory's code area.
    zol::crypto::cryptonight_hash_lanes(memory, inputs, kBlobSize, hashes, lanes, variant, height,
                                        paths);
    // One nonce is shared by all lanes in byte 39 and wraps from 255 to 0, so inputs repeat after
    // 256 iterations. `inputs` points into `blobs`, which is why changing the byte in place is
    // enough.
    std::uint8_t nonce = 0;
    for (auto _ : state) {
        ++nonce;
        for (std::size_t lane = 0; lane < lanes; ++lane)
            blobs[lane][39] = nonce;
        zol::crypto::cryptonight_hash_lanes(memory, inputs, kBlobSize, hashes, lanes, variant,
                                            height, paths);
        benchmark::DoNotOptimize(hashes);
    }
    // Counts hashes rather than batches: 10 iterations with 3 lanes report 30 items, which makes
    // rates comparable between lane counts.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lanes));
}

// Each variant gets five hardware cases and two software ones. Variant 4 adds two interpreter
// cases on hardware AES, giving 4 * 7 + 2 = 30 in total.
void cryptonight_cases(benchmark::internal::Benchmark* b) {
    for (const int variant : {0, 1, 2, 4}) {
        for (int lanes = 1; lanes <= 5; ++lanes)
            b->Args({variant, lanes, 0, 1});
        for (const int lanes : {1, 3}) {
            b->Args({variant, lanes, 1, 1});
            if (variant == 4)
                b->Args({variant, lanes, 0, 0});
        }
    }
}
BENCHMARK(BM_CryptoNight)
    ->ArgNames({"variant", "lanes", "soft_aes", "compiled"})
    ->Apply(cryptonight_cases)
    ->Unit(benchmark::kMillisecond);

// Arguments: index into final_hashes (BLAKE, Grostl, JH, Skein); input is a whole state.
void BM_FinalHash(benchmark::State& state) {
    // The order has to match `final_hashes`, because one index picks both the label and the
    // function.
    static const char* const kNames[4] = {"BLAKE-256", "Grostl-256", "JH-256", "Skein-512-256"};
    const auto index = static_cast<std::size_t>(state.range(0));
    state.SetLabel(kNames[index]);
    std::uint8_t input[200];
    for (int i = 0; i < 200; ++i)
        input[i] = static_cast<std::uint8_t>(i);
    std::uint8_t out[32];
    for (auto _ : state) {
        zol::crypto::final_hashes[index](input, sizeof input, out);
        // Feeding a result byte back makes each call depend on the one before, so the calls cannot
        // be merged or overlapped.
        input[0] ^= out[0];
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof input));
}
// DenseRange includes both ends, so the indices are 0 to 3 and stay inside `kNames`.
BENCHMARK(BM_FinalHash)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_KeccakPermute(benchmark::State& state) {
    // Zeroed once and then permuted in place, so each iteration works on the output of the
    // previous one.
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
        // Chains the iterations as in BM_FinalHash: the next input depends on this output.
        blob[0] ^= out[0];
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_KeccakStateHash);

}  // namespace

BENCHMARK_MAIN();

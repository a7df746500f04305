// The RandomX cache's block function: the 256-bit form against the portable
// one on random blocks, in the first pass and the later ones (which keep the
// old block).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "crypto/argon2_block.hpp"
#include "crypto/dataset_kernel.hpp"

namespace zol::crypto::rx {
namespace {

TEST(Argon2Block, VectorFormEqualsThePortableOne) {
    if (!dataset_kernel_runs_here(DatasetKernel::Avx2))
        GTEST_SKIP() << "AVX2 does not run on this processor";
    std::mt19937_64 random(2024);
    alignas(64) std::uint64_t prev[128], ref[128], portable[128], vector[128];
    for (int trial = 0; trial < 50; ++trial) {
        for (unsigned i = 0; i < 128; ++i) {
            prev[i] = random();
            ref[i] = random();
            portable[i] = vector[i] = random();
        }
        const bool keep_old = trial % 2 == 1;
        argon2_block_portable(prev, ref, portable, keep_old);
        argon2_block_avx2(prev, ref, vector, keep_old);
        ASSERT_EQ(std::memcmp(portable, vector, sizeof portable), 0)
            << "trial " << trial << (keep_old ? " (later pass)" : " (first pass)");
    }
}

}  // namespace
}  // namespace zol::crypto::rx

// Our fast-mode dataset builder against the library: the items it writes
// with each instruction set equal randomx_init_dataset's over sampled
// ranges (the start, batch tails, the middle and the end), for keys short
// and longer than the 60 bytes the programs are generated from.

#include <gtest/gtest.h>
#include <randomx.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pow/argon2_block.hpp"
#include "pow/dataset_builder.hpp"
#include "utils/hex.hpp"

namespace zol::rx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A dataset-sized mapping whose untouched pages cost nothing.
class DatasetMemory {
  public:
    DatasetMemory() {
        size_ = randomx_dataset_item_count() * RANDOMX_DATASET_ITEM_SIZE;
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("cannot map the test dataset");
        data_ = static_cast<std::uint8_t*>(p);
    }
    ~DatasetMemory() { munmap(data_, size_); }
    std::uint8_t* data() { return data_; }

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

struct Library {
    randomx_cache* cache = nullptr;
    randomx_dataset* dataset = nullptr;
    explicit Library(const Bytes& key) {
        const auto flags = static_cast<randomx_flags>(randomx_get_flags() &
                                                      (RANDOMX_FLAG_JIT | RANDOMX_FLAG_ARGON2));
        cache = randomx_alloc_cache(flags);
        dataset = randomx_alloc_dataset(RANDOMX_FLAG_DEFAULT);
        if (cache == nullptr || dataset == nullptr)
            throw std::runtime_error("cannot allocate the library's cache and dataset");
        randomx_init_cache(cache, key.data(), key.size());
    }
    ~Library() {
        randomx_release_dataset(dataset);
        randomx_release_cache(cache);
    }
};

class DatasetItems : public testing::TestWithParam<DatasetKernel> {};

TEST_P(DatasetItems, EqualTheLibrarysOnSampledRanges) {
    const DatasetKernel kernel = GetParam();
    if (!dataset_kernel_runs_here(kernel))
        GTEST_SKIP() << dataset_kernel_name(kernel) << " does not run on this processor";

    const unsigned long items = randomx_dataset_item_count();
    struct Range {
        unsigned long first;
        unsigned long count;
    };
    // Batches are 8, 16 or 32 items: odd starts and lengths cut them.
    const Range ranges[] = {{0, 67}, {1000003, 33}, {17000000, 100}, {items - 41, 41}};
    Bytes long_key(64);
    for (std::size_t i = 0; i < long_key.size(); ++i)
        long_key[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string short_key = "test key 000";
    const Bytes keys[] = {Bytes(short_key.begin(), short_key.end()), long_key};

    auto source = DatasetSource::allocate(false);
    ASSERT_TRUE(source.ok()) << source.error().message;
    DatasetMemory ours;
    for (const auto& key : keys) {
        SCOPED_TRACE("key " + to_hex(key));
        Library library(key);
        (*source)->build(key);
        const auto* theirs =
            static_cast<const std::uint8_t*>(randomx_get_dataset_memory(library.dataset));
        for (const auto& range : ranges) {
            randomx_init_dataset(library.dataset, library.cache, range.first, range.count);
            (*source)->build_items(kernel, ours.data(), range.first, range.count);
            for (unsigned long i = range.first; i < range.first + range.count; ++i) {
                const std::size_t at = i * RANDOMX_DATASET_ITEM_SIZE;
                ASSERT_EQ(std::memcmp(ours.data() + at, theirs + at, RANDOMX_DATASET_ITEM_SIZE), 0)
                    << "item " << i << " of range " << range.first << "+" << range.count;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, DatasetItems, testing::ValuesIn(kDatasetKernels),
                         [](const auto& info) {
                             std::string name(dataset_kernel_name(info.param));
                             std::erase(name, '-');
                             return name;
                         });

// The cache's block function: the 256-bit form against the portable one on
// random blocks, first pass and later passes (which keep the old block).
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
}  // namespace zol::rx

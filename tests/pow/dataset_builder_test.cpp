// Our fast-mode dataset builder against the library: with each kernel (the
// interpreting ones per instruction set and the compiled programs), the
// items it computes equal randomx_init_dataset's over sampled ranges (a few
// thousand at the start, the middle and the end, with starts and lengths
// that cut the item batches), for a short key and one longer than the 60
// bytes the programs are generated from; and a source without a code area
// gives the same items interpreted. Only those items are computed, from the
// caches: no full dataset is built.

#include <gtest/gtest.h>
#include <randomx.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pow/dataset_builder.hpp"
#include "utils/hex.hpp"

namespace zol::rx {
namespace {

using crypto::rx::DatasetKernel;
using Bytes = std::vector<std::uint8_t>;

struct Range {
    unsigned long first;
    unsigned long count;
};

// Batches are 64, 128 or 256 items: odd starts and lengths cut them.
std::vector<Range> sampled_ranges() {
    const unsigned long items = randomx_dataset_item_count();
    return {{0, 2000}, {items / 2 - 999, 2001}, {items - 1999, 1999}};
}

Bytes text_key() {
    const std::string text = "test key 000";
    return Bytes(text.begin(), text.end());
}

Bytes long_key() {
    Bytes key(64);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return key;
}

// The library's items of the sampled ranges for `key`, from its cache.
std::vector<Bytes> library_items(const Bytes& key) {
    const auto flags =
        static_cast<randomx_flags>(randomx_get_flags() & (RANDOMX_FLAG_JIT | RANDOMX_FLAG_ARGON2));
    const std::unique_ptr<randomx_cache, decltype(&randomx_release_cache)> cache(
        randomx_alloc_cache(flags), &randomx_release_cache);
    // Address space only: just the pages of the sampled items get written.
    const std::unique_ptr<randomx_dataset, decltype(&randomx_release_dataset)> dataset(
        randomx_alloc_dataset(RANDOMX_FLAG_DEFAULT), &randomx_release_dataset);
    if (cache == nullptr || dataset == nullptr)
        throw std::runtime_error("cannot allocate the library's cache and dataset");
    randomx_init_cache(cache.get(), key.data(), key.size());
    const auto* memory =
        static_cast<const std::uint8_t*>(randomx_get_dataset_memory(dataset.get()));
    std::vector<Bytes> items;
    for (const auto& range : sampled_ranges()) {
        randomx_init_dataset(dataset.get(), cache.get(), range.first, range.count);
        const auto* begin = memory + range.first * RANDOMX_DATASET_ITEM_SIZE;
        items.emplace_back(begin, begin + range.count * RANDOMX_DATASET_ITEM_SIZE);
    }
    return items;
}

// `kernel`'s items of the sampled ranges from `source`, each equal to the
// library's.
void expect_library_items(const DatasetSource& source, DatasetKernel kernel,
                          const std::vector<Bytes>& expected) {
    const auto ranges = sampled_ranges();
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        const Range range = ranges[r];
        Bytes ours(range.count * RANDOMX_DATASET_ITEM_SIZE);
        source.build_items(kernel, range.first, range.count, ours.data());
        for (unsigned long i = 0; i < range.count; ++i) {
            const std::size_t at = i * RANDOMX_DATASET_ITEM_SIZE;
            ASSERT_EQ(
                std::memcmp(ours.data() + at, expected[r].data() + at, RANDOMX_DATASET_ITEM_SIZE),
                0)
                << "item " << range.first + i << " of range " << range.first << "+" << range.count;
        }
    }
}

// One key's source and the library's items, made once per process and
// shared by the kernels' tests.
struct KeyCase {
    Bytes key;
    std::unique_ptr<DatasetSource> source;
    std::vector<Bytes> expected;
};

const std::vector<KeyCase>& key_cases() {
    static const std::vector<KeyCase> cases = [] {
        std::vector<KeyCase> made;
        for (const auto& key : {text_key(), long_key()}) {
            auto source = DatasetSource::allocate(false);
            if (!source)
                throw std::runtime_error(source.error().message);
            (*source)->build(key);
            made.push_back({key, std::move(source).value(), library_items(key)});
        }
        return made;
    }();
    return cases;
}

class DatasetItems : public testing::TestWithParam<DatasetKernel> {};

TEST_P(DatasetItems, EqualTheLibrarysOnSampledRanges) {
    const DatasetKernel kernel = GetParam();
    if (!crypto::rx::dataset_kernel_runs_here(kernel))
        GTEST_SKIP() << crypto::rx::dataset_kernel_name(kernel)
                     << " does not run on this processor";
    for (const auto& c : key_cases()) {
        SCOPED_TRACE("key " + to_hex(c.key));
        // Else the items would silently come from another kernel.
        ASSERT_EQ(c.source->usable_kernel(kernel), kernel)
            << "no code area for the compiled programs";
        expect_library_items(*c.source, kernel, c.expected);
    }
}

// Where no code area can be had, the compiled kernel asked for is the widest
// interpreting one, and the items are still the library's.
TEST(DatasetSource, WithoutACodeAreaInterpretsTheCompiledKernel) {
    auto source = DatasetSource::allocate(false, /*compiled_items=*/false);
    ASSERT_TRUE(source) << source.error().message;
    const KeyCase& c = key_cases().front();
    (*source)->build(c.key);
    EXPECT_EQ((*source)->usable_kernel(DatasetKernel::Compiled),
              crypto::rx::widest_interpreting_kernel());
    expect_library_items(**source, DatasetKernel::Compiled, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Kernels, DatasetItems, testing::ValuesIn(crypto::rx::kDatasetKernels),
                         [](const auto& info) {
                             std::string name(crypto::rx::dataset_kernel_name(info.param));
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace
}  // namespace zol::rx

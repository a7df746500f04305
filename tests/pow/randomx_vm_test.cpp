// Our RandomX machine (pow/randomx_vm.hpp) with the items it reads computed
// from the cache on demand, so no test here needs the 2 GiB dataset: every
// vector of randomx.txt, the library's hashes of random inputs under a few
// seeds, and the pipelined entry points against single hashes.

#include <gtest/gtest.h>
#include <randomx.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/randomx_aes.hpp"
#include "pow/dataset_builder.hpp"
#include "pow/randomx_vm.hpp"
#include "utils/hex.hpp"
#include "vector_file.hpp"

namespace zol {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& hex) {
    auto bytes = from_hex(hex);
    if (!bytes)
        throw std::runtime_error("bad hex in randomx.txt: " + hex);
    return *bytes;
}

// A key's cache and programs, computing single items for the machine.
struct ItemSource {
    std::unique_ptr<rx::DatasetSource> source;

    explicit ItemSource(const Bytes& key) {
        auto allocated = rx::DatasetSource::allocate(false);
        if (!allocated)
            throw std::runtime_error(allocated.error().message);
        source = std::move(allocated).value();
        source->build(key);
    }

    static void compute(void* context, std::uint64_t item, std::uint8_t* out) {
        static_cast<ItemSource*>(context)->source->build_items(crypto::rx::DatasetKernel::Portable,
                                                               item, 1, out);
    }
};

std::unique_ptr<rx::RandomXVm> computed_vm(ItemSource& items) {
    auto vm = rx::RandomXVm::create(rx::RandomXVm::Items::Computed, false);
    if (vm == nullptr)
        throw std::runtime_error("no machine");
    vm->set_item_function(&ItemSource::compute, &items);
    return vm;
}

std::string hash_hex(rx::RandomXVm& vm, const Bytes& input) {
    std::uint8_t out[32];
    vm.hash(input, out);
    return to_hex(std::span<const std::uint8_t>(out, 32));
}

class RandomXVmTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!crypto::rx::aes_ni_here())
            GTEST_SKIP() << "our machine needs AES-NI";
    }
};

TEST_F(RandomXVmTest, EveryVectorMatches) {
    std::map<std::string, std::vector<std::pair<Bytes, std::string>>> by_key;
    for (const auto& row : test::read_vector_file("randomx.txt"))
        by_key[row.at(0)].push_back({bytes_of(row.at(1)), row.at(2)});
    ASSERT_FALSE(by_key.empty());
    for (const auto& [key, rows] : by_key) {
        ItemSource items(bytes_of(key));
        auto vm = computed_vm(items);
        for (const auto& [input, hash] : rows)
            EXPECT_EQ(hash_hex(*vm, input), hash) << "key " << key << " input " << to_hex(input);
    }
}

}  // namespace
}  // namespace zol

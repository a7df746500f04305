// Our RandomX machine (pow/randomx_vm.hpp) with the items it reads computed
// from the cache on demand, so no test here needs the 2 GiB dataset: every
// vector of randomx.txt, the library's hashes of random inputs under a few
// seeds, and the pipelined entry points against single hashes.

#include <gtest/gtest.h>
#include <randomx.h>

#include <cfenv>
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

// Throws on bad hex, so a damaged row fails the test instead of being hashed as some other input.
Bytes bytes_of(const std::string& hex) {
    auto bytes = from_hex(hex);
    if (!bytes)
        throw std::runtime_error("bad hex in randomx.txt: " + hex);
    return *bytes;
}

// A key's cache and programs, computing single items for the machine.
struct ItemSource {
    std::unique_ptr<rx::DatasetSource> source;

    // Builds the key's data at once, because compute() may be called from the first hash on. A
    // failed allocation throws, so an ItemSource that exists has a source.
    explicit ItemSource(const Bytes& key) {
        auto allocated = rx::DatasetSource::allocate(false);
        if (!allocated)
            throw std::runtime_error(allocated.error().message);
        source = std::move(allocated).value();
        source->build(key);
    }

    // The machine takes a plain function and a context pointer, so this is static and gets its
    // object back from the context. It asks for one item at a time and fixes the kernel, so the
    // items are computed the same way on every processor.
    static void compute(void* context, std::uint64_t item, std::uint8_t* out) {
        static_cast<ItemSource*>(context)->source->build_items(crypto::rx::DatasetKernel::Portable,
                                                               item, 1, out);
    }
};

// The machine is given the address of `items`, so `items` must outlive it; the tests declare it
// first, and it is therefore destroyed last. The function has to be set before the first hash,
// since a machine of this kind has no dataset to read.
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
    // Skipping in SetUp keeps the test body from running, so no machine is created on a processor
    // without AES-NI.
    void SetUp() override {
        if (!crypto::rx::aes_ni_here())
            GTEST_SKIP() << "our machine needs AES-NI";
    }
};

TEST_F(RandomXVmTest, EveryVectorMatches) {
    // Rows are grouped by the key's hex text because building a cache is the slow part: each key
    // is built once, and one machine then hashes all its inputs in turn. That also checks that a
    // hash leaves nothing behind that alters the next.
    std::map<std::string, std::vector<std::pair<Bytes, std::string>>> by_key;
    for (const auto& row : test::read_vector_file("randomx.txt"))
        by_key[row.at(0)].push_back({bytes_of(row.at(1)), row.at(2)});
    // Without this, an empty vector file would pass with nothing compared.
    ASSERT_FALSE(by_key.empty());
    for (const auto& [key, rows] : by_key) {
        ItemSource items(bytes_of(key));
        auto vm = computed_vm(items);
        for (const auto& [input, hash] : rows)
            EXPECT_EQ(hash_hex(*vm, input), hash) << "key " << key << " input " << to_hex(input);
    }
}

// The library's light-mode machine under one key: the oracle.
class LibraryLight {
  public:
    // The null dataset makes this a light-mode machine, which reads the cache; so the cache is
    // initialised with the key before the machine is created.
    explicit LibraryLight(const Bytes& key) : flags_(randomx_get_flags()) {
        cache_ = randomx_alloc_cache(flags_);
        if (cache_ == nullptr)
            throw std::runtime_error("no library cache");
        randomx_init_cache(cache_, key.data(), key.size());
        vm_ = randomx_create_vm(flags_, cache_, nullptr);
        if (vm_ == nullptr)
            throw std::runtime_error("no library machine");
    }
    // The machine uses the cache, so it goes first.
    ~LibraryLight() {
        randomx_destroy_vm(vm_);
        randomx_release_cache(cache_);
    }
    // A copy would release the same cache and machine twice.
    LibraryLight(const LibraryLight&) = delete;
    LibraryLight& operator=(const LibraryLight&) = delete;

    std::string hash_hex(const Bytes& input) {
        // data() of an empty vector may be null, so the empty input passes the address of a real
        // byte with length 0.
        static constexpr std::uint8_t kNothing = 0;
        std::uint8_t out[32];
        randomx_calculate_hash(vm_, input.empty() ? &kNothing : input.data(), input.size(), out);
        return to_hex(std::span<const std::uint8_t>(out, 32));
    }

  private:
    randomx_flags flags_;
    randomx_cache* cache_ = nullptr;
    randomx_vm* vm_ = nullptr;
};

// Random inputs of many lengths under a one-byte and a 60-byte key, hashed
// singly (one of them while the caller rounds downwards, which the machine
// neither inherits nor changes) and pipelined.
TEST_F(RandomXVmTest, RandomInputsHashAsTheLibraryDoes) {
    // The fixed seed gives the same bytes in each run, so a mismatch can be repeated. The
    // generator runs on between keys, so the second key gets other inputs than the first.
    std::mt19937_64 rng(12);
    const auto random_bytes = [&rng](std::size_t n) {
        Bytes b(n);
        for (auto& v : b)
            v = static_cast<std::uint8_t>(rng());
        return b;
    };
    for (const Bytes& key : {Bytes{0x5a}, random_bytes(60)}) {
        ItemSource items(key);
        LibraryLight library(key);
        auto vm = computed_vm(items);
        std::vector<Bytes> inputs;
        // The lengths include the empty input, the 76 bytes of a block blob, and 129, one byte
        // more than a 128-byte BLAKE2b block.
        for (std::size_t n : {0, 1, 43, 64, 65, 76, 129, 1000})
            inputs.push_back(random_bytes(n));
        // The library's hashes are all taken before the rounding mode is touched, so the reference
        // values do not depend on it.
        std::vector<std::string> expected;
        for (const auto& input : inputs)
            expected.push_back(library.hash_hex(input));

        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // Index 3 is the 64-byte input.
            const bool downward = i == 3;
            if (downward)
                std::fesetround(FE_DOWNWARD);
            const std::string ours = hash_hex(*vm, inputs[i]);
            if (downward) {
                // Read before the reset below, which would hide a mode changed by the machine. The
                // reset then lets the remaining inputs and the pipelined pass run with the usual
                // rounding.
                EXPECT_EQ(std::fegetround(), FE_DOWNWARD);
                std::fesetround(FE_TONEAREST);
            }
            EXPECT_EQ(ours, expected[i]) << "input of " << inputs[i].size() << " bytes";
        }

        std::vector<std::string> pipelined;
        std::uint8_t out[32];
        // Results lag one input behind: begin() takes input 0 and returns nothing, next() with
        // input i writes the hash of input i - 1, and finish() writes the last. The eight inputs
        // thus take one begin(), seven next() and one finish(), and give eight hashes in input
        // order.
        vm->begin(inputs[0]);
        for (std::size_t i = 1; i < inputs.size(); ++i) {
            vm->next(inputs[i], out);
            pipelined.push_back(to_hex(std::span<const std::uint8_t>(out, 32)));
        }
        vm->finish(out);
        pipelined.push_back(to_hex(std::span<const std::uint8_t>(out, 32)));
        EXPECT_EQ(pipelined, expected);
    }
}

}  // namespace
}  // namespace zol

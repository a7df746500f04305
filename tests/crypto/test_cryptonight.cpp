// CryptoNight slow hash: published and independent vectors on every path,
// variant aliases, the variant-2 square root, per-thread memory and the
// process switches.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cryptonight.hpp"
#include "crypto/cryptonight_math.hpp"
#include "crypto/cryptonight_paths.hpp"
#include "crypto/keccak.hpp"
#include "crypto/scratchpad.hpp"
#include "utils/hex.hpp"
#include "vector_file.hpp"

namespace zol::crypto {
namespace {

struct CnVector {
    int variant;
    std::uint64_t height;
    std::vector<std::uint8_t> input;
    std::string hash;
};

std::vector<CnVector> load_vectors(const std::string& file) {
    std::vector<CnVector> out;
    for (const auto& row : test::read_vector_file(file)) {
        if (row.size() != 4 || row[0].size() != 2 || row[0][0] != 'v')
            continue;
        CnVector v;
        v.variant = row[0][1] - '0';
        v.height = row[1] == "-" ? 0 : std::stoull(row[1]);
        if (row[2] != "-")
            v.input = from_hex(row[2]).value();
        v.hash = row[3];
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<CnVector> all_vectors() {
    auto vectors = load_vectors("cryptonight_published.txt");
    const auto more = load_vectors("cryptonight.txt");
    vectors.insert(vectors.end(), more.begin(), more.end());
    return vectors;
}

const CnVector& first_of_variant(const std::vector<CnVector>& vectors, int variant) {
    for (const auto& v : vectors) {
        if (v.variant == variant)
            return v;
    }
    throw std::runtime_error("no vector of variant " + std::to_string(variant));
}

std::string hash_hex(const CnVector& v, int variant, AesPath aes, bool jit) {
    std::uint8_t out[32] = {};
    cryptonight_hash_with(v.input.data(), v.input.size(), out, variant, 0, v.height, aes, jit);
    return to_hex(out);
}

struct Path {
    AesPath aes;
    bool jit;
    const char* name;
};

class CryptonightPaths : public ::testing::TestWithParam<Path> {};

// Each vector runs on both AES paths and, for variant 4, through both the
// compiled program and the interpreter (one pairing each keeps the run short).
TEST_P(CryptonightPaths, MatchesEveryVector) {
    const Path path = GetParam();
    if (path.aes == AesPath::Hardware && !cryptonight_hardware_aes_available()) {
        GTEST_SKIP() << "no AES instructions on this processor";
    }
    const auto vectors = all_vectors();
    ASSERT_EQ(vectors.size(), 30u);
    for (const auto& v : vectors) {
        SCOPED_TRACE("variant " + std::to_string(v.variant) + " height " +
                     std::to_string(v.height) + " input " + to_hex(v.input));
        EXPECT_EQ(hash_hex(v, v.variant, path.aes, path.jit), v.hash);
    }
}

INSTANTIATE_TEST_SUITE_P(, CryptonightPaths,
                         ::testing::Values(Path{AesPath::Software, false, "SoftwareAesInterpreter"},
                                           Path{AesPath::Hardware, true, "HardwareAesCompiled"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cryptonight, VariantAliasesHashAsTheirBase) {
    const auto vectors = all_vectors();
    struct Case {
        int base;
        int alias;
    };
    for (const Case c : {Case{2, 3}, Case{4, 5}, Case{4, 100}, Case{0, -1}}) {
        const CnVector& v = first_of_variant(vectors, c.base);
        SCOPED_TRACE("variant " + std::to_string(c.alias));
        std::uint8_t out[32] = {};
        cryptonight_hash(v.input.data(), v.input.size(), out, c.alias, 0, v.height);
        EXPECT_EQ(to_hex(out), v.hash);
    }
}

// The program kept for a height must also serve a later compiled run and
// a later interpreted run at the same height.
TEST(Cryptonight, ProgramReusedAcrossRunnersAtOneHeight) {
    const auto vectors = all_vectors();
    const CnVector& v = first_of_variant(vectors, 4);
    EXPECT_EQ(hash_hex(v, 4, AesPath::Software, false), v.hash);
    EXPECT_EQ(hash_hex(v, 4, AesPath::Hardware, true), v.hash);
    EXPECT_EQ(hash_hex(v, 4, AesPath::Hardware, false), v.hash);
}

TEST(Cryptonight, PrehashedTakesTheStateAsItIs) {
    const auto vectors = all_vectors();
    const CnVector& v = first_of_variant(vectors, 2);
    std::uint8_t state[200];
    keccak_state_hash(state, v.input.data(), v.input.size());
    std::uint8_t out[32] = {};
    cryptonight_hash(state, sizeof(state), out, 2, 1, 0);
    EXPECT_EQ(to_hex(out), v.hash);
}

TEST(CryptonightDeathTest, Variant1NeedsFortyThreeBytes) {
    const std::vector<std::uint8_t> short_input(42, 0x07);
    EXPECT_EXIT(
        {
            std::uint8_t out[32];
            cryptonight_hash(short_input.data(), short_input.size(), out, 1, 0, 0);
        },
        ::testing::ExitedWithCode(1), "^Cryptonight variant 1 needs at least 43 bytes of data$");

    const std::vector<std::uint8_t> exact(43, 0x07);
    std::uint8_t a[32] = {};
    std::uint8_t b[32] = {};
    cryptonight_hash(exact.data(), exact.size(), a, 1, 0, 0);
    cryptonight_hash_with(exact.data(), exact.size(), b, 1, 0, 0, AesPath::Software, false);
    EXPECT_EQ(to_hex(a), to_hex(b));
}

// Exact floor(sqrt(2^66 + 4n)) - 2^33, with 128-bit integers.
std::uint64_t exact_root(std::uint64_t n) {
    const unsigned __int128 x =
        (static_cast<unsigned __int128>(1) << 66) + 4 * static_cast<unsigned __int128>(n);
    auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<long double>(x)));
    while (static_cast<unsigned __int128>(r) * r > x)
        --r;
    while (static_cast<unsigned __int128>(r + 1) * (r + 1) <= x)
        ++r;
    return r - (std::uint64_t{1} << 33);
}

TEST(Variant2Sqrt, MatchesExactRootAtEdgesAndAtRandom) {
    std::vector<std::uint64_t> inputs = {0,
                                         1,
                                         2,
                                         3,
                                         ~std::uint64_t{0},
                                         ~std::uint64_t{0} - 1,
                                         std::uint64_t{1} << 63,
                                         (std::uint64_t{1} << 32) - 1};
    // Around each n where 2^66 + 4n reaches a new square m^2, m = 2^33 + t.
    std::mt19937_64 rng(12345);
    const std::uint64_t t_max = 3558067407ULL;  // (sqrt(2^67) - 2^33), rounded down
    std::vector<std::uint64_t> ts = {1, 2, 3, 4, 5, 1000, 1001, t_max - 1, t_max};
    for (int i = 0; i < 2000; ++i)
        ts.push_back(rng() % t_max + 1);
    for (const std::uint64_t t : ts) {
        const unsigned __int128 m = (static_cast<unsigned __int128>(1) << 33) + t;
        const unsigned __int128 excess = m * m - (static_cast<unsigned __int128>(1) << 66);
        const auto n = static_cast<std::uint64_t>((excess + 3) / 4);
        for (const std::uint64_t k : {n - 1, n, n + 1})
            inputs.push_back(k);
    }
    for (int i = 0; i < 20000; ++i)
        inputs.push_back(rng());
    for (const std::uint64_t n : inputs) {
        ASSERT_EQ(cn::variant2_sqrt(n), exact_root(n)) << "n = " << n;
    }
    EXPECT_EQ(cn::variant2_sqrt(0), 0u);
}

TEST(ThreadMemory, OneScratchpadPerThreadKeptAcrossHashes) {
    cryptonight_alloc_scratchpad();
    ASSERT_TRUE(thread_memory_allocated());
    const ThreadMemory& first = thread_memory();
    const std::uint8_t* pad = first.scratchpad;
    const void* code = first.code_page;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pad) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(code) % kCodePageSize, 0u);

    const std::vector<std::uint8_t> input(76, 0x11);
    std::uint8_t out[32];
    cryptonight_hash(input.data(), input.size(), out, 0, 0, 0);
    EXPECT_EQ(thread_memory().scratchpad, pad);
    EXPECT_EQ(thread_memory().code_page, code);

    const std::uint8_t* other = nullptr;
    bool other_allocated_before = true;
    std::thread([&] {
        other_allocated_before = thread_memory_allocated();
        std::uint8_t* mine = thread_memory().scratchpad;
        mine[0] = 1;  // the whole block is writable
        mine[kScratchpadSize - 1] = 1;
        other = mine;
    }).join();
    EXPECT_FALSE(other_allocated_before);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, pad);
}

TEST(CryptonightSwitches, ReadingOfTheEnvironmentValue) {
    struct Case {
        const char* value;
        int unset_value;
        int expected;
    };
    const Case cases[] = {
        {nullptr, 0, 0}, {nullptr, 1, 1}, {"0", 1, 0},  {"no", 1, 0},  {"0", 0, 0},
        {"1", 0, 1},     {"", 0, 1},      {"", 1, 1},   {"NO", 0, 1},  {"0 ", 0, 1},
        {"yes", 0, 1},   {"false", 0, 1}, {"00", 0, 1}, {"no ", 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cryptonight_switch_value(c.value, c.unset_value), c.expected)
            << "value " << (c.value ? "\"" + std::string(c.value) + "\"" : "unset");
    }
}

// The switches are read once per process, so each setting runs in a child.
TEST(CryptonightSwitchesDeathTest, EnvironmentPathsHashTheSame) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto vectors = all_vectors();
    const CnVector& v = first_of_variant(vectors, 4);
    for (const char* software : {"1", "no"}) {
        for (const char* jit : {"0", "yes"}) {
            SCOPED_TRACE(std::string("software ") + software + ", jit " + jit);
            EXPECT_EXIT(
                {
                    setenv("zol_USE_SOFTWARE_AES", software, 1);
                    setenv("zol_USE_CNV4_JIT", jit, 1);
                    std::uint8_t out[32];
                    cryptonight_hash(v.input.data(), v.input.size(), out, 4, 0, v.height);
                    std::exit(to_hex(out) == v.hash ? 0 : 3);
                },
                ::testing::ExitedWithCode(0), "");
        }
    }
}

}  // namespace
}  // namespace zol::crypto

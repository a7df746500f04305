// CryptoNight slow hash: published and independent vectors on every path and
// at every number of hashes in flight, the variant mapping, the variant-2
// square root, the hashing memory and what its code area holds, the
// huge-page line and the process switches.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/cryptonight.hpp"
#include "crypto/cryptonight_math.hpp"
#include "crypto/cryptonight_paths.hpp"
#include "crypto/huge_page_text.hpp"
#include "crypto/scratchpad.hpp"
#include "root_cases.hpp"
#include "utils/fatal.hpp"
#include "utils/hex.hpp"
#include "vector_file.hpp"

namespace zol::crypto {
namespace {

struct CnVector {
    CnVariant variant;
    std::uint64_t height;
    std::vector<std::uint8_t> input;
    std::string hash;
};

std::vector<CnVector> load_vectors(const std::string& file) {
    std::vector<CnVector> out;
    for (const auto& row : zol::test::read_vector_file(file)) {
        if (row.size() != 4 || row[0].size() != 2 || row[0][0] != 'v')
            continue;
        CnVector v;
        v.variant = cn_variant_from_number(row[0][1] - '0');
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

const CnVector& first_of_variant(const std::vector<CnVector>& vectors, CnVariant variant) {
    for (const auto& v : vectors) {
        if (v.variant == variant)
            return v;
    }
    throw std::runtime_error("no vector of variant " + std::to_string(cn_variant_number(variant)));
}

std::string describe(const CnVector& v) {
    return "variant " + std::to_string(cn_variant_number(v.variant)) + " height " +
           std::to_string(v.height) + " input " + to_hex(v.input);
}

// Hashes the inputs in one batch in `memory` and returns the lanes' hashes in hex.
std::vector<std::string> hash_batch(CryptoNightMemory& memory,
                                    const std::vector<std::vector<std::uint8_t>>& inputs,
                                    CnVariant variant, std::uint64_t height,
                                    CryptoNightPaths paths) {
    std::vector<const std::uint8_t*> pointers;
    for (const auto& input : inputs)
        pointers.push_back(input.data());
    std::uint8_t out[kMaxLanes][32] = {};
    cryptonight_hash_lanes(memory, pointers.data(), inputs.front().size(), out, inputs.size(),
                           variant, height, paths);
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < inputs.size(); ++i)
        hashes.push_back(to_hex(out[i]));
    return hashes;
}

struct Path {
    CryptoNightPaths paths;
    bool only_variant_r;  // the runner matters to CryptoNight-R alone
    const char* name;
};

class CryptonightPaths : public ::testing::TestWithParam<Path> {};

// Every vector in batches of 1 to 5 hashes. Vectors of one variant, height
// and length share batches, each lane with a different input where the group
// has several; a group smaller than the batch repeats its inputs. One memory
// hashes them all, so its code area changes variant, height and lanes
// between batches.
TEST_P(CryptonightPaths, EveryVectorInEveryLaneOfEveryBatchSize) {
    const Path path = GetParam();
    if (path.paths.aes == AesPath::Hardware && !cryptonight_hardware_aes_available()) {
        GTEST_SKIP() << "no AES instructions on this processor";
    }
    const auto vectors = all_vectors();
    ASSERT_EQ(vectors.size(), 30u);
    std::map<std::tuple<CnVariant, std::uint64_t, std::size_t>, std::vector<const CnVector*>>
        groups;
    for (const auto& v : vectors) {
        if (!path.only_variant_r || v.variant == CnVariant::R)
            groups[{v.variant, v.height, v.input.size()}].push_back(&v);
    }
    CryptoNightMemory memory;
    for (std::size_t lanes = 1; lanes <= kMaxLanes; ++lanes) {
        for (const auto& [key, group] : groups) {
            for (std::size_t first = 0; first < group.size(); first += lanes) {
                std::vector<std::vector<std::uint8_t>> inputs;
                for (std::size_t lane = 0; lane < lanes; ++lane)
                    inputs.push_back(group[(first + lane) % group.size()]->input);
                const auto hashes =
                    hash_batch(memory, inputs, std::get<0>(key), std::get<1>(key), path.paths);
                for (std::size_t lane = 0; lane < lanes; ++lane) {
                    const CnVector& v = *group[(first + lane) % group.size()];
                    EXPECT_EQ(hashes[lane], v.hash)
                        << describe(v) << ", lane " << lane << " of " << lanes;
                }
            }
        }
    }
}

// One blob with the nonces around the 32-bit wrap in one batch: the lanes
// with nonces 0, 1 and 2 give the vectors' hashes, the others the hashes the
// same blob gets alone.
TEST_P(CryptonightPaths, NoncesAcrossTheWrapInOneBatch) {
    const Path path = GetParam();
    if (path.paths.aes == AesPath::Hardware && !cryptonight_hardware_aes_available()) {
        GTEST_SKIP() << "no AES instructions on this processor";
    }
    const auto vectors = load_vectors("cryptonight.txt");
    const CnVariant variant = path.only_variant_r ? CnVariant::R : CnVariant::V2;
    const CnVector& base = first_of_variant(vectors, variant);
    const auto with_nonce = [&](std::uint32_t nonce) {
        std::vector<std::uint8_t> blob = base.input;
        for (int i = 0; i < 4; ++i)
            blob[39 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
        return blob;
    };
    std::vector<const CnVector*> known;
    for (const auto& v : vectors) {
        if (v.variant == variant && v.height == base.height && v.input.size() == base.input.size())
            known.push_back(&v);
    }
    const std::uint32_t nonces[] = {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1, 2};
    std::vector<std::vector<std::uint8_t>> inputs;
    for (const std::uint32_t nonce : nonces)
        inputs.push_back(with_nonce(nonce));
    CryptoNightMemory memory(inputs.size());
    const auto hashes = hash_batch(memory, inputs, variant, base.height, path.paths);
    for (std::size_t lane = 0; lane < inputs.size(); ++lane) {
        SCOPED_TRACE("nonce " + std::to_string(nonces[lane]));
        const auto it = std::find_if(known.begin(), known.end(),
                                     [&](const CnVector* v) { return v->input == inputs[lane]; });
        if (it != known.end()) {
            EXPECT_EQ(hashes[lane], (*it)->hash);
        } else {
            std::uint8_t alone[32];
            cryptonight_hash(inputs[lane].data(), inputs[lane].size(), alone, variant, base.height,
                             {AesPath::Software, ProgramRunner::Interpreter});
            EXPECT_EQ(hashes[lane], to_hex(alone));
        }
    }
    EXPECT_EQ(std::count_if(inputs.begin(), inputs.end(),
                            [&](const auto& input) {
                                return std::any_of(
                                    known.begin(), known.end(),
                                    [&](const CnVector* v) { return v->input == input; });
                            }),
              3)
        << "nonces 0, 1 and 2 of the blob are vectors";
}

INSTANTIATE_TEST_SUITE_P(
    , CryptonightPaths,
    ::testing::Values(
        Path{{AesPath::Software, ProgramRunner::Interpreter}, false, "SoftwareAesInterpreter"},
        Path{{AesPath::Hardware, ProgramRunner::Compiled}, false, "HardwareAesCompiled"},
        Path{{AesPath::Software, ProgramRunner::Compiled}, true, "SoftwareAesCompiled"},
        Path{{AesPath::Hardware, ProgramRunner::Interpreter}, true, "HardwareAesInterpreter"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CnVariantMapping, MajorVersionsAndHistoricalNumbers) {
    struct MajorCase {
        std::uint8_t major;
        CnVariant variant;
    };
    const MajorCase majors[] = {
        {0, CnVariant::V0}, {1, CnVariant::V0}, {5, CnVariant::V0},  {6, CnVariant::V0},
        {7, CnVariant::V1}, {8, CnVariant::V2}, {9, CnVariant::V2},  {10, CnVariant::R},
        {11, CnVariant::R}, {12, CnVariant::R}, {255, CnVariant::R},
    };
    for (const auto& c : majors)
        EXPECT_EQ(cn_variant_for_major_version(c.major), c.variant) << "major " << int{c.major};
    // The benchmarks build their blobs from the inverse.
    for (const CnVariant v : {CnVariant::V0, CnVariant::V1, CnVariant::V2, CnVariant::R})
        EXPECT_EQ(cn_variant_for_major_version(first_major_version_of(v)), v);

    struct NumberCase {
        int number;
        CnVariant variant;
    };
    const NumberCase numbers[] = {
        {INT_MIN, CnVariant::V0}, {-1, CnVariant::V0},     {0, CnVariant::V0}, {1, CnVariant::V1},
        {2, CnVariant::V2},       {3, CnVariant::V2},      {4, CnVariant::R},  {5, CnVariant::R},
        {249, CnVariant::R},      {INT_MAX, CnVariant::R},
    };
    for (const auto& c : numbers)
        EXPECT_EQ(cn_variant_from_number(c.number), c.variant) << "number " << c.number;
}

// One memory through a sequence of hashes whose code differs from the one
// before in one respect each (variant, height, lanes, AES path or runner):
// every hash is right, so the code area is never taken for holding code it
// does not hold. The kept program of a height serves a compiled run and an
// interpreted one alike.
TEST(CryptoNightMemory, CodeAreaFollowsWhatIsHashed) {
    if (!cryptonight_hardware_aes_available())
        GTEST_SKIP() << "no AES instructions on this processor";
    const auto vectors = all_vectors();
    const auto of = [&](CnVariant variant, std::uint64_t height) -> const CnVector& {
        for (const auto& v : vectors) {
            if (v.variant == variant && (variant != CnVariant::R || v.height == height))
                return v;
        }
        throw std::runtime_error("no vector of height " + std::to_string(height));
    };
    const CryptoNightPaths loop{AesPath::Hardware, ProgramRunner::Compiled};
    const CryptoNightPaths called{AesPath::Software, ProgramRunner::Compiled};
    const CryptoNightPaths interpreted{AesPath::Hardware, ProgramRunner::Interpreter};
    struct Step {
        const CnVector& vector;
        std::size_t lanes;
        CryptoNightPaths paths;
    };
    const CnVector& r1 = of(CnVariant::R, 1806260);
    const CnVector& r2 = of(CnVariant::R, 1806261);
    const CnVector& v0 = of(CnVariant::V0, 0);
    const CnVector& v2 = of(CnVariant::V2, 0);
    const Step steps[] = {
        {r1, 2, loop},   {r2, 2, loop},        {r2, 3, loop},   {r2, 3, called},
        {r2, 3, loop},   {r2, 3, interpreted}, {r1, 3, loop},   {v2, 3, loop},
        {v2, 4, loop},   {v0, 2, loop},        {v0, 1, loop},   {r1, 1, loop},
        {r1, 1, called}, {v2, 1, loop},        {r1, 1, called}, {v0, 1, loop},
    };
    CryptoNightMemory memory;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": " + describe(step.vector) + ", lanes " +
                     std::to_string(step.lanes));
        const std::vector<std::vector<std::uint8_t>> inputs(step.lanes, step.vector.input);
        for (const auto& hash :
             hash_batch(memory, inputs, step.vector.variant, step.vector.height, step.paths))
            EXPECT_EQ(hash, step.vector.hash);
    }
}

// Callers check lengths; a short variant-1 input that gets through anyway
// stops the process with the reason rather than reading past the input.
TEST(CryptonightDeathTest, Variant1NeedsFortyThreeBytes) {
    const std::vector<std::uint8_t> short_input(42, 0x07);
    EXPECT_EXIT(
        {
            std::uint8_t out[32];
            cryptonight_hash(short_input.data(), short_input.size(), out, CnVariant::V1, 0);
        },
        ::testing::ExitedWithCode(exit_code(ExitStatus::Fatal)),
        "Cryptonight variant 1 needs at least 43 bytes of data");

    const std::vector<std::uint8_t> exact(43, 0x07);
    std::uint8_t a[32] = {};
    std::uint8_t b[32] = {};
    cryptonight_hash(exact.data(), exact.size(), a, CnVariant::V1, 0);
    cryptonight_hash(exact.data(), exact.size(), b, CnVariant::V1, 0,
                     {AesPath::Software, ProgramRunner::Interpreter});
    EXPECT_EQ(to_hex(a), to_hex(b));
}

TEST(Variant2Sqrt, MatchesExactRootAtEdgesAndAtRandom) {
    for (const std::uint64_t n : test::root_cases()) {
        ASSERT_EQ(cn::variant2_sqrt(n), test::exact_root(n)) << "n = " << n;
    }
    EXPECT_EQ(cn::variant2_sqrt(0), 0u);
}

// A memory keeps its scratchpads and code area across hashes and grows,
// keeping the scratchpads it has, when a hash needs more lanes; it never
// shrinks.
TEST(CryptoNightMemory, KeepsItsScratchpadsAndGrowsForMoreLanes) {
    CryptoNightMemory memory;
    ASSERT_EQ(memory.scratchpad_count(), 1u);
    std::uint8_t* const pad = memory.scratchpad(0);
    void* const code = memory.code_area();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pad) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(code) % kCodePageSize, 0u);
    pad[0] = 1;  // the whole block is writable
    pad[kScratchpadSize - 1] = 1;

    const std::vector<std::vector<std::uint8_t>> inputs(3, std::vector<std::uint8_t>(76, 0x11));
    hash_batch(memory, inputs, CnVariant::V0, 0, cryptonight_process_paths());
    EXPECT_EQ(memory.scratchpad_count(), 3u);
    EXPECT_EQ(memory.scratchpad(0), pad);
    EXPECT_EQ(memory.code_area(), code);
    EXPECT_NE(memory.scratchpad(1), memory.scratchpad(2));
    EXPECT_NE(memory.scratchpad(1), pad);

    memory.reserve(2);
    EXPECT_EQ(memory.scratchpad_count(), 3u);
    EXPECT_EQ(memory.scratchpad(0), pad);
}

// The report counts the scratchpads of every memory while it exists and
// forgets them when it is destroyed.
TEST(CryptoNightMemory, ReportCountsTheScratchpadsOfLiveMemories) {
    const HugePageReport before = huge_page_report();
    HugePageReport during;
    {
        const CryptoNightMemory one;
        CryptoNightMemory other(2);
        other.reserve(3);
        during = huge_page_report();
    }
    EXPECT_EQ(during.total(), before.total() + 4);
    EXPECT_EQ(huge_page_report(), before);
}

// Caps the address space just above what the process uses, then asks for a
// memory of five scratchpads: 3 when that throws std::bad_alloc, 0 when it
// does not.
[[noreturn]] void allocate_under_a_cap() {
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    rlimit cap{};
    cap.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + kScratchpadSize / 2;
    cap.rlim_max = cap.rlim_cur;
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0)
        std::_Exit(2);
    try {
        const CryptoNightMemory memory(kMaxLanes);
    } catch (const std::bad_alloc&) {
        std::_Exit(3);
    }
    std::_Exit(0);
}

// Scratchpads that cannot be had are the caller's error to handle, not the
// end of the process.
TEST(CryptoNightMemoryDeathTest, NoMemoryThrowsRatherThanEnding) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kSanitized = true;
#else
    constexpr bool kSanitized = false;
#endif
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers reserve address space of their own";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(allocate_under_a_cap(), ::testing::ExitedWithCode(3), "");
}

TEST(HugePageLine, TextFromTheReport) {
    struct Case {
        HugePageReport report;
        std::size_t configured;
        bool warning;
        const char* text;
    };
    const Case cases[] = {
        {{0, 6, 0}, 6, false, "Huge pages: 6/6 scratchpads (transparent)"},
        {{6, 0, 0}, 6, false, "Huge pages: 6/6 scratchpads (reserved)"},
        {{2, 3, 1}, 6, false, "Huge pages: 5/6 scratchpads (2 reserved, 3 transparent)"},
        {{0, 1, 5}, 6, false, "Huge pages: 1/6 scratchpads (transparent)"},
        {{0, 0, 6},
         6,
         true,
         "Huge pages: 0/6 scratchpads (none); reserve them with: sysctl -w vm.nr_hugepages=6"},
        // Sized for the configuration even before every thread has allocated.
        {{0, 0, 2},
         10,
         true,
         "Huge pages: 0/2 scratchpads (none); reserve them with: sysctl -w vm.nr_hugepages=10"},
    };
    for (const Case& c : cases) {
        const HugePageLine line = huge_page_line(c.report, c.configured);
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.warning, c.warning) << c.text;
    }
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
    const CnVector& v = first_of_variant(vectors, CnVariant::R);
    for (const char* software : {"1", "no"}) {
        for (const char* jit : {"0", "yes"}) {
            SCOPED_TRACE(std::string("software ") + software + ", jit " + jit);
            EXPECT_EXIT(
                {
                    setenv("zol_USE_SOFTWARE_AES", software, 1);
                    setenv("zol_USE_CNV4_JIT", jit, 1);
                    std::uint8_t out[32];
                    cryptonight_hash(v.input.data(), v.input.size(), out, CnVariant::R, v.height);
                    std::exit(to_hex(out) == v.hash ? 0 : 3);
                },
                ::testing::ExitedWithCode(0), "");
        }
    }
}

}  // namespace
}  // namespace zol::crypto

// The compiled dataset programs' code area: run through a read-execute view
// and written through another, read-write one, so no page of it is writable
// and executable at once. Each form's items equal the portable interpreter's
// over ranges that cut its batches and the dataset's end (the interpreter and
// the default form are compared with the library in
// tests/pow/dataset_builder_test.cpp).

#include "crypto/dataset_jit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/argon2_fill.hpp"
#include "crypto/dataset_kernel.hpp"

#include "mapped_memory.hpp"

namespace zol::crypto::rx {
namespace {

TEST(DatasetJit, CompilesIntoAnAreaNeverWritableAndExecutable) {
    const auto jit = DatasetJit::create();
    ASSERT_NE(jit, nullptr) << "no dual-mapped code area";
    const std::string key = "test key 000";
    ASSERT_TRUE(jit->compile(generate_superscalar_programs(
        {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()})));
    EXPECT_TRUE(jit->compiled());
    ASSERT_NE(jit->code(), jit->writable_view());
    const auto* code = static_cast<const std::uint8_t*>(jit->code());
    const auto* writable = static_cast<const std::uint8_t*>(jit->writable_view());
    for (std::size_t at = 0; at < DatasetJit::kSlotSize * kSuperscalarPrograms; at += 4096) {
        EXPECT_EQ(test::page_permissions(code + at).substr(0, 3), "r-x") << at;
        EXPECT_EQ(test::page_permissions(writable + at).substr(0, 3), "rw-") << at;
    }
}

using Form = DatasetJit::Form;

struct CacheAndPrograms {
    test::MappedMemory cache{kCacheBytes};
    SuperscalarPrograms programs;
};

const CacheAndPrograms& key_material() {
    static const auto made = [] {
        auto m = std::make_unique<CacheAndPrograms>();
        const std::string key = "test key 000";
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(key.data()),
                                                  key.size());
        fill_argon2_cache(bytes, reinterpret_cast<std::uint64_t*>(m->cache.get()),
                          __builtin_cpu_supports("avx2") != 0);
        m->programs = generate_superscalar_programs(bytes);
        return m;
    }();
    return *made;
}

class DatasetJitForms : public testing::TestWithParam<Form> {};

TEST_P(DatasetJitForms, ComputeTheInterpretersItems) {
    const Form form = GetParam();
    if (form == Form::Mixed && __builtin_cpu_supports("avx2") == 0)
        GTEST_SKIP() << "the mixed form needs AVX2";
    const auto jit = DatasetJit::create();
    ASSERT_NE(jit, nullptr) << "no dual-mapped code area";
    const CacheAndPrograms& m = key_material();
    ASSERT_TRUE(jit->compile(m.programs, form));
    ASSERT_EQ(jit->form(), form);
    const auto* cache = reinterpret_cast<const std::uint64_t*>(m.cache.get());
    // The last item of the dataset (its 34078719 items; the cache lines wrap).
    constexpr std::uint64_t kItems = 34078719;
    struct Range {
        std::uint64_t first, count;
    };
    // Single items, counts that are no multiple of a record's items, and
    // more than one batch (64 records of 1 or 5 items).
    for (const Range r :
         {Range{0, 1}, Range{3, 7}, Range{61, 333}, Range{1000, 641}, Range{kItems - 701, 701}}) {
        std::vector<std::uint8_t> ours(r.count * 64 + 64, 0xEE);
        std::vector<std::uint8_t> expected(r.count * 64);
        jit->compute(cache, r.first, r.count, ours.data());
        compute_dataset_items(DatasetKernel::Portable, cache, m.programs, r.first, r.count,
                              expected.data());
        for (std::uint64_t i = 0; i < r.count; ++i)
            ASSERT_EQ(std::memcmp(ours.data() + 64 * i, expected.data() + 64 * i, 64), 0)
                << "item " << r.first + i << " of " << r.first << "+" << r.count;
        // Nothing past the range is written.
        for (std::size_t b = r.count * 64; b < ours.size(); ++b)
            ASSERT_EQ(ours[b], 0xEE) << r.first << "+" << r.count;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, DatasetJitForms, testing::Values(Form::Scalar, Form::Mixed),
                         [](const auto& info) {
                             return info.param == Form::Scalar ? "Scalar" : "Mixed";
                         });

}  // namespace
}  // namespace zol::crypto::rx

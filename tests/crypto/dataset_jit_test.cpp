// The compiled dataset programs' code area: run through a read-execute view
// and written through another, read-write one, so no page of it is writable
// and executable at once. (The items it computes are compared with the
// library's in tests/pow/dataset_builder_test.cpp.)

#include "crypto/dataset_jit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

}  // namespace
}  // namespace zol::crypto::rx

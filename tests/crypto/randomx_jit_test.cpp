// The RandomX program compiler's code area: two views of the same pages, one
// read-write and one read-execute, never one both; and random programs
// compile within the emitter (which refuses the stack pointer as an operand),
// so every program word decodes to code the machine can run.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "crypto/randomx_jit.hpp"

namespace zol::crypto::rx {
namespace {

// The permissions ("r-xs", "rw-p", ...) of the mapping that holds `address`.
std::string permissions_of(const void* address) {
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr)
        return "";
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    char line[512];
    std::string found;
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s", &start, &end, perms) == 3 &&
            start <= target && target < end) {
            found = perms;
            break;
        }
    }
    std::fclose(maps);
    return found;
}

Program random_program(std::mt19937_64& rng) {
    Program p{};
    for (auto& q : p.entropy)
        q = rng();
    for (auto& w : p.code)
        w = rng();
    return p;
}

TEST(RandomXJit, CodeAreaIsNeverWritableAndExecutableAtOnce) {
    for (const auto items : {ProgramJit::Items::Memory, ProgramJit::Items::Computed}) {
        auto jit = ProgramJit::create(items);
        ASSERT_NE(jit, nullptr);
        std::mt19937_64 rng(1);
        ASSERT_TRUE(jit->compile(random_program(rng)));
        const std::string run = permissions_of(jit->code());
        const std::string write = permissions_of(jit->writable_view());
        ASSERT_FALSE(run.empty());
        EXPECT_EQ(run.substr(0, 3), "r-x");
        if (jit->dual_mapped()) {
            EXPECT_EQ(write.substr(0, 3), "rw-");
            // One set of pages: what was written is what runs.
            EXPECT_EQ(0, std::memcmp(jit->code(), jit->writable_view(), jit->code_size()));
        }
        EXPECT_EQ(run.find('w'), std::string::npos);
        EXPECT_EQ(write.find('x'), std::string::npos);
    }
}

TEST(RandomXJit, EveryRandomProgramCompiles) {
    std::mt19937_64 rng(2026);
    for (const auto items : {ProgramJit::Items::Memory, ProgramJit::Items::Computed}) {
        auto jit = ProgramJit::create(items);
        ASSERT_NE(jit, nullptr);
        std::size_t largest = 0;
        for (int i = 0; i < 300; ++i) {
            ASSERT_TRUE(jit->compile(random_program(rng))) << "program " << i;
            largest = std::max(largest, jit->code_size());
        }
        EXPECT_LT(largest, ProgramJit::kAreaSize);
    }
    // Programs of a single instruction kind, every opcode, with every register.
    auto jit = ProgramJit::create(ProgramJit::Items::Memory);
    for (unsigned opcode = 0; opcode < 256; ++opcode) {
        Program p = random_program(rng);
        for (auto& w : p.code)
            w = (w & ~0xFFULL) | opcode;
        ASSERT_TRUE(jit->compile(p)) << "opcode " << opcode;
    }
}

}  // namespace
}  // namespace zol::crypto::rx

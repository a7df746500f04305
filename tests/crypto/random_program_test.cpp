// CryptoNight-R programs: generator invariants, interpreter semantics, and the
// compiled code agreeing with the interpreter.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/random_program.hpp"
#include "mapped_memory.hpp"

namespace zol::crypto {
namespace {

using Program = std::array<random_instruction, kRandomProgramSize>;
using Regs = std::array<std::uint32_t, 9>;

// Gives the heights 0 to 2000 in order, then six larger ones. The lane test keeps the first 300
// entries and counts on them being 0 to 299, so new heights belong at the end.
std::vector<std::uint64_t> test_heights() {
    std::vector<std::uint64_t> heights;
    for (std::uint64_t h = 0; h <= 2000; ++h)
        heights.push_back(h);
    // 0xFFFFFFFF and 0x100000000 sit on either side of the 32-bit limit, and the last two values
    // fill the upper half of the height as well.
    for (std::uint64_t h : {1806260ULL, 1806261ULL, 0xFFFFFFFFULL, 0x100000000ULL,
                            0x123456789ABCDEFULL, 0xFFFFFFFFFFFFFFFFULL}) {
        heights.push_back(h);
    }
    return heights;
}

// One anonymous page for compiled code, as a thread's code page would be.
class CodePage : public test::MappedMemory {
  public:
    // The size equals the 4096 that the tests pass to the compiler as the room it may use.
    CodePage() : MappedMemory(4096) {}
    // Only casts the page address, so the result may be called only after a compilation into this
    // page has succeeded. A later compilation into the same page changes what an earlier pointer
    // runs.
    CompiledProgram fn() const { return reinterpret_cast<CompiledProgram>(get()); }
};

// Fills all nine registers, the read-only r4..r8 included. Callers seed the generator with a
// constant, so a failing case comes back on the next run.
Regs random_regs(std::mt19937& rng) {
    Regs r{};
    for (auto& v : r)
        v = static_cast<std::uint32_t>(rng());
    return r;
}

// Runs the program both ways on the same registers and checks they agree and
// that r4..r8 survive.
void expect_jit_matches(const Program& p, const CodePage& page, const Regs& start,
                        const std::string& what) {
    // A failed ASSERT leaves only this helper, not the test that called it. It keeps the code
    // below from jumping into a page that holds no program, or an earlier one.
    ASSERT_EQ(random_program_compile(p.data(), page.get(), 4096), 0) << what;
    Regs interpreted = start;
    Regs compiled = start;
    random_program_run(p.data(), interpreted.data());
    page.fn()(compiled.data());
    EXPECT_EQ(interpreted, compiled) << what;
    // Checking the interpreter's copy is enough, because the comparison above already ties the
    // compiled result to it.
    for (int i = 4; i < 9; ++i) {
        EXPECT_EQ(interpreted[i], start[i]) << what << " r" << i;
    }
}

// Appends the RET that ends a program, so callers list only the working instructions. The list
// must be shorter than kRandomProgramSize to leave a slot for it.
Program make_program(std::initializer_list<random_instruction> ins) {
    Program p{};
    std::size_t i = 0;
    for (const auto& x : ins)
        p[i++] = x;
    p[i] = {RET, 0, 0, 0};
    return p;
}

// The generator returns the number of instructions before the RET, so p[n] is the RET itself. The
// bounds on n are fatal checks because n is used as an index afterwards.
TEST(RandomProgramGenerate, ProgramsAreWellFormedAndDeterministic) {
    for (std::uint64_t h : test_heights()) {
        Program p{};
        const int n = random_program_generate(p.data(), h);
        ASSERT_GE(n, 60) << h;
        ASSERT_LE(n, 70) << h;
        EXPECT_EQ(p[n].opcode, RET) << h;
        EXPECT_EQ(p[n].dst, 0) << h;
        EXPECT_EQ(p[n].src, 0) << h;
        EXPECT_EQ(p[n].c, 0u) << h;

        bool reads_r8 = false;
        for (int i = 0; i < n; ++i) {
            const auto& ins = p[i];
            // Relies on the numbering of the opcodes, with XOR the highest that may stand before
            // the RET. A working opcode numbered above XOR would need this bound moved.
            ASSERT_LE(ins.opcode, XOR) << h << " #" << i;
            // Programs write r0..r3 only but may read all nine registers, which is why r4..r8 keep
            // their values through a run.
            EXPECT_LE(ins.dst, 3) << h << " #" << i;
            EXPECT_LE(ins.src, 8) << h << " #" << i;
            // With equal operands SUB and XOR would always give 0 and wipe out the register, and
            // ADD would merely double it. MUL and the rotations may use one register for both.
            if (ins.opcode == ADD || ins.opcode == SUB || ins.opcode == XOR) {
                EXPECT_NE(ins.src, ins.dst) << h << " #" << i;
            }
            // ADD is the one instruction with a constant; the field must stay zero in the others.
            if (ins.opcode != ADD) {
                EXPECT_EQ(ins.c, 0u) << h << " #" << i;
            }
            reads_r8 = reads_r8 || ins.src == 8;
        }
        EXPECT_TRUE(reads_r8) << h;

        Program again{};
        ASSERT_EQ(random_program_generate(again.data(), h), n) << h;
        // Runs to n inclusive so that the RET is compared too.
        for (int i = 0; i <= n; ++i) {
            EXPECT_EQ(again[i].opcode, p[i].opcode);
            EXPECT_EQ(again[i].dst, p[i].dst);
            EXPECT_EQ(again[i].src, p[i].src);
            EXPECT_EQ(again[i].c, p[i].c);
        }
    }
}

// The two heights share their low 32 bits, both 5, so a generator that cut the height to 32 bits
// would give the same program twice.
TEST(RandomProgramGenerate, HeightBitsAbove32Matter) {
    Program a{};
    Program b{};
    const int na = random_program_generate(a.data(), 5);
    const int nb = random_program_generate(b.data(), 5 + (1ULL << 32));
    bool differ = na != nb;
    // Stops at the first difference, which also keeps a later equal instruction from setting the
    // flag back to false. When the lengths differ the loop does not run, so na is a valid bound
    // for both programs.
    for (int i = 0; !differ && i < na; ++i) {
        differ = a[i].opcode != b[i].opcode || a[i].dst != b[i].dst || a[i].src != b[i].src ||
                 a[i].c != b[i].c;
    }
    EXPECT_TRUE(differ);
}

// Each case runs one instruction with r0 as destination and r5 as source, first in the interpreter
// against a known result, then compiled against the interpreter.
TEST(RandomProgramRun, InstructionSemantics) {
    struct Case {
        const char* name;
        random_instruction ins;
        std::uint32_t dst_before;
        std::uint32_t src_value;  // value of r5
        std::uint32_t expected;
    };
    // Arithmetic is modulo 2^32: 0x80000001 * 3 is 0x180000003, which leaves 0x80000003, and 10 +
    // 5 + 0xFFFFFFFF leaves 14. Rotations use the low five bits of the count: 36 acts as 4, and
    // 0xFFFFFFFC acts as 28, so rotating left by it equals rotating right by 4.
    const Case cases[] = {
        {"mul wraps", {MUL, 0, 5, 0}, 0x80000001u, 3, 0x80000003u},
        {"add with constant wraps", {ADD, 0, 5, 0xFFFFFFFFu}, 10, 5, 14},
        {"sub wraps", {SUB, 0, 5, 0}, 1, 2, 0xFFFFFFFFu},
        {"xor", {XOR, 0, 5, 0}, 0xF0F0F0F0u, 0xFF00FF00u, 0x0FF00FF0u},
        {"ror", {ROR, 0, 5, 0}, 0x00000001u, 1, 0x80000000u},
        {"rol", {ROL, 0, 5, 0}, 0x80000000u, 1, 0x00000001u},
        {"ror by 0 is identity", {ROR, 0, 5, 0}, 0x12345678u, 0, 0x12345678u},
        {"rol by 32 is identity", {ROL, 0, 5, 0}, 0x12345678u, 32, 0x12345678u},
        {"ror count taken mod 32", {ROR, 0, 5, 0}, 0x12345678u, 36, 0x81234567u},
        {"rol count taken mod 32", {ROL, 0, 5, 0}, 0x12345678u, 0xFFFFFFFCu, 0x81234567u},
    };
    CodePage page;
    ASSERT_NE(page.get(), nullptr);
    for (const auto& c : cases) {
        const Program p = make_program({c.ins});
        Regs r{};
        r[0] = c.dst_before;
        r[5] = c.src_value;
        // The run below changes r in place, so the starting values are kept for the compiled
        // comparison.
        const Regs start = r;
        random_program_run(p.data(), r.data());
        EXPECT_EQ(r[0], c.expected) << c.name;
        expect_jit_matches(p, page, start, c.name);
    }
}

TEST(RandomProgramRun, StopsAtRet) {
    // The ADD takes slot 0 and the RET slot 1, which makes slot 2 the first one past the end.
    Program p = make_program({{ADD, 1, 5, 1}});
    p[2] = {XOR, 1, 6, 0};  // after the RET: must not run
    Regs r{};
    r[5] = 7;
    r[6] = 0xFFFF;
    random_program_run(p.data(), r.data());
    // 0 + 7 + 1 gives 8. Had the XOR with 0xFFFF run as well, r1 would be 0xFFF7.
    EXPECT_EQ(r[1], 8u);
}

// Programs that exercise the compiler's reuse of the rotation count in ecx:
// every write to the register ecx was loaded from must force a reload.
TEST(RandomProgramCompile, RotationCountReuseMatchesInterpreter) {
    struct Case {
        const char* name;
        // The list does not own its elements. They live as long as the `cases` array below, so a
        // Case must not outlive it.
        std::initializer_list<random_instruction> ins;
    };
    // In "source rotated by itself" with r1 = 5, the first step turns r1 into 0x28000000, whose
    // low five bits are 0. The second rotation must then be by 0, while a stale count would rotate
    // by 5. The constants 0x7F and 0xFFFFFF80 (-128) are the ends of a signed byte, and 0x80 is
    // the first value past it.
    const Case cases[] = {
        {"same source twice", {{ROR, 0, 5, 0}, {ROL, 1, 5, 0}}},
        {"source rewritten in between", {{ROR, 0, 1, 0}, {ADD, 1, 2, 7}, {ROR, 3, 1, 0}}},
        {"source rotated by itself", {{ROR, 1, 1, 0}, {ROL, 2, 1, 0}}},
        {"rotation writes the count source", {{ROR, 0, 2, 0}, {ROL, 2, 3, 0}, {ROR, 1, 2, 0}}},
        {"mul into count source", {{ROL, 3, 0, 0}, {MUL, 0, 0, 0}, {ROL, 2, 0, 0}}},
        {"r8 slots", {{ADD, 0, 8, 0x80}, {SUB, 1, 8, 0}, {XOR, 2, 8, 0}, {ROR, 3, 8, 0}}},
        {"small and large constants",
         {{ADD, 0, 1, 0x7F}, {ADD, 1, 2, 0xFFFFFF80u}, {ADD, 2, 3, 0}}},
    };
    CodePage page;
    ASSERT_NE(page.get(), nullptr);
    std::mt19937 rng(42);
    for (const auto& c : cases) {
        // Random registers vary the rotation counts, since a stale count can go unnoticed when old
        // and new agree in their low five bits.
        for (int trial = 0; trial < 20; ++trial) {
            expect_jit_matches(make_program(c.ins), page, random_regs(rng), c.name);
        }
    }
}

TEST(RandomProgramCompile, GeneratedProgramsMatchInterpreter) {
    CodePage page;
    ASSERT_NE(page.get(), nullptr);
    std::mt19937 rng(7);
    for (std::uint64_t h : test_heights()) {
        Program p{};
        random_program_generate(p.data(), h);
        expect_jit_matches(p, page, random_regs(rng), "height " + std::to_string(h));
        // Needed because a fatal failure inside expect_jit_matches returns to this loop instead of
        // ending the test.
        if (HasFatalFailure() || HasNonfatalFailure())
            break;  // one report is enough
    }
}

// The code compiled for several lanes runs the program on each lane's
// registers as the interpreter does, lanes not mixing, r4..r8 untouched.
TEST(RandomProgramCompile, LanesMatchInterpreterLaneByLane) {
    CodePage page;
    ASSERT_NE(page.get(), nullptr);
    std::mt19937 rng(11);
    std::vector<std::uint64_t> heights = test_heights();
    // Cutting the list also drops the large heights at its end, so three of them are added again
    // below.
    heights.resize(300);  // 0..299; the one-lane test covers the rest
    for (const std::uint64_t h : {1806260ULL, 0x100000000ULL, 0xFFFFFFFFFFFFFFFFULL})
        heights.push_back(h);
    for (std::size_t lanes = 1; lanes <= kMaxProgramLanes; ++lanes) {
        for (const std::uint64_t h : heights) {
            Program p{};
            random_program_generate(p.data(), h);
            ASSERT_EQ(random_program_compile_lanes(p.data(), lanes, page.get(), 4096), 0)
                << "height " << h << ", " << lanes << " lanes";
            std::vector<Regs> start(lanes);
            for (auto& regs : start)
                regs = random_regs(rng);
            // Lanes lie one after another, nine words each: register r of lane k is word 9 * k +
            // r, so r4 of lane 2 is word 22.
            std::vector<std::uint32_t> packed;
            for (const auto& regs : start)
                packed.insert(packed.end(), regs.begin(), regs.end());
            // One call advances all lanes in place. The starting values stay in `start` for the
            // interpreter.
            page.fn()(packed.data());
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                Regs expected = start[lane];
                random_program_run(p.data(), expected.data());
                const Regs got = [&] {
                    Regs r{};
                    std::copy_n(packed.begin() + static_cast<std::ptrdiff_t>(9 * lane), 9,
                                r.begin());
                    return r;
                }();
                ASSERT_EQ(got, expected) << "height " << h << ", lane " << lane << " of " << lanes;
            }
        }
    }
}

// Seventy of the longest instructions on the most lanes still fit a page.
TEST(RandomProgramCompile, LongestProgramOnMostLanesFits) {
    CodePage page;
    ASSERT_NE(page.get(), nullptr);
    Program p{};
    // The destination cycles through r0..r3, the only registers a program may write.
    for (int i = 0; i < 70; ++i)
        p[i] = {ADD, static_cast<std::uint8_t>(i % 4), 8, 0x12345678u};
    p[70] = {RET, 0, 0, 0};
    EXPECT_EQ(random_program_compile_lanes(p.data(), kMaxProgramLanes, page.get(), 4096), 0);
    // The lane count must lie in 1..kMaxProgramLanes; the values just outside both ends are
    // refused.
    EXPECT_NE(random_program_compile_lanes(p.data(), 0, page.get(), 4096), 0);
    EXPECT_NE(random_program_compile_lanes(p.data(), kMaxProgramLanes + 1, page.get(), 4096), 0);
}

TEST(RandomProgramCompile, RepeatedRotationSourceLoadsCountOnce) {
    CodePage page;
    ASSERT_NE(page.get(), nullptr);
    // Tries sizes upwards from 1 and returns the first that compiles. It ends only for a program
    // the compiler accepts, so pass valid ones.
    auto code_size = [&](const Program& p) {
        // The code size is the smallest page size the compiler accepts.
        std::size_t n = 1;
        while (random_program_compile(p.data(), page.get(), n) != 0)
            ++n;
        return n;
    };
    const std::size_t shared = code_size(make_program({{ROR, 0, 5, 0}, {ROL, 1, 5, 0}}));
    const std::size_t distinct = code_size(make_program({{ROR, 0, 5, 0}, {ROL, 1, 6, 0}}));
    // The programs differ only in the source of the second rotation, so the shorter code comes
    // from not loading the same count again.
    EXPECT_LT(shared, distinct);
}

using test::page_permissions;

TEST(RandomProgramCompile, PageIsExecutableButNotWritableAfterwards) {
    CodePage page;
    ASSERT_NE(page.get(), nullptr);
    Program p{};
    random_program_generate(p.data(), 1806260);
    ASSERT_EQ(random_program_compile(p.data(), page.get(), 4096), 0);
    // Only the first three characters matter here; the fourth tells private from shared mappings.
    EXPECT_EQ(page_permissions(page.get()).substr(0, 3), "r-x");
    // Recompiling into the same (now read-execute) page works.
    ASSERT_EQ(random_program_compile(p.data(), page.get(), 4096), 0);
    EXPECT_EQ(page_permissions(page.get()).substr(0, 3), "r-x");
}

TEST(RandomProgramCompile, RefusesWhatItCannotCompile) {
    CodePage page;
    ASSERT_NE(page.get(), nullptr);
    Program good{};
    random_program_generate(good.data(), 1);

    EXPECT_EQ(random_program_compile(good.data(), page.get(), 16), -1) << "does not fit";
    // 16 + 4000 stays inside the page, so the address is at fault here and not the length.
    EXPECT_EQ(random_program_compile(good.data(), page.get() + 16, 4000), -1) << "unaligned page";

    // A page whose protection cannot be changed (here: no longer mapped).
    void* gone = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    ASSERT_EQ(munmap(gone, 4096), 0);
    EXPECT_EQ(random_program_compile(good.data(), gone, 4096), -1) << "mprotect fails";

    Program bad = make_program({{ADD, 4, 1, 0}});
    EXPECT_EQ(random_program_compile(bad.data(), page.get(), 4096), -1) << "dst r4";
    bad = make_program({{ADD, 0, 9, 0}});
    EXPECT_EQ(random_program_compile(bad.data(), page.get(), 4096), -1) << "src r9";
    bad = make_program({{7, 0, 1, 0}});
    EXPECT_EQ(random_program_compile(bad.data(), page.get(), 4096), -1) << "unknown opcode";
    Program no_ret{};
    // Every slot holds a valid instruction, which leaves the absent RET as the only reason to
    // refuse.
    for (auto& ins : no_ret)
        ins = {XOR, 0, 1, 0};
    EXPECT_EQ(random_program_compile(no_ret.data(), page.get(), 4096), -1) << "no RET";

    // A refused compilation leaves the page as it was: still protected, and
    // it still holds the previous program.
    ASSERT_EQ(random_program_compile(good.data(), page.get(), 4096), 0);
    // Repeats the refusal for lack of room, now on a page that already holds runnable code.
    EXPECT_EQ(random_program_compile(good.data(), page.get(), 16), -1);
    EXPECT_EQ(page_permissions(page.get()).substr(0, 3), "r-x");
    std::mt19937 rng(3);
    const Regs start = random_regs(rng);
    Regs interpreted = start;
    Regs compiled = start;
    random_program_run(good.data(), interpreted.data());
    page.fn()(compiled.data());
    // Agreement shows that the code from the accepted compilation is still whole after the refused
    // one.
    EXPECT_EQ(interpreted, compiled);
}

}  // namespace
}  // namespace zol::crypto

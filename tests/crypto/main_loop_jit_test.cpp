// The generated main loops against their C++ references (CryptoNight-R's
// with the interpreter, variant 2's, variants 0 and 1's), and the guarantees of their code: no
// stack-pointer operand, a code area never writable and executable at once.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crypto/cryptonight_paths.hpp"
#include "crypto/main_loop_jit.hpp"
#include "crypto/random_program.hpp"
#include "crypto/scratchpad.hpp"
#include "crypto/x86_emitter.hpp"
#include "mapped_memory.hpp"
#include "root_cases.hpp"

namespace zol::crypto {
namespace {

using Program = std::array<random_instruction, kRandomProgramSize>;

using Mapping = test::MappedMemory;
using test::page_permissions;

// Compiles main loops into one mapped code area, runs them beside C++ reference loops from equal
// random states, and demands equal lane states and scratchpads. The fixtures skip a test when the
// processor lacks the instructions it needs. A test must compile before it calls loop(), which
// merely casts the start of the code area to a function. TwinPads carries its scratchpads from one
// run to the next, so a run depends on those before it. The emitter tests execute nothing: they
// look at ok() and at the bytes produced.
GeneratedLaneState random_lane(std::mt19937_64& rng, std::uint8_t* pad) {
    GeneratedLaneState s{};
    s.b[0] = rng();
    s.b[1] = rng();
    s.b_prev[0] = rng();
    s.b_prev[1] = rng();
    s.a0 = rng();
    s.a1 = rng();
    s.pad = pad;
    for (auto& r : s.r)
        r = static_cast<std::uint32_t>(rng());
    for (auto& word : s.spill)  // the loop's own: what it finds there must not matter
        word = rng();
    return s;
}

::testing::AssertionResult same_lane(const GeneratedLaneState& want,
                                     const GeneratedLaneState& got) {
    // Fields are compared one by one, and spill is not among them: it is working space of the
    // generated loop, so its final content may differ from the reference's.
    if (std::memcmp(want.b, got.b, sizeof(want.b)) != 0)
        return ::testing::AssertionFailure() << "b differs";
    if (std::memcmp(want.b_prev, got.b_prev, sizeof(want.b_prev)) != 0)
        return ::testing::AssertionFailure() << "b_prev differs";
    if (want.a0 != got.a0 || want.a1 != got.a1)
        return ::testing::AssertionFailure() << "a differs";
    if (std::memcmp(want.r, got.r, sizeof(want.r)) != 0)
        return ::testing::AssertionFailure() << "r0..r3 differ";
    // The zero-iteration test compares the pointers as the loop left them. Where the two sides use
    // different memory, the caller first sets got.pad to the reference's pointer, or this check
    // would fail on equal results.
    if (want.pad != got.pad)
        return ::testing::AssertionFailure() << "pad pointer changed";
    return ::testing::AssertionSuccess();
}

// Scratchpads for the reference and the generated loop, equal and random.
// They stay equal while the two agree, so each run starts from the
// scratchpads the previous one left.
struct TwinPads {
    TwinPads(std::size_t lanes, std::mt19937_64& rng)
        : bytes(lanes * kScratchpadSize), reference(bytes), generated(bytes) {
        // A constructor cannot report a failed mapping through an assertion, so it stops before
        // writing to null. Tests have to check ok() before their first run.
        if (!ok())
            return;
        for (std::size_t i = 0; i < bytes / 8; ++i) {
            const std::uint64_t v = rng();
            std::memcpy(reference.get() + 8 * i, &v, 8);
        }
        std::memcpy(generated.get(), reference.get(), bytes);
    }
    bool ok() const { return reference.get() != nullptr && generated.get() != nullptr; }

    // `run_reference(states, lanes, iterations)` and the generated `loop` from the
    // same random states of `lanes` lanes: whether every lane's state and
    // every scratchpad byte agree afterwards.
    template <typename Reference>
    ::testing::AssertionResult same_run(std::mt19937_64& rng, std::size_t lanes,
                                        std::uint64_t iterations, GeneratedLoop loop,
                                        Reference run_reference) {
        GeneratedLaneState want[kMaxGeneratedLoopLanes];
        GeneratedLaneState got[kMaxGeneratedLoopLanes];
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            // Lane n works on the slice starting at n * kScratchpadSize, so no two lanes share
            // scratchpad bytes.
            want[lane] = random_lane(rng, reference.get() + lane * kScratchpadSize);
            // The whole state is copied, random spill included, and then only the pointer is
            // changed. Both sides thus start from the same values but write to separate memory.
            got[lane] = want[lane];
            got[lane].pad = generated.get() + lane * kScratchpadSize;
        }
        run_reference(want, lanes, iterations);
        loop(got, iterations);
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            got[lane].pad = want[lane].pad;
            ::testing::AssertionResult same = same_lane(want[lane], got[lane]);
            if (!same)
                return same << " in lane " << lane;
        }
        // The full mappings are compared, not just the lanes that ran. With one lane on a
        // five-lane mapping, the other four slices must still be equal, so a stray write into a
        // neighbour's scratchpad is noticed.
        if (std::memcmp(reference.get(), generated.get(), bytes) != 0)
            return ::testing::AssertionFailure() << "scratchpads differ";
        return ::testing::AssertionSuccess();
    }

    // Declared before the mappings because members are initialised in declaration order and both
    // mappings take their size from it.
    std::size_t bytes;
    Mapping reference;
    Mapping generated;
};

class GeneratedLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!cryptonight_hardware_aes_available())
            GTEST_SKIP() << "no AES instructions";
        ASSERT_NE(code_.get(), nullptr);
    }

    // The cast does not look at what the area holds. The result is callable only after a
    // successful compile, and a later compile changes what the same address runs. The lane count
    // is built into the code, so the caller must pass as many states as it compiled for.
    GeneratedLoop loop() const { return reinterpret_cast<GeneratedLoop>(code_.get()); }

    // googletest builds a new fixture for each test, so no test finds code left by another.
    Mapping code_{kCodeSize};
};

// Every lane's state and every scratchpad byte after 1 to 48 iterations (the
// pipelined loop of two lanes starts and ends unlike its middle), for
// hundreds of programs on 1..5 lanes from random states.
// Each form is a test of its own: the vector form is reported as skipped on a
// processor without AVX-512F/VL.
class GeneratedCnrLoopTest : public GeneratedLoopTest,
                             public ::testing::WithParamInterface<LanePrograms> {
  protected:
    void SetUp() override {
        // A skip or failed assertion in the base function returns from that function alone, so the
        // checks below still run. googletest then sees the recorded skip or failure and leaves out
        // the test body.
        GeneratedLoopTest::SetUp();
        if (GetParam() == LanePrograms::kVector && !vector_lane_programs_available())
            GTEST_SKIP() << "vector lane programs need AVX-512F and AVX-512VL";
        if (GetParam() == LanePrograms::kVectorAvx2 && !avx2_lane_programs_available())
            GTEST_SKIP() << "AVX2 lane programs need AVX2";
    }
};

// Gives two spellings of a form: one for failure messages, and one for googletest parameter names,
// which may hold only letters, digits and underscores. "AVX2 vector" has a space and could not
// serve as a test name.
const char* form_names(LanePrograms form, bool test_name = false) {
    switch (form) {
        case LanePrograms::kVector:
            return test_name ? "Vector" : "vector";
        case LanePrograms::kVectorAvx2:
            return test_name ? "VectorAvx2" : "AVX2 vector";
        default:
            return test_name ? "Scalar" : "scalar";
    }
}

TEST_P(GeneratedCnrLoopTest, MatchesInterpreterLoopOnEveryLaneCount) {
    constexpr std::size_t kLanes = kMaxGeneratedLoopLanes;
    // The fixed seed makes a failure repeatable, since the standard defines the exact output of
    // mt19937_64.
    std::mt19937_64 rng(2024);
    TwinPads pads(kLanes, rng);
    ASSERT_TRUE(pads.ok());

    std::vector<std::uint64_t> heights;
    for (std::uint64_t h = 0; h < 240; ++h)
        heights.push_back(h);
    // The last two heights do not fit in 32 bits, and the final one is the largest 64-bit value,
    // so a height cut to 32 bits on the way to the generator would not reproduce them.
    for (const std::uint64_t h : {1806260ULL, 0x100000000ULL, 0xFFFFFFFFFFFFFFFFULL})
        heights.push_back(h);

    const LanePrograms form = GetParam();
    const char* form_name = form_names(form);
    for (const std::uint64_t h : heights) {
        Program p{};
        random_program_generate(p.data(), h);
        // Ties the length of the run to the height: height 0 gives 1 iteration, 47 gives 48, and
        // 48 gives 1 again. Heights 0 to 239 are five full turns, so each count from 1 to 48 meets
        // five programs. The three large heights give 21, 17 and 16.
        const std::uint64_t iterations = 1 + h % 48;
        for (std::size_t lanes = 1; lanes <= kLanes; ++lanes) {
            // Recompiles for each lane count into the area that held the previous loop, so
            // compiling must also work on an area that is already executable.
            ASSERT_TRUE(cnr_loop_compile(p.data(), lanes, code_.get(), kCodeSize, form))
                << "height " << h << ", " << lanes << " lanes, " << form_name;
            // A fatal assertion, because after a mismatch the twin scratchpads no longer agree and
            // the runs that follow would start from unequal data and fail as well.
            ASSERT_TRUE(
                pads.same_run(rng, lanes, iterations, loop(),
                              [&](GeneratedLaneState* states, std::size_t n, std::uint64_t count) {
                                  // The interpreter needs the program as well, which same_run does
                                  // not pass on; the lambda supplies it.
                                  cnr_loop_reference(p.data(), states, n, count);
                              }))
                << "height " << h << ", " << lanes << " lanes, " << form_name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, GeneratedCnrLoopTest,
                         ::testing::Values(LanePrograms::kScalar, LanePrograms::kVector,
                                           LanePrograms::kVectorAvx2),
                         [](const auto& info) {
                             // The name becomes the end of the full test name, so one form can be
                             // picked with a test filter. Names must differ within the suite.
                             return std::string(form_names(info.param, true));
                         });

// The generated variant-2 loop against the C++ one: every lane's state
// (with its carries) and every scratchpad byte, from random states, for 1..5
// lanes (one or two in registers, more in memory) and 1 to 48 iterations,
// then 65536.
// Each way of taking the square roots is a test of its own: the vector form
// is reported as skipped on a processor without AVX2.
class GeneratedRootsTest : public GeneratedLoopTest,
                           public ::testing::WithParamInterface<SquareRoots> {
  protected:
    void SetUp() override {
        GeneratedLoopTest::SetUp();
        // Only the vector form has this extra demand. Taking one root at a time runs wherever the
        // base fixture lets the test through.
        if (GetParam() == SquareRoots::kVector && !vector_square_roots_available())
            GTEST_SKIP() << "vector square roots need AVX2";
    }
};

TEST_P(GeneratedRootsTest, Variant2MatchesTheCppLoopOnEveryLaneCount) {
    constexpr std::size_t kLanes = kMaxGeneratedLoopLanes;
    std::mt19937_64 rng(2025);
    TwinPads pads(kLanes, rng);
    ASSERT_TRUE(pads.ok());

    {
        const SquareRoots roots = GetParam();
        const char* form = roots == SquareRoots::kVector ? "vector roots" : "one root at a time";
        for (std::size_t lanes = 1; lanes <= kLanes; ++lanes) {
            // Compiled once per lane count and then run 41 times, so the code must not depend on
            // anything an earlier run left behind in registers or in its own memory.
            ASSERT_TRUE(variant2_loop_compile(lanes, code_.get(), kCodeSize, roots))
                << lanes << " lanes, " << form;
            // Short runs, then one long enough for the square root's rare
            // corrections by one.
            for (int round = 0; round <= 40; ++round) {
                // Rounds 0 to 39 draw 1 to 48 iterations, and round 40 takes 1 << 16 = 65536. The
                // count comes from the same generator as the lane states, so a change in the
                // number of draws changes all later inputs.
                const std::uint64_t iterations = round < 40 ? 1 + rng() % 48 : 1u << 16;
                ASSERT_TRUE(pads.same_run(rng, lanes, iterations, loop(), variant2_loop_reference))
                    << "round " << round << ", " << lanes << " lanes, " << form;
            }
        }
    }
}

// The generated loops of variants 0 and 1 against the C++ one, the same
// way: each lane's state (variant 1's tweak included) and every scratchpad
// byte, from random states, on 1..5 lanes (two register layouts: one or two
// lanes, and more), after 1 to 48 iterations, then 65536 (enough for variant
// 1's change to the stored block to meet all its cases).
TEST_F(GeneratedLoopTest, Variants0And1MatchTheCppLoopOnEveryLaneCount) {
    std::mt19937_64 rng(2026);
    TwinPads pads(kMaxGeneratedLoopLanes, rng);
    ASSERT_TRUE(pads.ok());
    for (const CnVariant variant : {CnVariant::V0, CnVariant::V1}) {
        const int number = cn_variant_number(variant);
        for (std::size_t lanes = 1; lanes <= kMaxGeneratedLoopLanes; ++lanes) {
            // The variant is settled when the code is generated: the finished loop receives just
            // the states and a count.
            ASSERT_TRUE(variant01_loop_compile(variant, lanes, code_.get(), kCodeSize))
                << "variant " << number << ", " << lanes << " lanes";
            for (int round = 0; round <= 40; ++round) {
                const std::uint64_t iterations = round < 40 ? 1 + rng() % 48 : 1u << 16;
                ASSERT_TRUE(pads.same_run(
                    rng, lanes, iterations, loop(),
                    [&](GeneratedLaneState* states, std::size_t n, std::uint64_t count) {
                        // Binds the variant so that the reference takes the three arguments
                        // same_run passes. The variant 2 reference already has that shape and is
                        // handed over directly.
                        variant01_loop_reference(variant, states, n, count);
                    }))
                    << "variant " << number << ", " << lanes << " lanes, round " << round;
            }
        }
    }
}

// Both ways the generated loops take the square-root carry, against the exact
// root: at the ends of the range, on either side of every square tried (where
// the corrections by one happen) and at random, four values at a time.
TEST_P(GeneratedRootsTest, SquareRootsMatchTheExactRoot) {
    const std::vector<std::uint64_t> cases = test::root_cases();
    {
        const SquareRoots roots = GetParam();
        const char* form = roots == SquareRoots::kVector ? "vector roots" : "one root at a time";
        ASSERT_TRUE(variant2_roots_compile(roots, code_.get(), kCodeSize)) << form;
        // The same code area now holds a routine of another type, which replaces four values by
        // their roots in place. Calling it through loop() would pass the wrong arguments.
        const auto take_roots = reinterpret_cast<Variant2Roots>(code_.get());
        // The routine needs four values per call, so the last group is filled up from the start of
        // the list. With 10 cases, first = 8 takes indices 8, 9, 0 and 1.
        for (std::size_t first = 0; first < cases.size(); first += 4) {
            std::uint64_t values[4];
            for (std::size_t i = 0; i < 4; ++i)
                values[i] = cases[(first + i) % cases.size()];
            take_roots(values);
            for (std::size_t i = 0; i < 4; ++i) {
                // The call has overwritten the inputs, so the original value is fetched again with
                // the same wrapped index.
                const std::uint64_t n = cases[(first + i) % cases.size()];
                ASSERT_EQ(values[i], test::exact_root(n)) << "n = " << n << ", " << form;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, GeneratedRootsTest,
                         ::testing::Values(SquareRoots::kOneByOne, SquareRoots::kVector),
                         [](const auto& info) {
                             return info.param == SquareRoots::kVector ? "Vector" : "OneByOne";
                         });

// No iteration asked for: the loop leaves the states alone.
TEST_F(GeneratedLoopTest, ZeroIterationsChangeNothing) {
    Mapping pads(kScratchpadSize);
    ASSERT_NE(pads.get(), nullptr);
    Program p{};
    random_program_generate(p.data(), 1806260);
    ASSERT_TRUE(cnr_loop_compile(p.data(), 2, code_.get(), kCodeSize));
    std::mt19937_64 rng(5);
    // Both lanes can point at one scratchpad because no iteration should touch it. Braced
    // initialisers are evaluated from left to right, so the draws from rng have a fixed order.
    GeneratedLaneState lanes[2] = {random_lane(rng, pads.get()), random_lane(rng, pads.get())};
    const GeneratedLaneState before[2] = {lanes[0], lanes[1]};
    // The count has to be tested before the first iteration. A loop that decremented first would
    // turn 0 into 2^64 - 1 and run practically without end.
    loop()(lanes, 0);
    EXPECT_TRUE(same_lane(before[0], lanes[0]));
    EXPECT_TRUE(same_lane(before[1], lanes[1]));
}

TEST_F(GeneratedLoopTest, CodeAreaIsExecutableButNeverWritableAfterwards) {
    Program p{};
    random_program_generate(p.data(), 1806260);
    for (std::size_t lanes = 1; lanes <= kMaxGeneratedLoopLanes; ++lanes) {
        ASSERT_TRUE(cnr_loop_compile(p.data(), lanes, code_.get(), kCodeSize));
        // Protection is set per page, so the check goes through the whole area, including pages
        // the generated code may not reach. The first three letters are read, write and execute;
        // the rest of the string is dropped.
        for (std::size_t page = 0; page < kCodeSize; page += kCodePageSize)
            EXPECT_EQ(page_permissions(code_.get() + page).substr(0, 3), "r-x") << page;
    }
}

// Seventy of the longest instructions on five lanes fit the code area; what
// cannot be compiled is refused and leaves the previous loop in place.
TEST_F(GeneratedLoopTest, RefusesWhatItCannotGenerate) {
    Program longest{};
    // dst cycles through r0 to r3, the registers a program may write, and src is 8, the highest
    // one accepted: dst 4 and src 9 are refused below. The RET at index 70 ends the program, so
    // the array needs at least 71 entries.
    for (int i = 0; i < 70; ++i)
        longest[i] = {ADD, static_cast<std::uint8_t>(i % 4), 8, 0x12345678u};
    longest[70] = {RET, 0, 0, 0};
    EXPECT_TRUE(cnr_loop_compile(longest.data(), kMaxGeneratedLoopLanes, code_.get(), kCodeSize));

    Program good{};
    random_program_generate(good.data(), 7);
    Program no_ret{};
    // The instruction itself is a valid one, so the missing RET is the only reason to refuse this
    // program.
    for (auto& ins : no_ret)
        ins = {XOR, 0, 1, 0};
    // Each bad program differs from the good one in a single field of its first instruction, so a
    // refusal can be put down to that field.
    Program bad_dst = good;
    bad_dst[0].dst = 4;
    Program bad_src = good;
    bad_src[0].src = 9;
    Program bad_op = good;
    bad_op[0].opcode = 7;
    struct Case {
        const char* what;
        const Program* program;
        std::size_t lanes;
        std::size_t size;
        std::size_t offset;
    };
    // Apart from the property it names, a case keeps to usable values. The unaligned one gives up
    // a page of its size, so that 16 bytes of offset plus the size still end inside the mapping
    // and alignment alone is at fault.
    const Case cases[] = {
        {"no lanes", &good, 0, kCodeSize, 0},
        {"too many lanes", &good, kMaxGeneratedLoopLanes + 1, kCodeSize, 0},
        {"does not fit", &good, 1, 64, 0},
        {"unaligned", &good, 1, kCodeSize - kCodePageSize, 16},
        {"no RET", &no_ret, 1, kCodeSize, 0},
        {"dst r4", &bad_dst, 1, kCodeSize, 0},
        {"src r9", &bad_src, 1, kCodeSize, 0},
        {"unknown opcode", &bad_op, 1, kCodeSize, 0},
    };
    // Puts a working loop in the area first, so that the permission check after the refusals looks
    // at an area that was executable before them.
    ASSERT_TRUE(cnr_loop_compile(good.data(), 1, code_.get(), kCodeSize));
    for (const Case& c : cases) {
        EXPECT_FALSE(cnr_loop_compile(c.program->data(), c.lanes, code_.get() + c.offset, c.size))
            << c.what;
    }
    EXPECT_EQ(page_permissions(code_.get()).substr(0, 3), "r-x");

    // The loop of variants 0 and 1 is made for 1..5 lanes and those
    // variants only.
    struct FixedCase {
        CnVariant variant;
        std::size_t lanes;
    };
    // The bounds are tried from both sides, 0 lanes and one above the maximum. V2 and R come with
    // a valid lane count, so the variant is what gets refused; they have compile functions of
    // their own.
    for (const FixedCase c :
         {FixedCase{CnVariant::V0, 0}, FixedCase{CnVariant::V1, kMaxGeneratedLoopLanes + 1},
          FixedCase{CnVariant::V2, 1}, FixedCase{CnVariant::R, 1}}) {
        EXPECT_FALSE(variant01_loop_compile(c.variant, c.lanes, code_.get(), kCodeSize))
            << "variant " << cn_variant_number(c.variant) << ", " << c.lanes << " lanes";
    }
    EXPECT_FALSE(variant01_loop_compile(CnVariant::V1, 1, code_.get(), 64)) << "does not fit";
    // The run below uses this new compile, which shows that the area still accepts a loop after
    // the refused attempts.
    ASSERT_TRUE(cnr_loop_compile(good.data(), 1, code_.get(), kCodeSize));

    Mapping reference_pad(kScratchpadSize);  // both zero
    Mapping generated_pad(kScratchpadSize);
    ASSERT_NE(reference_pad.get(), nullptr);
    ASSERT_NE(generated_pad.get(), nullptr);
    std::mt19937_64 rng(9);
    GeneratedLaneState want = random_lane(rng, reference_pad.get());
    // Copied before the reference runs, since cnr_loop_reference updates want in place.
    GeneratedLaneState got = want;
    got.pad = generated_pad.get();
    cnr_loop_reference(good.data(), &want, 1, 3);
    loop()(&got, 3);
    got.pad = want.pad;
    EXPECT_TRUE(same_lane(want, got));
}

// The emitter never encodes the stack pointer as an operand: every form
// that names rsp (register, memory base or index) fails the code instead.
TEST(X86Emitter, RefusesTheStackPointerAsAnOperand) {
    using namespace x86;
    struct Case {
        const char* what;
        // The register is a parameter so that one emitting function can be tried with an allowed
        // register and with rsp. Lambdas without captures convert to this plain function pointer.
        void (*emit)(Emitter&, Gpr);
    };
    const Case cases[] = {
        {"mov32 dst", [](Emitter& e, Gpr r) { e.mov32(r, RAX); }},
        {"mov32 src", [](Emitter& e, Gpr r) { e.mov32(RAX, r); }},
        {"add32 imm", [](Emitter& e, Gpr r) { e.add32(r, 8u); }},
        {"imul32", [](Emitter& e, Gpr r) { e.imul32(RAX, r); }},
        {"ror", [](Emitter& e, Gpr r) { e.ror32_cl(r); }},
        {"shr", [](Emitter& e, Gpr r) { e.shr32_cl(r); }},
        {"shl64", [](Emitter& e, Gpr r) { e.shl64(r, 32); }},
        {"mul64", [](Emitter& e, Gpr r) { e.mul64(r); }},
        {"dec64", [](Emitter& e, Gpr r) { e.dec64(r); }},
        {"load base", [](Emitter& e, Gpr r) { e.load64(RAX, at(r, 8)); }},
        {"store index", [](Emitter& e, Gpr r) { e.store64(at(RBX, r), RAX); }},
        {"movdqa base", [](Emitter& e, Gpr r) { e.movdqa(xmm(1), at(r)); }},
        {"movq to gpr", [](Emitter& e, Gpr r) { e.movq(r, xmm(2)); }},
        {"movq from gpr", [](Emitter& e, Gpr r) { e.movq(xmm(2), r); }},
        {"pextrd", [](Emitter& e, Gpr r) { e.pextrd(r, xmm(2), 2); }},
        {"push", [](Emitter& e, Gpr r) { e.push(r); }},
        {"mov32 imm", [](Emitter& e, Gpr r) { e.mov32(r, 5u); }},
        {"mov64 imm", [](Emitter& e, Gpr r) { e.mov64(r, std::uint64_t{5} << 40); }},
        {"div64", [](Emitter& e, Gpr r) { e.div64(r); }},
        {"cmp64", [](Emitter& e, Gpr r) { e.cmp64(RAX, r); }},
        {"adc64", [](Emitter& e, Gpr r) { e.adc64(r, 0); }},
        {"vpbroadcastd", [](Emitter& e, Gpr r) { e.vpbroadcastd(xmm(30), r); }},
        {"pinsrd base", [](Emitter& e, Gpr r) { e.pinsrd(xmm(9), at(r, 0x90), 1); }},
    };
    for (const Case& c : cases) {
        Emitter fine;
        // r12 is the control: its number is 12, rsp's is 4, and both have the low three bits 100.
        // A check on those bits alone would wrongly refuse r12, so the emitter must look at the
        // full number.
        c.emit(fine, R12);
        EXPECT_TRUE(fine.ok()) << c.what;
        // A new emitter, so that the failure can come from this one instruction and not from
        // anything emitted earlier.
        Emitter refused;
        c.emit(refused, RSP);
        EXPECT_FALSE(refused.ok()) << c.what;
    }
}

// The SSE encodings cannot name xmm16..31: asked to, they fail the code
// rather than quietly using xmm0..15.
TEST(X86Emitter, RefusesHighVectorRegistersInSseForms) {
    using namespace x86;
    Emitter low;
    // xmm15 is the last register the SSE forms can name, as a REX bit adds one bit to the three in
    // the instruction. It must be accepted as destination and as source.
    low.movdqa(xmm(15), xmm(1));
    low.pxor(xmm(2), xmm(15));
    EXPECT_TRUE(low.ok());
    // The high register stands in turn as destination, source, value stored to memory and source
    // of a move to a general register. Dropping its fifth bit would quietly give xmm0, xmm4, xmm15
    // and xmm1 instead.
    void (*const high[])(Emitter&) = {
        [](Emitter& e) { e.movdqa(xmm(16), xmm(1)); },
        [](Emitter& e) { e.pxor(xmm(2), xmm(20)); },
        [](Emitter& e) { e.movdqa(at(RDI, 0), xmm(31)); },
        [](Emitter& e) { e.movq(RAX, xmm(17)); },
    };
    for (auto emit : high) {
        Emitter e;
        emit(e);
        EXPECT_FALSE(e.ok());
    }
}

// Encodings of the forms whose prefixes and addressing are easy to get wrong.
TEST(X86Emitter, EncodesExtendedRegistersAndAddressing) {
    using namespace x86;
    struct Case {
        const char* what;
        void (*emit)(Emitter&);
        std::vector<std::uint8_t> bytes;
    };
    // In the first case, prefix 0x46 sets REX.R for xmm8 and REX.X for r14, 0x44 announces an
    // index byte and an 8-bit displacement, and 0x33 holds index 6 (r14 without its high bit) and
    // base 3 (rbx). The final 0x00 is that displacement, written even though it is zero. A base of
    // r12 needs the extra byte 0x24, because its low bits 100 otherwise mean that an index byte
    // follows.
    const std::vector<Case> cases = {
        {"movdqa xmm8, [rbx+r14]",
         [](Emitter& e) { e.movdqa(xmm(8), at(RBX, R14)); },
         {0x66, 0x46, 0x0F, 0x6F, 0x44, 0x33, 0x00}},
        {"movdqa [r13+0x100], xmm1",
         [](Emitter& e) { e.movdqa(at(R13, 0x100), xmm(1)); },
         {0x66, 0x41, 0x0F, 0x7F, 0x8D, 0x00, 0x01, 0x00, 0x00}},
        {"mov rax, [r12+8]",
         [](Emitter& e) { e.load64(RAX, at(R12, 8)); },
         {0x49, 0x8B, 0x44, 0x24, 0x08}},
        {"movq r15, xmm3", [](Emitter& e) { e.movq(R15, xmm(3)); }, {0x66, 0x49, 0x0F, 0x7E, 0xDF}},
        {"pinsrq xmm0, r8, 1",
         [](Emitter& e) { e.pinsrq(xmm(0), R8, 1); },
         {0x66, 0x49, 0x0F, 0x3A, 0x22, 0xC0, 0x01}},
        {"pextrd r15d, xmm2, 2",
         [](Emitter& e) { e.pextrd(R15, xmm(2), 2); },
         {0x66, 0x41, 0x0F, 0x3A, 0x16, 0xD7, 0x02}},
        {"aesenc xmm3, xmm0",
         [](Emitter& e) { e.aesenc(xmm(3), xmm(0)); },
         {0x66, 0x0F, 0x38, 0xDC, 0xD8}},
        {"and eax, 0x1FFFF0",
         [](Emitter& e) { e.and32(RAX, 0x1FFFF0u); },
         {0x81, 0xE0, 0xF0, 0xFF, 0x1F, 0x00}},
        {"mul qword [r12+8]",
         [](Emitter& e) { e.mul64(at(R12, 8)); },
         {0x49, 0xF7, 0x64, 0x24, 0x08}},
        {"dec qword [rdi+0x50]",
         [](Emitter& e) { e.dec64(at(RDI, 0x50)); },
         {0x48, 0xFF, 0x4F, 0x50}},
        {"ror r9d, cl", [](Emitter& e) { e.ror32_cl(R9); }, {0x41, 0xD3, 0xC9}},
        {"shr r10d, cl", [](Emitter& e) { e.shr32_cl(R10); }, {0x41, 0xD3, 0xEA}},
        {"imul r12d, ebp", [](Emitter& e) { e.imul32(R12, RBP); }, {0x44, 0x0F, 0xAF, 0xE5}},
        {"pop r15", [](Emitter& e) { e.pop(R15); }, {0x41, 0x5F}},
        {"mov r10d, 7", [](Emitter& e) { e.mov32(R10, 7u); }, {0x41, 0xBA, 0x07, 0x00, 0x00, 0x00}},
        {"movdqu [rdi+0xa8], xmm6",
         [](Emitter& e) { e.movdqu(at(RDI, 0xA8), xmm(6)); },
         {0xF3, 0x0F, 0x7F, 0xB7, 0xA8, 0x00, 0x00, 0x00}},
        {"pinsrd xmm13, [rdi+0x90], 2",
         [](Emitter& e) { e.pinsrd(xmm(13), at(RDI, 0x90), 2); },
         {0x66, 0x44, 0x0F, 0x3A, 0x22, 0xAF, 0x90, 0x00, 0x00, 0x00, 0x02}},
        {"punpckhqdq xmm0, xmm12",
         [](Emitter& e) { e.punpckhqdq(xmm(0), xmm(12)); },
         {0x66, 0x41, 0x0F, 0x6D, 0xC4}},
        // VEX, 256-bit: the inverted R, X, B and vvvv fields.
        {"vmovdqu ymm9, [r13+0x70]",
         [](Emitter& e) { e.vmovdqu(ymm(9), at(R13, 0x70)); },
         {0xC4, 0x41, 0x7E, 0x6F, 0x4D, 0x70}},
        {"vpsrlq ymm10, ymm3, 12",
         [](Emitter& e) { e.vpsrlq(ymm(10), ymm(3), 12); },
         {0xC4, 0xE1, 0x2D, 0x73, 0xD3, 0x0C}},
        {"vpcmpgtq ymm1, ymm11, ymm2",
         [](Emitter& e) { e.vpcmpgtq(ymm(1), ymm(11), ymm(2)); },
         {0xC4, 0xE2, 0x25, 0x37, 0xCA}},
        // A constant after the code, 32-byte aligned, reached from rip.
        {"vpaddq ymm0, ymm1, [rip+constant]",
         [](Emitter& e) {
             e.vpaddq(ymm(0), ymm(1), e.constant(0x0102030405060708ULL));
             // Comes after the last instruction, because the constants lie behind the code and
             // their distance from the instruction is known only once the code has ended.
             e.emit_constants();
         },
         [] {
             // The displacement counts from the end of the 9-byte instruction: 9 + 0x17 = 9 + 23 =
             // 32, the first 32-byte boundary after the code.
             std::vector<std::uint8_t> b = {0xC4, 0xE1, 0x75, 0xD4, 0x05, 0x17, 0x00, 0x00, 0x00};
             // The gap up to the boundary is filled with 0xCC, the one-byte breakpoint
             // instruction, so execution running past the code would trap.
             b.resize(32, 0xCC);
             // A ymm operand reads 32 bytes, so the 8-byte constant is stored four times, lowest
             // byte first.
             for (int copy = 0; copy < 4; ++copy)
                 b.insert(b.end(), {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
             return b;
         }()},
        // VEX, 128-bit: L = 0.
        {"vpsllvd xmm12, xmm13, xmm7",
         [](Emitter& e) { e.vpsllvd(xmm(12), xmm(13), xmm(7)); },
         {0xC4, 0x62, 0x11, 0x47, 0xE7}},
        {"vpmulld xmm14, xmm14, xmm2 (VEX)",
         [](Emitter& e) { e.vpmulld_vex(xmm(14), xmm(14), xmm(2)); },
         {0xC4, 0x62, 0x09, 0x40, 0xF2}},
        {"vpsubd xmm7, xmm5, xmm6 (VEX)",
         [](Emitter& e) { e.vpsubd_vex(xmm(7), xmm(5), xmm(6)); },
         {0xC4, 0xE1, 0x51, 0xFA, 0xFE}},
        {"vmovdqa xmm5, [rip+constant]",
         [](Emitter& e) {
             e.vmovdqa(xmm(5), e.constant(0x0000002000000020ULL));
             e.emit_constants();
         },
         [] {
             std::vector<std::uint8_t> b = {0xC4, 0xE1, 0x79, 0x6F, 0x2D, 0x17, 0x00, 0x00, 0x00};
             b.resize(32, 0xCC);
             // The xmm load reads 16 bytes, yet the constant still takes up the full 32, as for
             // ymm. Its two 32-bit halves are both 0x20, so each 32-bit element loaded is 32.
             for (int copy = 0; copy < 4; ++copy)
                 b.insert(b.end(), {0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00});
             return b;
         }()},
        // EVEX, 256-bit: L'L = 01.
        {"vpaddd ymm3, ymm3, ymm9",
         [](Emitter& e) { e.vpaddd(ymm(3), ymm(3), ymm(9)); },
         {0x62, 0xD1, 0x65, 0x28, 0xFE, 0xD9}},
        {"vinserti32x4 ymm1, ymm17, xmm20, 1",
         [](Emitter& e) { e.vinserti32x4(ymm(1), ymm(17), xmm(20)); },
         {0x62, 0xB3, 0x75, 0x20, 0x38, 0xCC, 0x01}},
        {"vextracti32x4 xmm21, ymm2, 1",
         [](Emitter& e) { e.vextracti32x4(xmm(21), ymm(2)); },
         {0x62, 0xB3, 0x7D, 0x28, 0x39, 0xD5, 0x01}},
        // EVEX: registers 16..31 in R', V' and X, the inverted fields.
        {"vpmulld xmm17, xmm17, xmm9",
         [](Emitter& e) { e.vpmulld(xmm(17), xmm(17), xmm(9)); },
         {0x62, 0xC2, 0x75, 0x00, 0x40, 0xC9}},
        {"vprorvd xmm16, xmm16, xmm23",
         [](Emitter& e) { e.vprorvd(xmm(16), xmm(16), xmm(23)); },
         {0x62, 0xA2, 0x7D, 0x00, 0x14, 0xC7}},
        {"vprolvd xmm3, xmm3, xmm30",
         [](Emitter& e) { e.vprolvd(xmm(3), xmm(3), xmm(30)); },
         {0x62, 0x92, 0x65, 0x08, 0x15, 0xDE}},
        {"vpaddd xmm31, xmm31, xmm12",
         [](Emitter& e) { e.vpaddd(xmm(31), xmm(31), xmm(12)); },
         {0x62, 0x41, 0x05, 0x00, 0xFE, 0xFC}},
        {"vmovdqa32 xmm2, xmm21",
         [](Emitter& e) { e.vmovdqa32(xmm(2), xmm(21)); },
         {0x62, 0xB1, 0x7D, 0x08, 0x6F, 0xD5}},
        {"cmp rcx, r12", [](Emitter& e) { e.cmp64(RCX, R12); }, {0x4C, 0x39, 0xE1}},
        {"imul rax, r14", [](Emitter& e) { e.imul64(RAX, R14); }, {0x49, 0x0F, 0xAF, 0xC6}},
        {"adc rdx, 0", [](Emitter& e) { e.adc64(RDX, 0); }, {0x48, 0x83, 0xD2, 0x00}},
        {"sbb r10, 0", [](Emitter& e) { e.sbb64(R10, 0); }, {0x49, 0x83, 0xDA, 0x00}},
        {"shr rdx, 19", [](Emitter& e) { e.shr64(RDX, 19); }, {0x48, 0xC1, 0xEA, 0x13}},
        {"div r12", [](Emitter& e) { e.div64(R12); }, {0x49, 0xF7, 0xF4}},
        {"mov r11, 1 << 32",
         [](Emitter& e) { e.mov64(R11, std::uint64_t{1} << 32); },
         {0x49, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"or r12d, 0x80000001",
         [](Emitter& e) { e.or32(R12, 0x80000001u); },
         {0x41, 0x81, 0xCC, 0x01, 0x00, 0x00, 0x80}},
        {"sqrtsd xmm3, xmm9",
         [](Emitter& e) { e.sqrtsd(xmm(3), xmm(9)); },
         {0xF2, 0x41, 0x0F, 0x51, 0xD9}},
        {"vpbroadcastd xmm12, r9d",
         [](Emitter& e) { e.vpbroadcastd(xmm(12), R9); },
         {0x62, 0x52, 0x7D, 0x08, 0x7C, 0xE1}},
    };
    for (const Case& c : cases) {
        Emitter e;
        c.emit(e);
        ASSERT_TRUE(e.ok()) << c.what;
        // Comparing whole vectors also compares their lengths, so a missing or surplus byte fails
        // just as a wrong one does.
        EXPECT_EQ(std::vector<std::uint8_t>(e.data(), e.data() + e.size()), c.bytes) << c.what;
    }
}

}  // namespace
}  // namespace zol::crypto

// Runs the built zol-hash program with the RandomX variant.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "vector_file.hpp"

namespace {

struct ProgramRun {
    int status = -1;
    std::string out;  // standard output; the log lines go to standard error
};

ProgramRun run_zol_hash(const std::string& arguments) {
    const std::string command = std::string(ZOL_BIN_DIR "/zol-hash ") + arguments + " 2>/dev/null";
    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    std::array<char, 4096> buffer;
    for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        run.out.append(buffer.data(), n);
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

TEST(ZolHashRandomX, HashesEachInputUnderTheSeed) {
    const auto rows = zol::test::read_vector_file("randomx.txt");
    ASSERT_GE(rows.size(), 5u);
    struct Case {
        std::string arguments;
        std::string expected;
    };
    // Rows 0-2 share the key "test key 000"; row 4 is a block blob under a 32-byte seed.
    const Case cases[] = {
        {"--variant rx --seed " + rows[0][0] + " " + rows[0][1] + " " + rows[1][1] + " " +
             rows[2][1],
         rows[0][2] + "\n" + rows[1][2] + "\n" + rows[2][2] + "\n"},
        {"--variant=rx --jit off --seed " + rows[4][0] + " " + rows[4][1], rows[4][2] + "\n"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = run_zol_hash(c.arguments);
        EXPECT_EQ(run.status, 0) << c.arguments;
        EXPECT_EQ(run.out, c.expected) << c.arguments;
    }
}

TEST(ZolHashRandomX, BadArgumentsFailBeforeAnyHash) {
    struct Case {
        const char* arguments;
        int status;
    };
    const Case cases[] = {
        {"--variant rx --seed 0g 00", 1},
        {"--variant rx --seed '' 00", 1},
        {"--variant rx --seed 00 abc", 1},
        {"--variant rx 00", 2},                  // no seed
        {"--variant rx --seed 00 --bench", 2},   // a seed is no benchmark option
        {"--variant rx --bench --jit fast", 2},  // no such JIT mode
        // Comparing the machines needs the dataset, the JIT and a benchmark.
        {"--variant rx --bench --machine compare", 2},
        {"--variant rx --bench --fast-mode --jit off --machine compare", 2},
        {"--variant rx --bench --fast-mode --jit compare --machine compare", 2},
        {"--variant rx --seed 00 --machine compare 00", 2},
    };
    for (const auto& c : cases) {
        const ProgramRun run = run_zol_hash(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments;
        EXPECT_EQ(run.out, "") << c.arguments;
    }
}

}  // namespace

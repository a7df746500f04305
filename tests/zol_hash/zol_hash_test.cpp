// Runs the built zol-hash program and checks its output and exit status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A status of -1 means that the pipe could not be opened or that the command did not exit
// normally.
struct ProgramRun {
    int status = -1;
    std::string out;  // standard output and standard error together
};

// `environment`: variable assignments put before the command.
ProgramRun run_zol_hash(const std::string& arguments, const std::string& environment = "") {
    // popen() hands this to a shell, so '' becomes an empty argument, and assignments in front
    // apply to this command alone.
    const std::string command =
        environment + " " + std::string(ZOL_BIN_DIR "/zol-hash ") + arguments + " 2>&1";
    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    std::array<char, 4096> buffer;
    // Reads to the end before pclose(), so the program is neither blocked by a full pipe nor cut
    // off while writing.
    for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
        run.out.append(buffer.data(), n);
    }
    const int raw = pclose(pipe);
    // pclose() gives a wait status, from which the exit code must be extracted.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

TEST(ZolHash, HashesEachArgumentOnItsOwnLine) {
    // The two published variant-0 examples: the empty input and "This is a test".
    const ProgramRun run = run_zol_hash("--variant 0 '' 5468697320697320612074657374");
    EXPECT_EQ(run.status, 0) << run.out;
    // Standard error is captured too, so an exact match also shows that nothing was logged.
    EXPECT_EQ(run.out,
              "eb14e8a833fac6fe9a43b57b336789c46ffe93f2868452240720607b14387e11\n"
              "a084f01d1437a09c6985401b60d43554ae105802c5f5d8a9b3253649c0be6605\n");
}

// The first argument of the first two cases is valid. Output that starts with "Error: " therefore
// shows that all arguments are checked before a hash is printed.
TEST(ZolHash, BadInputIsAnErrorBeforeAnyOutput) {
    struct Case {
        const char* arguments;
        const char* message;
    };
    // In the last case 0011 is good hex but only two bytes, too short for variant 1.
    const Case cases[] = {
        {"--variant 0 00 0g", "Invalid character 'g'"},
        {"--variant 0 00 abc", "Odd number of digits"},
        {"--variant 1 0011", "at least 43 bytes"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = run_zol_hash(c.arguments);
        EXPECT_EQ(run.status, 1) << c.arguments;
        EXPECT_THAT(run.out, testing::StartsWith("Error: ")) << c.arguments;
        EXPECT_THAT(run.out, testing::HasSubstr(c.message)) << c.arguments;
    }
}

TEST(ZolHash, BenchPrintsOneLineWithItsIntensity) {
    struct Case {
        const char* arguments;
        const char* tail;
    };
    const Case cases[] = {
        {"--bench --variant 0 --threads 2 --intensity 3 --seconds 1",
         "2 threads, intensity 3, 1 s"},
        {"--bench --variant 2 --threads 1 --intensity 5 --seconds 1", "1 thread, intensity 5, 1 s"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = run_zol_hash(c.arguments);
        EXPECT_EQ(run.status, 0) << run.out;
        // MatchesRegex must match the whole output, so an extra line fails the test. The tail also
        // checks the singular "1 thread".
        EXPECT_THAT(run.out, testing::MatchesRegex("variant [02]: [0-9]+\\.[0-9][0-9] H/s "
                                                   "\\([0-9]+\\.[0-9][0-9] H/s per thread, " +
                                                   std::string(c.tail) + "\\)\n"))
            << c.arguments;
    }
}

// Without --intensity the benchmark measures what the miner does by default:
// the tuner chooses (its lines on standard error), then that intensity runs.
TEST(ZolHash, BenchWithoutIntensityRunsTheTunersChoice) {
    // NO_COLOR asks for plain text, as colour codes inside the lines would break the matches
    // below.
    const ProgramRun run =
        run_zol_hash("--bench --variant 0 --threads 2 --seconds 1",
                     "ZOL_TEST_TUNE_SETTLE_MS=10 ZOL_TEST_TUNE_MEASURE_MS=100 NO_COLOR=1");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, testing::ContainsRegex(
                             "INFO Intensity for CryptoNight variant 0: [1-5] \\(auto; 1: [0-9]+, "
                             "2: [0-9]+, 3: [0-9]+, 4: [0-9]+, 5: [0-9]+ H/s\\)\n"));
    const std::string line = "INFO Intensity for CryptoNight variant 0: ";
    const auto at = run.out.find(line);
    ASSERT_NE(at, std::string::npos) << run.out;
    // One character is enough, since the pattern above allows only 1 to 5.
    const std::string chosen = run.out.substr(at + line.size(), 1);
    // The leading line break and the final $ require the benchmark line to come after the tuner's
    // line and to be the last.
    EXPECT_THAT(run.out, testing::ContainsRegex(
                             "\nvariant 0: [0-9]+\\.[0-9][0-9] H/s \\([0-9]+\\.[0-9][0-9] "
                             "H/s per thread, 2 threads, intensity " +
                             chosen + " \\(auto\\), 1 s\\)\n$"));
}

TEST(ZolHash, BenchWithRunsPrintsEveryRunThenTheMedianOfEachVariant) {
    const ProgramRun run =
        run_zol_hash("--bench --variant 0 --threads 1 --intensity 1 --seconds 1 --runs 3");
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<double> rates;
    std::istringstream lines(run.out);
    std::string line;
    // Stops early when lines are missing, and the size check below then reports it with the
    // output.
    for (int i = 0; i < 3 && std::getline(lines, line); ++i) {
        ASSERT_THAT(line, testing::StartsWith("variant 0: ")) << run.out;
        // "variant 0: " is 11 characters long, and stod stops at the space before "H/s".
        rates.push_back(std::stod(line.substr(11)));
    }
    ASSERT_EQ(rates.size(), 3u) << run.out;
    // Sorted, the middle of three rates is the median: 10.00, 12.00 and 11.00 give 11.00 at index
    // 1.
    std::sort(rates.begin(), rates.end());
    ASSERT_TRUE(std::getline(lines, line)) << run.out;
    char expected[96];
    // The rates were read from text, so the expected median is rebuilt from the printed values and
    // not from the unrounded ones.
    std::snprintf(expected, sizeof expected,
                  "variant 0: median %.2f H/s of 3 runs (1 thread, intensity 1)", rates[1]);
    EXPECT_EQ(line, expected);
    // The median line must be the last, also with a single variant.
    EXPECT_FALSE(std::getline(lines, line)) << run.out;
}

// Intensities 0 and 6 lie just outside 1 to 5, and 0 runs leave nothing to measure. The two cases
// without --bench show that these options are refused when hashing. Any non-zero status passes,
// including the -1 of a run that did not exit normally.
TEST(ZolHash, BenchSettingsOutOfRangeAreRefused) {
    for (const char* arguments :
         {"--bench --intensity 0", "--bench --intensity 6", "--variant 0 --intensity 2 00",
          "--bench --runs 0", "--variant 0 --runs 2 00"}) {
        const ProgramRun run = run_zol_hash(arguments);
        EXPECT_NE(run.status, 0) << arguments;
    }
}

}  // namespace

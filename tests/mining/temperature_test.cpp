/*
 * Tests cpu_temperature against a throwaway directory tree laid out like Linux sysfs, plus a
 * callback that supplies sensor readings. Each test writes the files it needs and then probes.
 * Thermal zones win over hwmon devices, and the callback's readings are used when neither tree
 * offers a usable value.
 */
#include "utils/temperature.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace zol {
namespace {

namespace fs = std::filesystem;

class FakeSys : public ::testing::Test {
  protected:
    void SetUp() override {
        // The random number and the test name keep tests that run at the same time out of each
        // other's trees.
        root_ = fs::temp_directory_path() /
                ("zol-sys-" + std::to_string(std::random_device{}()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_ / "class" / "thermal");
        fs::create_directories(root_ / "class" / "hwmon");
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string& relative, const std::string& text) {
        const fs::path path = root_ / "class" / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on file before a
        // probe reads it.
        std::ofstream(path) << text;
    }

    std::optional<float> probe(std::vector<SensorReading> sensors = {}) {
        return cpu_temperature(root_, [&] { return sensors; });
    }

    fs::path root_;
};

TEST_F(FakeSys, ThermalZoneInMillidegrees) {
    write("thermal/thermal_zone0/temp", "45000\n");
    EXPECT_EQ(probe(), 45.0f);
}

TEST_F(FakeSys, ImplausibleAndBrokenZonesAreSkipped) {
    write("thermal/thermal_zone0/temp", "0\n");
    write("thermal/thermal_zone1/temp", "120000\n");
    write("thermal/thermal_zone2/temp", "warm\n");
    write("thermal/thermal_zone3/temp", "-5000\n");
    // The first plausible zone wins: 0, 120 and -5 degrees and the unreadable text are passed
    // over, the missing zone 4 does not end the search, and 51500 with its blanks trimmed gives
    // 51.5 before zone 6 is considered.
    write("thermal/thermal_zone5/temp", "  51500  \n");
    write("thermal/thermal_zone6/temp", "60000\n");
    EXPECT_EQ(probe(), 51.5f);
}

TEST_F(FakeSys, OnlyCpuHwmonDevicesCount) {
    write("hwmon/hwmon0/name", "nvme\n");
    write("hwmon/hwmon0/temp1_input", "33000\n");
    write("hwmon/hwmon1/temp1_input", "34000\n");  // no name file
    write("hwmon/hwmon2/name", "k10temp\n");
    write("hwmon/hwmon2/temp1_input", "150000\n");
    // Within the CPU device, 150 degrees is rejected and the gap at temp2 is stepped over, which
    // leaves 62.125.
    write("hwmon/hwmon2/temp3_input", "62125\n");
    EXPECT_EQ(probe(), 62.125f);
}

TEST_F(FakeSys, ThermalZonesComeBeforeHwmon) {
    write("hwmon/hwmon0/name", "coretemp\n");
    write("hwmon/hwmon0/temp1_input", "70000\n");
    write("thermal/thermal_zone9/temp", "40000\n");
    EXPECT_EQ(probe(), 40.0f);
}

TEST_F(FakeSys, SensorsGiveTheMeanOfCpuLabels) {
    // The acpitz label does not count as a CPU, so the mean is (40 + 50 + 60) / 3 = 50; including
    // it would give 60.
    EXPECT_EQ(probe({{"acpitz-acpi-0 temp1", 90.0f},
                     {"coretemp-isa-0000 Core 0", 40.0f},
                     {"x CPU Package", 50.0f},
                     {"x Processor", 60.0f}}),
              50.0f);
    // Out-of-range values are not filtered at this step.
    EXPECT_EQ(probe({{"core", 200.0f}}), 200.0f);
}

TEST_F(FakeSys, SensorWithoutReadingMakesTheMeanNaN) {
    // One NaN carries through the sum, so the result is present but not a number.
    const auto t = probe({{"Core 0", 40.0f}, {"Core 1", NAN}});
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(std::isnan(*t));
}

TEST_F(FakeSys, NothingSuitableGivesNone) {
    write("thermal/thermal_zone0/temp", "0\n");
    write("hwmon/hwmon0/name", "nvme\n");
    write("hwmon/hwmon0/temp1_input", "30000\n");
    EXPECT_FALSE(probe({{"gpu edge", 50.0f}}).has_value());
    // A null callback is accepted and counts as having no sensors.
    EXPECT_FALSE(cpu_temperature(root_, nullptr).has_value());
}

}  // namespace
}  // namespace zol

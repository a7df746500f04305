#pragma once
// CPU temperature probe for the statistics report.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zol {

// One temperature sensor as the system-information reader reports it.
struct SensorReading {
    std::string label;
    float celsius;  // NaN when the sensor has no current reading
};

using SensorSource = std::function<std::vector<SensorReading>()>;

// All temperature sensors that libsensors knows of, freshly read. The label
// is the chip name followed by the feature's label ("coretemp-isa-0000 Core 0").
std::vector<SensorReading> read_sensor_temperatures();

// The CPU temperature in degrees Celsius; the first source that answers wins:
// thermal_zone0..9/temp under `sys_root`/class/thermal, then the temp1..10
// inputs of CPU-like hwmon0..9 devices, then the mean of the sensors from
// `sensors` whose label names a CPU. File readings outside (0, 120) are skipped.
std::optional<float> cpu_temperature(const std::filesystem::path& sys_root,
                                     const SensorSource& sensors);

// The probe over the real /sys tree and libsensors.
std::optional<float> cpu_temperature();

}  // namespace zol

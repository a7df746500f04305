#include "utils/temperature.hpp"

#include <sensors/sensors.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

namespace zol {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_trimmed(const fs::path& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    std::string s = text.str();
    const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), is_space));
    s.erase(std::find_if_not(s.rbegin(), s.rend(), is_space).base(), s.end());
    return s;
}

// A millidegree file turned into degrees when it reads as a plausible CPU
// temperature.
std::optional<float> read_millidegrees(const fs::path& path) {
    const auto text = read_trimmed(path);
    if (!text || text->empty())
        return std::nullopt;
    std::string_view digits = *text;
    // from_chars takes no leading '+', which a signed decimal may carry.
    if (digits.front() == '+')
        digits.remove_prefix(1);
    std::int32_t milli = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), milli);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    const float t = static_cast<float>(milli) / 1000.0f;
    if (t > 0.0f && t < 120.0f)
        return t;
    return std::nullopt;
}

bool names_cpu_device(std::string_view name) {
    for (std::string_view word : {"cpu", "core", "k10temp", "coretemp"}) {
        if (name.find(word) != std::string_view::npos)
            return true;
    }
    return false;
}

bool names_cpu_sensor(std::string label) {
    std::transform(label.begin(), label.end(), label.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view word : {"cpu", "core", "processor"}) {
        if (label.find(word) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

std::vector<SensorReading> read_sensor_temperatures() {
    // libsensors keeps global state; one reader at a time.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::vector<SensorReading> readings;
    if (sensors_init(nullptr) != 0) {
        sensors_cleanup();
        return readings;
    }
    int chip_nr = 0;
    while (const sensors_chip_name* chip = sensors_get_detected_chips(nullptr, &chip_nr)) {
        char chip_name[256];
        if (sensors_snprintf_chip_name(chip_name, sizeof chip_name, chip) < 0)
            chip_name[0] = '\0';
        int feature_nr = 0;
        while (const sensors_feature* feature = sensors_get_features(chip, &feature_nr)) {
            if (feature->type != SENSORS_FEATURE_TEMP)
                continue;
            char* label = sensors_get_label(chip, feature);
            SensorReading reading{std::string(chip_name) + " " + (label ? label : ""), NAN};
            std::free(label);
            const sensors_subfeature* input =
                sensors_get_subfeature(chip, feature, SENSORS_SUBFEATURE_TEMP_INPUT);
            double value = 0.0;
            if (input && sensors_get_value(chip, input->number, &value) == 0) {
                reading.celsius = static_cast<float>(value);
            }
            readings.push_back(std::move(reading));
        }
    }
    sensors_cleanup();
    return readings;
}

std::optional<float> cpu_temperature(const fs::path& sys_root, const SensorSource& sensors) {
    const fs::path thermal = sys_root / "class" / "thermal";
    for (int n = 0; n < 10; ++n) {
        const auto zone = "thermal_zone" + std::to_string(n);
        if (auto t = read_millidegrees(thermal / zone / "temp"))
            return t;
    }

    const fs::path hwmon = sys_root / "class" / "hwmon";
    for (int n = 0; n < 10; ++n) {
        const fs::path dir = hwmon / ("hwmon" + std::to_string(n));
        std::error_code ec;
        if (!fs::exists(dir, ec))
            continue;
        const auto name = read_trimmed(dir / "name");
        if (!name || !names_cpu_device(*name))
            continue;
        for (int k = 1; k <= 10; ++k) {
            if (auto t = read_millidegrees(dir / ("temp" + std::to_string(k) + "_input")))
                return t;
        }
    }

    if (!sensors)
        return std::nullopt;
    float sum = 0.0f;
    int count = 0;
    for (const auto& reading : sensors()) {
        if (!names_cpu_sensor(reading.label))
            continue;
        sum += reading.celsius;
        ++count;
    }
    if (count == 0)
        return std::nullopt;
    return sum / static_cast<float>(count);
}

std::optional<float> cpu_temperature() {
    return cpu_temperature("/sys", read_sensor_temperatures);
}

}  // namespace zol

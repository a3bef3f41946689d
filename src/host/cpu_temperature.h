#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The CPU's temperature inputs found under a sysfs root: those of every
// hwmon device with a CPU sensor's name (k10temp, coretemp, cpu_thermal and
// the like), or else, when there is none, every thermal zone of a CPU type.
struct CpuSensor {
    std::string description;  // "k10temp (hwmon1)"
    std::vector<std::filesystem::path> inputs;
};

// Nothing when the host shows no CPU sensor.
std::optional<CpuSensor> find_cpu_sensor(const std::filesystem::path& root);

// The hottest input in °C. Each input that cannot be read or holds no
// plausible temperature is left out with a line in problems; with none
// left, no temperature.
struct TemperatureReading {
    std::optional<double> celsius;
    std::vector<std::string> problems;
};
TemperatureReading read_hottest(const CpuSensor& sensor);

// Whether a hwmon name or a thermal zone type is a CPU's.
bool is_cpu_sensor_name(const std::string& name);

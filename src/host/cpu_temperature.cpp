/*
 * Finds the CPU's temperature files under a sysfs root and reads the hottest of them.
 * find_cpu_sensor does the search and returns the paths; read_hottest then reads those same paths
 * on each call, without searching again. Both searches pick devices through is_cpu_sensor_name,
 * and an unreadable input costs only its own reading.
 */
#include "host/cpu_temperature.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "host/sysfs.h"

namespace {

// Readings outside this range come from a sensor that is not really there.
constexpr double coldest_plausible_c = -40;
constexpr double hottest_plausible_c = 150;

bool has_suffix(const std::string& name, std::string_view suffix) {
    // The length test comes first because the subtraction would wrap for a name shorter than the
    // suffix.
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An unreadable attribute becomes empty text, which is_cpu_sensor_name rejects, so the device is
// passed over without an error.
std::string attribute_text(const std::filesystem::path& path) {
    std::string ignored;
    return read_sysfs_text(path, ignored).value_or("");
}

void add_description(std::string& description, const std::string& name, const std::filesystem::path& folder) {
    // Several devices are joined in one line, as in "coretemp (hwmon1), coretemp (hwmon2)".
    if (!description.empty())
        description += ", ";
    description += name + " (" + folder.filename().string() + ")";
}

// hwmon's temp<N>_input files.
std::vector<std::filesystem::path> hwmon_inputs(const std::filesystem::path& device) {
    std::vector<std::filesystem::path> inputs;
    // The prefix alone would also let in files such as temp1_label and temp1_max, which are not
    // readings.
    for (const std::filesystem::path& entry : sysfs_entries(device, "temp"))
        if (has_suffix(entry.filename().string(), "_input"))
            inputs.push_back(entry);
    return inputs;
}

std::optional<CpuSensor> find_in_hwmon(const std::filesystem::path& root) {
    CpuSensor sensor;
    for (const std::filesystem::path& device : sysfs_entries(root / "class/hwmon", "hwmon")) {
        const std::string name = attribute_text(device / "name");
        if (!is_cpu_sensor_name(name))
            continue;
        const std::vector<std::filesystem::path> inputs = hwmon_inputs(device);
        // Checked before the description grows, so that it names only devices that contribute an
        // input.
        if (inputs.empty())
            continue;
        add_description(sensor.description, name, device);
        sensor.inputs.insert(sensor.inputs.end(), inputs.begin(), inputs.end());
    }
    return sensor.inputs.empty() ? std::nullopt : std::optional(sensor);
}

std::optional<CpuSensor> find_in_thermal_zones(const std::filesystem::path& root) {
    CpuSensor sensor;
    for (const std::filesystem::path& zone : sysfs_entries(root / "class/thermal", "thermal_zone")) {
        const std::string type = attribute_text(zone / "type");
        // A zone without a temp file is left out here; otherwise each read_hottest call would
        // report it as a problem.
        if (!is_cpu_sensor_name(type) || !std::filesystem::exists(zone / "temp"))
            continue;
        add_description(sensor.description, type, zone);
        sensor.inputs.push_back(zone / "temp");
    }
    return sensor.inputs.empty() ? std::nullopt : std::optional(sensor);
}

}  // namespace

bool is_cpu_sensor_name(const std::string& name) {
    static constexpr std::array<std::string_view, 5> known = {"k10temp", "zenpower", "coretemp", "x86_pkg_temp",
                                                              "via_cputemp"};
    if (std::find(known.begin(), known.end(), name) != known.end())
        return true;
    // cpu_thermal, cpu-thermal, cpu0_thermal (ARM boards), soc_thermal (Amlogic).
    return name.starts_with("cpu") || name == "soc_thermal" || name == "soc-thermal";
}

std::optional<CpuSensor> find_cpu_sensor(const std::filesystem::path& root) {
    // Thermal zones are a fallback and are never merged with hwmon inputs.
    if (std::optional<CpuSensor> sensor = find_in_hwmon(root))
        return sensor;
    return find_in_thermal_zones(root);
}

TemperatureReading read_hottest(const CpuSensor& sensor) {
    TemperatureReading reading;
    for (const std::filesystem::path& input : sensor.inputs) {
        std::string error;
        const std::optional<int64_t> millidegrees = read_sysfs_number(input, error);
        if (!millidegrees) {
            reading.problems.push_back(error);
            continue;
        }
        // sysfs gives thousandths of a degree: 45500 is 45.5 °C.
        const double celsius = double(*millidegrees) / 1000;
        // The bounds themselves are accepted: 150000 passes, 150001 is reported and skipped.
        if (celsius < coldest_plausible_c || celsius > hottest_plausible_c) {
            reading.problems.push_back(input.string() + ": not a plausible temperature: " +
                                       std::to_string(*millidegrees) + " m°C");
            continue;
        }
        // The first plausible reading is compared with itself. Starting from 0 instead would
        // report 0 °C when every input is below freezing.
        reading.celsius = std::max(reading.celsius.value_or(celsius), celsius);
    }
    return reading;
}

#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Whether the host runs on a battery: no Mains supply under
// class/power_supply is online, and a Battery or UPS that powers the system
// (not a mouse's or a headset's, whose scope is Device) is Discharging.
// A machine with no supplies at all is on mains.
struct PowerSource {
    bool on_battery = false;
    // Files that could not be read or held something unexpected.
    std::vector<std::string> problems;
};

PowerSource read_power_source(const std::filesystem::path& root);

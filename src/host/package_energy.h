#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The energy the CPU packages use, from the powercap class's package zones
// (intel-rapl:N, which AMD processors show under the same name). Each
// zone's counter wraps at its max_energy_range_uj; the meter counts across.
class PackageEnergyMeter {
public:
    // Nothing, with error saying why, when no package zone is readable
    // (many systems keep energy_uj to root).
    static std::optional<PackageEnergyMeter> open(const std::filesystem::path& root, std::string& error);

    // Joules used by every package since the previous read (or the opening);
    // a zone that cannot be read this time is left out with a line in
    // problems, and with none read, no figure.
    struct Reading {
        std::optional<double> joules;
        std::vector<std::string> problems;
    };
    Reading read_since_last();

    size_t zones() const { return _zones.size(); }

private:
    struct Zone {
        std::filesystem::path energy;
        uint64_t range_uj = 0;  // 0: not known, a wrap cannot be counted
        uint64_t last_uj = 0;
    };

    static std::optional<uint64_t> microjoules_since(Zone& zone, uint64_t now_uj);

    std::vector<Zone> _zones;
};

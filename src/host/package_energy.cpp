/*
 * Turns the running energy counters of the CPU packages into joules per interval. Opening stores
 * each readable counter as its zone's baseline, and each later read takes the difference from that
 * baseline and moves it forward. Reads therefore change the meter, and two users of one meter
 * would split the energy between them.
 */
#include "host/package_energy.h"

#include <regex>

#include "host/sysfs.h"

namespace {

// Package zones only: their subzones (intel-rapl:0:0, the cores) are part of
// them, and the MMIO interface repeats the package.
bool is_package_zone(const std::string& name) {
    // regex_match must cover the whole name, so intel-rapl:0 matches and intel-rapl:0:0 does not.
    static const std::regex package(R"([a-z]+-rapl:[0-9]+)");
    return std::regex_match(name, package) && !name.starts_with("intel-rapl-mmio");
}

}  // namespace

std::optional<PackageEnergyMeter> PackageEnergyMeter::open(const std::filesystem::path& root, std::string& error) {
    const std::filesystem::path powercap = root / "class/powercap";
    PackageEnergyMeter meter;
    std::string zone_error;
    for (const std::filesystem::path& zone : sysfs_entries(powercap, "")) {
        if (!is_package_zone(zone.filename().string()))
            continue;
        const std::optional<int64_t> energy = read_sysfs_number(zone / "energy_uj", zone_error);
        if (!energy || *energy < 0)
            continue;
        std::string ignored;
        const std::optional<int64_t> range = read_sysfs_number(zone / "max_energy_range_uj", ignored);
        // A missing or non-positive range is stored as 0, which keeps the zone usable until its
        // counter goes back.
        meter._zones.push_back({zone / "energy_uj", uint64_t(range && *range > 0 ? *range : 0), uint64_t(*energy)});
    }
    if (!meter._zones.empty())
        return meter;
    // zone_error is filled when a package zone exists but its counter could not be read, a more
    // useful reason than finding none.
    error = zone_error.empty() ? "no package energy counter under " + powercap.string() : zone_error;
    return std::nullopt;
}

std::optional<uint64_t> PackageEnergyMeter::microjoules_since(Zone& zone, uint64_t now_uj) {
    const uint64_t last = zone.last_uj;
    // Stored before any return, so a step back that cannot be counted loses one interval and the
    // next starts afresh.
    zone.last_uj = now_uj;
    if (now_uj >= last)
        return now_uj - last;
    if (zone.range_uj == 0 || last > zone.range_uj)
        return std::nullopt;
    // Counts one wrap: with range 1000, last 900 and now 50, the result is 150.
    return zone.range_uj - last + now_uj;
}

PackageEnergyMeter::Reading PackageEnergyMeter::read_since_last() {
    Reading reading;
    for (Zone& zone : _zones) {
        std::string error;
        const std::optional<int64_t> now = read_sysfs_number(zone.energy, error);
        // A failed read leaves last_uj alone, so the zone's next good read also covers the
        // interval missed here.
        if (!now || *now < 0) {
            reading.problems.push_back(now ? zone.energy.string() + ": negative energy" : error);
            continue;
        }
        const std::optional<uint64_t> used = microjoules_since(zone, uint64_t(*now));
        if (!used) {
            reading.problems.push_back(zone.energy.string() + ": went back without a known range to wrap at");
            continue;
        }
        reading.joules = reading.joules.value_or(0) + double(*used) / 1e6;
    }
    return reading;
}

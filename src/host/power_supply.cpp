/*
 * Decides from the power supply class whether the host is running on battery. One pass over the
 * supplies sorts them by type and gathers two flags, and the answer is worked out only after the
 * last one, so their order does not matter. Unreadable files add to the problems without ending
 * the pass.
 */
#include "host/power_supply.h"

#include <optional>

#include "host/sysfs.h"

namespace {

// Both flags start false, so a host with no supplies ends up as not on battery.
struct Supplies {
    bool mains_online = false;
    bool discharging = false;
};

std::optional<std::string> read_attribute(const std::filesystem::path& path, std::vector<std::string>& problems) {
    std::string error;
    std::optional<std::string> text = read_sysfs_text(path, error);
    if (!text)
        problems.push_back(error);
    return text;
}

void read_mains(const std::filesystem::path& supply, Supplies& supplies, std::vector<std::string>& problems) {
    std::string error;
    const std::optional<int64_t> online = read_sysfs_number(supply / "online", error);
    if (!online) {
        // A mains supply that cannot say is taken as online: never a pause on a guess.
        problems.push_back(error);
        supplies.mains_online = true;
        return;
    }
    // An unexpected value such as 2 is reported, yet still counts as online below.
    if (*online != 0 && *online != 1)
        problems.push_back((supply / "online").string() + ": neither 0 nor 1: " + std::to_string(*online));
    // Accumulated with or, so that a second, unplugged adapter cannot clear the flag set by a
    // plugged one.
    supplies.mains_online = supplies.mains_online || *online != 0;
}

void read_battery(const std::filesystem::path& supply, Supplies& supplies, std::vector<std::string>& problems) {
    std::string ignored;
    // A missing scope file compares unequal to "Device", so that battery counts as one powering
    // the system, and no problem is recorded.
    if (read_sysfs_text(supply / "scope", ignored) == "Device")
        return;
    if (const std::optional<std::string> status = read_attribute(supply / "status", problems))
        supplies.discharging = supplies.discharging || *status == "Discharging";
}

}  // namespace

PowerSource read_power_source(const std::filesystem::path& root) {
    PowerSource source;
    Supplies supplies;
    for (const std::filesystem::path& supply : sysfs_entries(root / "class/power_supply", "")) {
        std::string error;
        const std::optional<std::string> type = read_sysfs_text(supply / "type", error);
        if (!type)
            continue;  // a supply that went away between the listing and the read
        if (*type == "Mains")
            read_mains(supply, supplies, source.problems);
        else if (*type == "Battery" || *type == "UPS")
            read_battery(supply, supplies, source.problems);
    }
    // A battery may discharge while a charger is connected; an online mains supply outweighs it.
    source.on_battery = !supplies.mains_online && supplies.discharging;
    return source;
}

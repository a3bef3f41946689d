/*
 * Builds power_supply trees in a fake sysfs and checks what read_power_source concludes from them.
 * The table covers supplies that can be read, where no problem may be reported. The second test
 * damages one tree step by step and checks which doubts become problems and which supplies are
 * passed over in silence.
 */
#include "host/power_supply.h"

#include <gtest/gtest.h>

#include "support/fake_sysfs.h"

namespace {

// One attribute of one supply. Rows with the same name add to the same supply, which is how
// hid-mouse gets both a status and a scope.
struct Supply {
    const char* name;
    const char* type;
    const char* attribute;  // online, status or scope
    const char* value;
};

// A discharging battery is not enough: one online Mains supply outweighs it, and a battery whose
// scope is Device does not power the host. A UPS counts like a system battery, with or without a
// Mains supply listed.
TEST(PowerSupply, OnBatteryOnlyWhenNoMainsIsOnlineAndASystemBatteryDischarges) {
    struct Case {
        const char* host;
        std::vector<Supply> supplies;
        bool on_battery;
    };
    const Case cases[] = {
        {"laptop unplugged", {{"AC", "Mains", "online", "0"}, {"BAT0", "Battery", "status", "Discharging"}}, true},
        {"laptop plugged in", {{"AC", "Mains", "online", "1"}, {"BAT0", "Battery", "status", "Charging"}}, false},
        {"plugged in, battery full", {{"AC", "Mains", "online", "1"}, {"BAT0", "Battery", "status", "Full"}}, false},
        {"unplugged, battery not yet discharging",
         {{"AC", "Mains", "online", "0"}, {"BAT0", "Battery", "status", "Not charging"}},
         false},
        {"desktop on a UPS", {{"ACAD", "Mains", "online", "0"}, {"ups", "UPS", "status", "Discharging"}}, true},
        {"UPS with no mains supply listed", {{"ups", "UPS", "status", "Discharging"}}, true},
        {"two chargers, one online",
         {{"AC0", "Mains", "online", "0"},
          {"AC1", "Mains", "online", "1"},
          {"BAT0", "Battery", "status", "Discharging"}},
         false},
        {"USB-C charging while the AC input is off",
         {{"AC", "Mains", "online", "0"}, {"ucsi", "USB", "online", "1"}, {"BAT0", "Battery", "status", "Charging"}},
         false},
        {"desktop with a nearly flat mouse",
         {{"hid-mouse", "Battery", "status", "Discharging"}, {"hid-mouse", "Battery", "scope", "Device"}},
         false},
        {"a desktop with no supplies", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // Each row needs its own tree, or supplies from earlier rows would take part in the
        // answer.
        FakeSysfs sysfs;
        for (const Supply& supply : c.supplies)
            sysfs.supply(supply.name, supply.type, supply.attribute, supply.value);
        const PowerSource source = read_power_source(sysfs.root());
        EXPECT_EQ(source.on_battery, c.on_battery);
        EXPECT_EQ(source.problems, std::vector<std::string>());
    }
}

TEST(PowerSupply, AMainsSupplyThatCannotSayIsTakenAsOnlineWithAProblem) {
    FakeSysfs sysfs;
    sysfs.supply("BAT0", "Battery", "status", "Discharging");
    sysfs.supply("AC", "Mains", "online", "maybe");
    PowerSource source = read_power_source(sysfs.root());
    EXPECT_FALSE(source.on_battery);
    ASSERT_EQ(source.problems.size(), 1u);
    EXPECT_NE(source.problems[0].find("online: not a number"), std::string::npos) << source.problems[0];

    // Only the attribute goes and the supply's directory stays, so the supply still counts as
    // online and still causes one problem.
    sysfs.remove("class/power_supply/AC/online");
    source = read_power_source(sysfs.root());
    EXPECT_FALSE(source.on_battery);
    EXPECT_EQ(source.problems.size(), 1u);

    // A supply that went away between listing and reading is simply not there.
    sysfs.remove("class/power_supply/AC");
    // This directory has no type file and is skipped without a problem. With AC gone as well, BAT0
    // alone decides, and the answer turns to true.
    sysfs.write("class/power_supply/half-gone/uevent", "");
    source = read_power_source(sysfs.root());
    EXPECT_TRUE(source.on_battery);
    EXPECT_TRUE(source.problems.empty());
}

}  // namespace

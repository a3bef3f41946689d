/*
 * Builds small fake sysfs trees and checks which CPU sensor find_cpu_sensor picks and what
 * read_hottest makes of its inputs. A test fills a FakeSysfs, searches from its root and then
 * reads the sensor. The files are read anew on each call, so a test can change or remove them
 * between reads. Input that can't be used becomes a problem text beside the result.
 */
#include "host/cpu_temperature.h"

#include <gtest/gtest.h>

#include "support/fake_sysfs.h"

namespace {

// Gives nullopt both when no sensor is found and when the sensor has no usable input; the problem
// texts are dropped.
std::optional<double> hottest(const FakeSysfs& sysfs) {
    const std::optional<CpuSensor> sensor = find_cpu_sensor(sysfs.root());
    return sensor ? read_hottest(*sensor).celsius : std::nullopt;
}

TEST(CpuTemperature, FindsTheHottestInputOfEachLayout) {
    struct Case {
        const char* layout;
        void (*build)(const FakeSysfs&);
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"AMD k10temp, Tctl and a CCD", [](const FakeSysfs& s) { s.hwmon("hwmon2", "k10temp", {61.5, 66.25}); }, 66.25},
        {"Intel coretemp, package and cores",
         [](const FakeSysfs& s) { s.hwmon("hwmon4", "coretemp", {70, 64, 71}); }, 71},
        {"Raspberry Pi cpu_thermal", [](const FakeSysfs& s) { s.hwmon("hwmon0", "cpu_thermal", {48.7}); }, 48.7},
        {"two sockets: the hotter one",
         [](const FakeSysfs& s) {
             s.hwmon("hwmon1", "k10temp", {55});
             s.hwmon("hwmon3", "k10temp", {73});
         },
         73},
        {"other devices are not the CPU's",
         [](const FakeSysfs& s) {
             // The other devices are hotter on purpose: choosing by temperature instead of by name
             // would give 95.
             s.hwmon("hwmon0", "nvme", {95});
             s.hwmon("hwmon1", "coretemp", {60});
             s.hwmon("hwmon2", "amdgpu", {90});
         },
         60},
        {"thermal zone of a CPU type when no hwmon is one",
         [](const FakeSysfs& s) {
             // acpitz appears as hwmon and as zone, hotter than the CPU both times, and must be
             // passed over for the x86_pkg_temp zone.
             s.hwmon("hwmon0", "acpitz", {99});
             s.write("class/thermal/thermal_zone0/type", "acpitz\n");
             s.set_temperature("class/thermal/thermal_zone0/temp", 99);
             s.write("class/thermal/thermal_zone1/type", "x86_pkg_temp\n");
             s.set_temperature("class/thermal/thermal_zone1/temp", 58);
         },
         58},
        {"ARM board's cpu-thermal zone",
         [](const FakeSysfs& s) {
             s.write("class/thermal/thermal_zone0/type", "cpu-thermal\n");
             s.set_temperature("class/thermal/thermal_zone0/temp", 52.1);
         },
         52.1},
        {"no CPU sensor at all", [](const FakeSysfs& s) { s.hwmon("hwmon0", "nvme", {40}); }, std::nullopt},
        {"nothing under the root", [](const FakeSysfs&) {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        FakeSysfs sysfs;
        c.build(sysfs);
        const std::optional<double> found = hottest(sysfs);
        // Stops the test on a mismatch, so the code below never dereferences an empty expected
        // value.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_NEAR(*found, *c.expected, 0.001);
        }
    }
}

TEST(CpuTemperature, GarbageIsLeftOutWithOneProblemEach) {
    FakeSysfs sysfs;
    // The two hotter inputs are then spoiled, so 60 is right only if both are left out and the
    // good one is kept.
    sysfs.hwmon("hwmon1", "coretemp", {60, 62, 64});
    sysfs.write("class/hwmon/hwmon1/temp2_input", "hot\n");
    sysfs.write("class/hwmon/hwmon1/temp3_input", "999999999\n");  // 1 000 000 °C: no sensor reads that
    const std::optional<CpuSensor> sensor = find_cpu_sensor(sysfs.root());
    ASSERT_TRUE(sensor);
    const TemperatureReading reading = read_hottest(*sensor);
    ASSERT_TRUE(reading.celsius);
    EXPECT_DOUBLE_EQ(*reading.celsius, 60);
    ASSERT_EQ(reading.problems.size(), 2u);
    // The quoted text has no line break, so the newline that ends the file is cut off before the
    // message is built.
    EXPECT_NE(reading.problems[0].find("temp2_input: not a number: \"hot\""), std::string::npos) << reading.problems[0];
    EXPECT_NE(reading.problems[1].find("not a plausible temperature"), std::string::npos) << reading.problems[1];

    // Every input bad: no temperature, and no crash on empty or binary files.
    sysfs.write("class/hwmon/hwmon1/temp1_input", "");
    // The explicit length keeps the zero byte and the z after it, where a plain C string would end
    // early.
    sysfs.write("class/hwmon/hwmon1/temp3_input", std::string("\x01\xff\x00z", 4));
    // temp2_input still holds "hot" from above, which makes the third problem.
    const TemperatureReading none = read_hottest(*sensor);
    EXPECT_FALSE(none.celsius);
    EXPECT_EQ(none.problems.size(), 3u);
}

TEST(CpuTemperature, ASensorThatDisappearsReadsNothing) {
    FakeSysfs sysfs;
    sysfs.hwmon("hwmon2", "k10temp", {70});
    // Found before the directory is removed, so the read below works with paths that no longer
    // exist.
    const std::optional<CpuSensor> sensor = find_cpu_sensor(sysfs.root());
    ASSERT_TRUE(sensor);
    sysfs.remove("class/hwmon/hwmon2");
    const TemperatureReading reading = read_hottest(*sensor);
    EXPECT_FALSE(reading.celsius);
    ASSERT_EQ(reading.problems.size(), 1u);
    EXPECT_FALSE(find_cpu_sensor(sysfs.root()));
}

}  // namespace

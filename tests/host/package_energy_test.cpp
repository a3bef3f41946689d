/*
 * Runs PackageEnergyMeter on a fake powercap tree: a test writes the counter files, opens the
 * meter, rewrites the files and checks what read_since_last reports. Counters are in microjoules
 * and results in joules, each measured from an earlier reading. The first reading is taken by
 * open, so the order of writes, open and reads decides every expected number.
 */
#include "host/package_energy.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_sysfs.h"

namespace {

void zone(const FakeSysfs& sysfs, const std::string& name, uint64_t energy_uj, uint64_t range_uj) {
    sysfs.write("class/powercap/" + name + "/energy_uj", std::to_string(energy_uj) + "\n");
    sysfs.write("class/powercap/" + name + "/max_energy_range_uj", std::to_string(range_uj) + "\n");
}

TEST(PackageEnergy, CountsEveryPackageOnceAcrossTheCountersWrap) {
    FakeSysfs sysfs;
    const uint64_t range = 262143328850;
    zone(sysfs, "intel-rapl:0", range - 1000000, range);
    zone(sysfs, "intel-rapl:1", 5000000, range);
    // Parts of a package and the MMIO view of it would count it twice.
    zone(sysfs, "intel-rapl:0:0", 1, range);
    zone(sysfs, "intel-rapl-mmio:0", 1, range);
    std::string error;
    std::optional<PackageEnergyMeter> meter = PackageEnergyMeter::open(sysfs.root(), error);
    ASSERT_TRUE(meter) << error;
    EXPECT_EQ(meter->zones(), 2u);

    zone(sysfs, "intel-rapl:0", 2000000, range);   // wrapped: 1 J before the top, 2 J after
    zone(sysfs, "intel-rapl:1", 12000000, range);  // 7 J
    zone(sysfs, "intel-rapl:0:0", 99999999, range);
    PackageEnergyMeter::Reading reading = meter->read_since_last();
    ASSERT_TRUE(reading.joules);
    EXPECT_NEAR(*reading.joules, 10.0, 1e-6);
    EXPECT_TRUE(reading.problems.empty());

    // No file changed since the last read, so the difference is exactly zero. A read that kept the
    // starting point from open would report 10 J again.
    reading = meter->read_since_last();
    ASSERT_TRUE(reading.joules);
    EXPECT_EQ(*reading.joules, 0.0);
}

TEST(PackageEnergy, AZoneThatGoesBadIsLeftOutWithAProblem) {
    FakeSysfs sysfs;
    zone(sysfs, "intel-rapl:0", 1000, 0);  // no range: a step back cannot be counted
    zone(sysfs, "intel-rapl:1", 1000, 1u << 30);
    std::string error;
    std::optional<PackageEnergyMeter> meter = PackageEnergyMeter::open(sysfs.root(), error);
    ASSERT_TRUE(meter) << error;

    // One counter steps back from 1000 to 500 with no range to wrap at, and the other is no
    // number. With no zone left to count, joules is empty rather than 0, and each zone adds a
    // problem.
    sysfs.write("class/powercap/intel-rapl:0/energy_uj", "500\n");
    sysfs.write("class/powercap/intel-rapl:1/energy_uj", "lots\n");
    PackageEnergyMeter::Reading reading = meter->read_since_last();
    EXPECT_FALSE(reading.joules);
    EXPECT_EQ(reading.problems.size(), 2u);

    // The result is 1500 - 500 = 1000 uJ, or 0.001 J: the refused reading of 500 still became the
    // new starting point. Counting from 1000 would give 0.0005 J.
    sysfs.write("class/powercap/intel-rapl:0/energy_uj", "1500\n");
    sysfs.remove("class/powercap/intel-rapl:1");
    reading = meter->read_since_last();
    ASSERT_TRUE(reading.joules);
    EXPECT_NEAR(*reading.joules, 0.001, 1e-9);
    EXPECT_EQ(reading.problems.size(), 1u);
}

TEST(PackageEnergy, NothingReadableSaysWhy) {
    FakeSysfs sysfs;
    std::string error;
    EXPECT_FALSE(PackageEnergyMeter::open(sysfs.root(), error));
    EXPECT_NE(error.find("no package energy counter under"), std::string::npos) << error;

    zone(sysfs, "intel-rapl:0", 1000, 1000000);
    std::filesystem::permissions(sysfs.root() / "class/powercap/intel-rapl:0/energy_uj",
                                 std::filesystem::perms::none);
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their permissions";
    // Clearing the text makes sure that the message checked below comes from the second open.
    error.clear();
    EXPECT_FALSE(PackageEnergyMeter::open(sysfs.root(), error));
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
}

}  // namespace

/*
 * Drives a HostWatch through temperature, battery, energy and timed-pause situations without real
 * hardware or waiting. A test writes files into a fake sysfs, creates the watch, then polls it at
 * chosen seconds. Each poll reads the files and acts on the shared PauseControl and MinerStats,
 * while messages go through a Console into string streams. Tests compare the pause state, the
 * statistics snapshot and the exact lines printed. watch() must come before the first poll_at().
 */
#include "app/host_watch.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fake_sysfs.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A watch over a fake sysfs, polled at times the test chooses.
class HostWatchTest : public testing::Test {
protected:
    HostWatch& watch(std::optional<double> max_temp_c, bool pause_on_battery = false, bool power_price = false) {
        // emplace destroys an earlier watch and builds a new one on the same pause, statistics and
        // console, so a test can start over with other settings.
        _watch.emplace(HostWatchSettings{sysfs.root(), max_temp_c, pause_on_battery, power_price}, pause, stats,
                       console);
        return *_watch;
    }
    // Both clocks move by the same offset: the first is for intervals, the second for a pause that
    // ends at a time of day.
    void poll_at(int second) { _watch->poll(start + seconds(second), wall_start + seconds(second)); }
    // Lines since the last call, stdout then stderr.
    std::vector<std::string> lines() {
        std::vector<std::string> found;
        for (std::ostringstream* stream : {&out, &err}) {
            std::istringstream text(stream->str());
            for (std::string line; std::getline(text, line);)
                found.push_back(line);
            // Empties the stream so the next call returns new lines only; tests also call lines()
            // just to drop messages they have already provoked.
            stream->str("");
        }
        return found;
    }

    FakeSysfs sysfs;
    std::ostringstream out;
    std::ostringstream err;
    // Holds on to out and err, so it is declared after them; pause in turn needs console and stats
    // before it.
    const Console console{out, err, true, false};
    MinerStats stats{"generic", 1};
    PauseControl pause{console, &stats};
    const HostWatch::Clock::time_point start = HostWatch::Clock::now();
    const PauseControl::WallClock::time_point wall_start = PauseControl::WallClock::now();

private:
    // Declared last and so destroyed first, while the pause, statistics and console it was given
    // still exist.
    std::optional<HostWatch> _watch;
};

TEST_F(HostWatchTest, TheCeilingPausesAtOnceAndResumesOnceCool) {
    sysfs.hwmon("hwmon1", "k10temp", {70});
    watch(80);
    poll_at(0);
    EXPECT_FALSE(pause.paused());
    EXPECT_EQ(stats.snapshot().temperature_c, 70);

    sysfs.hwmon("hwmon1", "k10temp", {90});
    poll_at(1);
    EXPECT_TRUE(pause.paused());
    EXPECT_EQ(stats.snapshot().pause_reasons, std::vector<std::string>{"90 °C ≥ 80 °C"});
    sysfs.hwmon("hwmon1", "k10temp", {70});
    // The first cool reading comes at second 2 and the pause holds through second 11. Mining
    // resumes at second 12, after ten seconds of cool readings, so a brief dip does not switch it
    // on.
    for (int second = 2; second < 12; ++second) {
        poll_at(second);
        EXPECT_TRUE(pause.paused()) << second;
    }
    poll_at(12);
    EXPECT_FALSE(pause.paused());
    EXPECT_EQ(lines(), (std::vector<std::string>{"Paused: 90 °C ≥ 80 °C", "Resumed: the CPU is at 70 °C"}));
}

// What was asked for and is missing is said once, at start; what was not
// asked for is not said on a quiet console.
TEST_F(HostWatchTest, NoSensorAndNoEnergyCountersAreOneWarningEachAndMiningGoesOn) {
    // A disk at 99 °C is well over the ceiling of 80, yet it must neither pause mining nor count
    // as the CPU sensor.
    sysfs.hwmon("hwmon0", "nvme", {99});
    watch(std::nullopt);
    EXPECT_EQ(lines(), std::vector<std::string>{});
    watch(80, false, true);
    // Three polls with the sensor still absent must add no line to the two warnings compared
    // below.
    for (int second = 0; second < 3; ++second)
        poll_at(second);
    EXPECT_FALSE(pause.paused());
    EXPECT_FALSE(stats.snapshot().temperature_c);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Warning: no CPU temperature sensor under " + sysfs.root().string() +
                               "; mining goes on without --max-temp.",
                           "Warning: power draw and its cost not shown: no package energy counter under " +
                               sysfs.root().string() + "/class/powercap"}));
}

TEST_F(HostWatchTest, GarbageIsOneLineAndTheLastDecisionStands) {
    sysfs.hwmon("hwmon1", "coretemp", {95});
    watch(80);
    poll_at(0);
    ASSERT_TRUE(pause.paused());
    lines();
    // Holds a byte that is not valid UTF-8 and a control character, with no number to read.
    sysfs.write("class/hwmon/hwmon1/temp1_input", "\xfe garbage \x07\n");
    for (int second = 1; second < 20; ++second)
        poll_at(second);
    // An unreadable value is no proof of cooling, so the pause stays, while the stale 95 °C is
    // withdrawn from the statistics.
    EXPECT_TRUE(pause.paused());
    EXPECT_FALSE(stats.snapshot().temperature_c);
    const std::vector<std::string> said = lines();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].starts_with("Ignoring a temperature reading: ")) << said[0];
    // Readable again, then garbage again: said again.
    sysfs.hwmon("hwmon1", "coretemp", {95});
    poll_at(20);
    sysfs.write("class/hwmon/hwmon1/temp1_input", "\n");
    poll_at(21);
    // The good reading at second 20 rearms the message. That reading is still too hot, so it
    // brings no pause or resume line and the count is one.
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(HostWatchTest, ASensorThatDisappearsIsLookedForAgain) {
    sysfs.hwmon("hwmon3", "k10temp", {88});
    watch(80);
    poll_at(0);
    ASSERT_TRUE(pause.paused());
    lines();

    // Unlike a garbled reading, a sensor that is gone lifts the pause, since nothing could later
    // report that the CPU has cooled.
    sysfs.remove("class/hwmon/hwmon3");
    poll_at(1);
    EXPECT_FALSE(pause.paused());
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Resumed: no temperature sensor",
                           "Warning: the CPU temperature sensor is gone; mining goes on without --max-temp until "
                           "it is back."}));
    poll_at(2);
    EXPECT_EQ(lines(), std::vector<std::string>{});

    // The driver comes back under another number.
    sysfs.hwmon("hwmon5", "k10temp", {86});
    poll_at(3);
    EXPECT_TRUE(pause.paused());
    EXPECT_EQ(lines(), (std::vector<std::string>{"CPU temperature sensor found: k10temp (hwmon5)",
                                                 "Paused: 86 °C ≥ 80 °C"}));
}

TEST_F(HostWatchTest, BatteryAndUpsPauseUntilMainsIsBack) {
    sysfs.supply("AC", "Mains", "online", "1");
    sysfs.supply("BAT0", "Battery", "status", "Charging");
    watch(std::nullopt, true);
    poll_at(0);
    EXPECT_FALSE(pause.paused());
    sysfs.supply("AC", "Mains", "online", "0");
    sysfs.supply("BAT0", "Battery", "status", "Discharging");
    poll_at(1);
    EXPECT_TRUE(pause.paused());
    // The UPS takes over from the battery as the reason. The pause goes on without a second
    // "Paused" line.
    sysfs.remove("class/power_supply/BAT0");
    sysfs.supply("ups", "UPS", "status", "Discharging");
    poll_at(2);
    EXPECT_TRUE(pause.paused());
    // The UPS still reads Discharging here; mains being online is enough to resume.
    sysfs.supply("AC", "Mains", "online", "1");
    poll_at(3);
    EXPECT_FALSE(pause.paused());
    EXPECT_EQ(lines(), (std::vector<std::string>{"Paused: on battery", "Resumed: on mains power"}));
}

TEST_F(HostWatchTest, WithoutTheOptionsNothingPausesButTheFiguresAreKept) {
    sysfs.hwmon("hwmon1", "k10temp", {99});
    sysfs.supply("AC", "Mains", "online", "0");
    sysfs.supply("BAT0", "Battery", "status", "Discharging");
    watch(std::nullopt, false);
    poll_at(0);
    EXPECT_FALSE(pause.paused());
    EXPECT_EQ(stats.snapshot().temperature_c, 99);
}

TEST_F(HostWatchTest, PowerIsTheEnergyOverAFewSeconds) {
    sysfs.write("class/powercap/intel-rapl:0/energy_uj", "1000000\n");
    sysfs.write("class/powercap/intel-rapl:0/max_energy_range_uj", "262143328850\n");
    watch(std::nullopt);
    EXPECT_EQ(lines(), std::vector<std::string>{});
    poll_at(0);
    // 20 W: 20 J a second.
    for (int second = 1; second <= 5; ++second) {
        // The counter is in microjoules. From 1000000 it reaches 101000000 at second 5, so 100 J
        // over 5 s gives 20 W; before that the span is too short and no power is shown.
        sysfs.write("class/powercap/intel-rapl:0/energy_uj", std::to_string(1000000 + second * 20000000) + "\n");
        poll_at(second);
        if (second < 5) {
            EXPECT_FALSE(stats.snapshot().power_w) << second;
        }
    }
    const MinerStatsSnapshot s = stats.snapshot();
    ASSERT_TRUE(s.power_w);
    EXPECT_DOUBLE_EQ(*s.power_w, 20);
    EXPECT_DOUBLE_EQ(s.energy_j, 100);
}

TEST_F(HostWatchTest, APauseWithADurationEndsAtItsTime) {
    watch(std::nullopt);
    // The end is inclusive: at 89 s the pause still holds, at 90 s it is over.
    pause.pause_on_demand(wall_start + seconds(90));
    poll_at(89);
    EXPECT_TRUE(pause.paused());
    poll_at(90);
    EXPECT_FALSE(pause.paused());
}

}  // namespace

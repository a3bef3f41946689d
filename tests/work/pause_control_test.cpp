/*
 * Drives a PauseControl through its three reasons to pause (temperature, battery and on demand)
 * and checks the printed lines, the MinerStats it updates and the wait of a hashing thread. Mining
 * is paused while at least one reason stands and resumes when the last one goes. Console output
 * lands in a string that lines() empties on reading, so each expectation sees only what was
 * printed since the previous call.
 */
#include "work/pause_control.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "work/miner_stats.h"

namespace {

using namespace std::chrono_literals;

class PauseControlTest : public testing::Test {
protected:
    // Reading also clears, so a call made just to discard earlier lines is useful too.
    std::vector<std::string> lines() {
        std::vector<std::string> found;
        std::istringstream text(out.str());
        for (std::string line; std::getline(text, line);)
            found.push_back(line);
        out.str("");
        return found;
    }

    // The order of these members matters: console is built on both streams, and pause on console
    // and the address of stats, so they must be constructed before it and outlive it.
    std::ostringstream out;
    std::ostringstream err;
    const Console console{out, err, true, false};
    MinerStats stats{"generic", 2};
    PauseControl pause{console, &stats};
};

TEST_F(PauseControlTest, EachChangeOfReasonsIsOneLineAndTheStatisticsFollow) {
    // The line rounds the figure, 86.4 to 86.
    pause.set_temperature(TemperaturePause{86.4, 85});
    EXPECT_EQ(lines(), std::vector<std::string>{"Paused: 86 °C ≥ 85 °C"});
    EXPECT_TRUE(pause.paused());
    // The figures move, the reason stays: no line, the statistics see the new figure.
    pause.set_temperature(TemperaturePause{88, 85});
    EXPECT_EQ(lines(), std::vector<std::string>{});
    EXPECT_EQ(stats.snapshot().pause_reasons, std::vector<std::string>{"88 °C ≥ 85 °C"});

    pause.set_battery(true);
    // A new reason prints the whole list again, with the latest temperature, 88, not the 86 of the
    // first line.
    EXPECT_EQ(lines(), std::vector<std::string>{"Paused: 88 °C ≥ 85 °C, on battery"});
    const PauseKinds kinds = stats.snapshot().pause_kinds;
    EXPECT_TRUE(kinds.temperature && kinds.battery && !kinds.on_demand);
    // Battery is already a reason, so this prints nothing. The one line below comes from the
    // temperature clearing, with its explanation in brackets because battery still holds the
    // pause.
    pause.set_battery(true);
    pause.set_temperature(std::nullopt, "the CPU is at 79 °C");
    EXPECT_EQ(lines(), std::vector<std::string>{"Still paused: on battery (the CPU is at 79 °C)"});
    pause.set_battery(false);
    EXPECT_EQ(lines(), std::vector<std::string>{"Resumed: on mains power"});
    EXPECT_FALSE(pause.paused());
    EXPECT_FALSE(stats.snapshot().paused);
    EXPECT_FALSE(stats.snapshot().pause_kinds.battery);
    EXPECT_EQ(err.str(), "");
}

TEST_F(PauseControlTest, WhilePausedTheRatesReadZero) {
    // One count per thread of the fixture's two, adding up to the total of 2000.
    stats.add_hashes(2000, std::vector<uint64_t>{1500, 500});
    EXPECT_GT(stats.snapshot().hashrate, 0);
    pause.pause_on_demand();
    const MinerStatsSnapshot paused = stats.snapshot();
    EXPECT_TRUE(paused.paused);
    EXPECT_EQ(paused.pause_reasons, std::vector<std::string>{"on demand"});
    EXPECT_EQ(paused.hashrate, 0);
    EXPECT_EQ(paused.thread_hashrates, (std::vector<double>{0, 0}));
    // Only the rates are hidden; the total stays, and after resuming the rate is back without new
    // hashes.
    EXPECT_EQ(paused.hashes, 2000u);
    pause.resume_on_demand();
    EXPECT_GT(stats.snapshot().hashrate, 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Paused: on demand", "Resumed: on demand"}));
}

TEST_F(PauseControlTest, APauseWithADurationEndsByItselfAndOnlyWhenItsTimeIsUp) {
    // Taken once and passed in with offsets, so half an hour or a thousand hours go by without
    // waiting.
    const auto now = PauseControl::WallClock::now();
    pause.pause_on_demand(now + 30min);
    const std::vector<std::string> paused = lines();
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_TRUE(std::regex_match(paused[0], std::regex("Paused: until [0-2][0-9]:[0-5][0-9]"))) << paused[0];
    pause.end_expired(now + 29min);
    EXPECT_TRUE(pause.paused());
    // A new pause replaces the end time; the old one no longer ends it.
    pause.pause_on_demand(now + 60min);
    lines();
    pause.end_expired(now + 31min);
    EXPECT_TRUE(pause.paused());
    // The end time itself already counts as over.
    pause.end_expired(now + 60min);
    EXPECT_FALSE(pause.paused());
    EXPECT_EQ(lines(), std::vector<std::string>{"Resumed: the pause's time is over"});
    // An open-ended pause has no time to end at.
    pause.pause_on_demand();
    pause.end_expired(now + 1000h);
    EXPECT_TRUE(pause.paused());
}

TEST_F(PauseControlTest, AWaitingHashingThreadWakesOnResumeAndOtherwiseAtItsDeadline) {
    EXPECT_TRUE(pause.wait_while_paused(10s));  // not paused: at once
    pause.set_battery(true);
    const auto began = std::chrono::steady_clock::now();
    // False means the deadline came while still paused; true means mining may go on.
    EXPECT_FALSE(pause.wait_while_paused(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms);

    std::thread resumer([this] {
        std::this_thread::sleep_for(20ms);
        pause.set_battery(false);
    });
    // 60 s is just an upper bound. The result is true whether the battery clears during the wait
    // or before it begins.
    EXPECT_TRUE(pause.wait_while_paused(60s));
    // The thread uses the fixture's pause, so it must finish before the fixture is destroyed.
    resumer.join();
}

}  // namespace

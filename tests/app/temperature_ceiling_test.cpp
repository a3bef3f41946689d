/*
 * Plays second-by-second temperature readings into a ceiling of 80 °C and checks the pause
 * decision after each one. Every story is a list of steps, put together from repeated runs, and it
 * starts with a fresh ceiling, so no pause carries over to the next story. Time is passed in as a
 * value and the test never sleeps. A step's index is its second, so the length of a list is what
 * sets the timing.
 */
#include "app/temperature_ceiling.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;
using Clock = TemperatureCeiling::Clock;

// Readings a second apart against a ceiling of 80 °C, and the decision after each.
struct Step {
    std::optional<double> celsius;
    bool paused;
};

void run(const char* story, const std::vector<Step>& steps) {
    // The expectation sits in a shared helper, so these traces are what tell which story and which
    // second failed.
    SCOPED_TRACE(story);
    TemperatureCeiling ceiling(80);
    const Clock::time_point start{};
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("second " + std::to_string(i));
        EXPECT_EQ(ceiling.update(steps[i].celsius, start + seconds(i)), steps[i].paused);
    }
}

std::vector<Step> repeated(std::optional<double> celsius, bool paused, int times) {
    return std::vector<Step>(size_t(times), Step{celsius, paused});
}

// A bare brace list cannot be an operand of +, which is why single steps are spelled
// std::vector<Step>{...} below.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TemperatureCeiling, PausesAtTheCeilingAndResumesAfterTenSecondsFiveDegreesUnder) {
    run("under the ceiling it never pauses", {{79.9, false}, {60, false}, {std::nullopt, false}});
    run("at the ceiling at once", {{79, false}, {80, true}});
    // Paused at 90; 75 °C (5 under) counts as cool: the tenth second after the first cool one resumes.
    run("cools down", std::vector<Step>{{90, true}} + repeated(75, true, 10) + std::vector<Step>{{75, false}});
    run("76 °C is not cool enough",
        std::vector<Step>{{90, true}} + repeated(76, true, 30));
    // Cool from second 1 to 8, warm at 9, cool again from 10: the count starts anew there and the
    // pause ends at second 20, not 11.
    run("a warm second restarts the ten",
        std::vector<Step>{{90, true}} + repeated(70, true, 8) + std::vector<Step>{{77, true}} +
            repeated(70, true, 10) + std::vector<Step>{{70, false}});
    run("an unreadable second restarts them and keeps the pause",
        std::vector<Step>{{90, true}} + repeated(70, true, 5) + std::vector<Step>{{std::nullopt, true}} +
            repeated(70, true, 10) + std::vector<Step>{{70, false}});
    run("back over the ceiling after resuming",
        std::vector<Step>{{85, true}} + repeated(60, true, 10) + std::vector<Step>{{60, false}, {81, true}});
}

}  // namespace

/*
 * Checks which lines a console passes on in quiet and normal mode, and when colour is wanted.
 * String streams stand in for the two outputs, so both can be compared in full, line ends and
 * order included.
 */
#include "base/console.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(Console, QuietModeDropsOnlyVerboseLines) {
    for (const bool quiet : {false, true}) {
        std::ostringstream out, err;
        const Console console(out, err, quiet, false);
        console.verbose("[StratumClient::recv_once] {\"id\":1}");
        console.event("Connected to 127.0.0.1:3333");
        console.event("[summary] up 5s");
        console.error("Refused a job: bad merkle branch");
        const std::string always = "Connected to 127.0.0.1:3333\n"
                                   "[summary] up 5s\n";
        // The verbose line was written first, so in normal mode it precedes the lines that both
        // modes share.
        EXPECT_EQ(out.str(), quiet ? always : "[StratumClient::recv_once] {\"id\":1}\n" + always) << quiet;
        EXPECT_EQ(err.str(), "Refused a job: bad merkle branch\n");
        EXPECT_EQ(console.quiet(), quiet);
    }
}

// Both inputs are passed as arguments, so the decision is tested without a real terminal or a
// change to the environment.
TEST(Console, ColourOnlyOnATerminalWithoutNoColor) {
    EXPECT_TRUE(Console::colour_wanted(true, nullptr));
    EXPECT_TRUE(Console::colour_wanted(true, ""));
    EXPECT_FALSE(Console::colour_wanted(true, "1"));
    EXPECT_FALSE(Console::colour_wanted(false, nullptr));
    EXPECT_FALSE(Console::colour_wanted(false, "1"));
}

}  // namespace

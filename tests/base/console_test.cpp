#include "base/console.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

ShareVerdict accepted_verdict() {
    return {.accepted = true, .accepted_count = 17, .rejected_count = 0, .difficulty = 0.0043, .job_id = "1",
            .reason = ""};
}

ShareVerdict rejected_verdict(std::string reason) {
    return {.accepted = false, .accepted_count = 17, .rejected_count = 1, .difficulty = 0.0043, .job_id = "1",
            .reason = std::move(reason)};
}

TEST(Console, QuietModeDropsOnlyVerboseLines) {
    for (const bool quiet : {false, true}) {
        std::ostringstream out, err;
        const Console console(out, err, quiet, false);
        console.verbose("[StratumClient::recv_once] {\"id\":1}");
        console.event("Connected to 127.0.0.1:3333");
        console.share_verdict(accepted_verdict());
        console.event("[summary] up 5s");
        console.error("Refused a job: bad merkle branch");
        const std::string always = "Connected to 127.0.0.1:3333\n"
                                   "[share] accepted 17/17, difficulty 0.0043, job 1\n"
                                   "[summary] up 5s\n";
        EXPECT_EQ(out.str(), quiet ? always : "[StratumClient::recv_once] {\"id\":1}\n" + always) << quiet;
        EXPECT_EQ(err.str(), "Refused a job: bad merkle branch\n");
        EXPECT_EQ(console.quiet(), quiet);
    }
}

TEST(Console, VerdictLines) {
    const struct {
        ShareVerdict verdict;
        bool colour;
        std::string line;
    } cases[] = {
        {accepted_verdict(), false, "[share] accepted 17/17, difficulty 0.0043, job 1"},
        {accepted_verdict(), true, "[share] \x1b[32maccepted\x1b[0m 17/17, difficulty 0.0043, job 1"},
        {rejected_verdict("Stale share"), false, "[share] rejected 1/18, difficulty 0.0043, job 1: Stale share"},
        {rejected_verdict("Stale share"), true,
         "[share] \x1b[31mrejected\x1b[0m 1/18, difficulty 0.0043, job 1: Stale share"},
        {rejected_verdict(""), false, "[share] rejected 1/18, difficulty 0.0043, job 1: no reason given"},
        // The reason and job id are the pool's: kept on one printable line.
        {rejected_verdict("bad\nline\x1b[2J"), false,
         "[share] rejected 1/18, difficulty 0.0043, job 1: bad\\x0aline\\x1b[2J"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Console::verdict_line(c.verdict, c.colour), c.line);
}

TEST(Console, AnOverlongReasonIsCut) {
    const std::string line = Console::verdict_line(rejected_verdict(std::string(5000, 'x')), false);
    EXPECT_LT(line.size(), 300u);
}

TEST(Console, ColourOnlyOnATerminalWithoutNoColor) {
    EXPECT_TRUE(Console::colour_wanted(true, nullptr));
    EXPECT_TRUE(Console::colour_wanted(true, ""));
    EXPECT_FALSE(Console::colour_wanted(true, "1"));
    EXPECT_FALSE(Console::colour_wanted(false, nullptr));
    EXPECT_FALSE(Console::colour_wanted(false, "1"));
}

}  // namespace

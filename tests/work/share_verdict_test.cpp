/*
 * Checks the log line that verdict_line makes from a share's verdict: its counts, its optional
 * colour, and how text from the pool is escaped and shortened.
 */
#include "work/share_verdict.h"

#include <gtest/gtest.h>

namespace {

ShareVerdict accepted_verdict() {
    return {.accepted = true, .accepted_count = 17, .rejected_count = 0, .difficulty = 0.0043, .job_id = "1",
            .reason = ""};
}

// One rejection beside 17 acceptances. The line shows the verdict's own count over the sum of
// both, so this reads 1/18 and the accepted one 17/17.
ShareVerdict rejected_verdict(std::string reason) {
    return {.accepted = false, .accepted_count = 17, .rejected_count = 1, .difficulty = 0.0043, .job_id = "1",
            .reason = std::move(reason)};
}

TEST(ShareVerdict, Lines) {
    const struct {
        ShareVerdict verdict;
        // Colour wraps just the verdict word, green for accepted and red for rejected, and is
        // reset right after it.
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
        EXPECT_EQ(verdict_line(c.verdict, c.colour), c.line);
}

TEST(ShareVerdict, AnOverlongReasonIsCut) {
    // The bound covers the whole line, prefix and counts included, and leaves the exact place of
    // the cut open.
    const std::string line = verdict_line(rejected_verdict(std::string(5000, 'x')), false);
    EXPECT_LT(line.size(), 300u);
}

}  // namespace

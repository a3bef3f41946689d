/*
 * Builds the console line for a pool's verdict on a share, passing the pool's texts through
 * printable_excerpt with a length limit.
 */
#include "work/share_verdict.h"

#include "base/console.h"
#include "base/log_text.h"
#include "work/hash_rate_text.h"

namespace {

// A rejection reason comes from the pool: one printable line of bounded size.
constexpr size_t max_reason_length = 200;

}  // namespace

std::string verdict_line(const ShareVerdict& verdict, bool colour) {
    const std::string word = verdict.accepted ? "accepted" : "rejected";
    const std::string shown = Console::tinted(word, verdict.accepted ? Console::Tint::good : Console::Tint::bad, colour);
    // Both totals already include this verdict, so they are not zero together; 17 accepted and 1
    // rejected show a rejection as 1/18.
    const uint64_t verdicts = verdict.accepted_count + verdict.rejected_count;
    const uint64_t count = verdict.accepted ? verdict.accepted_count : verdict.rejected_count;
    std::string line = "[share] " + shown + " " + std::to_string(count) + "/" + std::to_string(verdicts) +
                       ", difficulty " + format_difficulty(verdict.difficulty) + ", job " +
                       printable_excerpt(verdict.job_id, 64);
    // An empty reason gets fixed words, so the line does not end in a bare colon.
    if (!verdict.accepted)
        line += ": " + (verdict.reason.empty() ? std::string("no reason given")
                                               : printable_excerpt(verdict.reason, max_reason_length));
    return line;
}

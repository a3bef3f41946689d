#pragma once

#include "base/console.h"
#include "stratum/stratum_session.h"
#include "work/miner_stats.h"

namespace stratum_v1 {

// The one place a session's events become console lines and figures: the
// session decides what happened, this decides how it is shown and counted.
class SessionReport {
public:
    SessionReport(const Console& console, MinerStats& stats) : _console(console), _stats(stats) {}

    // Prints and counts what the event says; the loop's own events pass
    // through untouched.
    void write(const SessionEvent& event) const;

private:
    void write_note(const SessionEvent& event) const;
    void write_share_sent(const SessionEvent& event) const;
    void write_not_sent_stale(const Share& share) const;
    void write_verdict(const SessionEvent& event) const;
    void write_stale_verdict(const SessionEvent& event) const;
    void write_unanswered(const std::vector<Share>& shares) const;
    void count_block(const Share& share, BlockEvent block_event) const;

    const Console& _console;
    MinerStats& _stats;
};

}  // namespace stratum_v1

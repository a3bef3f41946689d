#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "stratum/job_history.h"
#include "stratum/mining_link.h"
#include "stratum/stratum_session.h"
#include "stratum/unanswered_shares.h"
#include "sv2/mining_messages.h"
#include "sv2/mining_session.h"

namespace stratum_v2 {

using stratum_v1::SessionEvent;

// A Stratum V2 standard channel as the rest of the miner knows a pool: the
// SV2 session's messages and events in, the same session events a Stratum
// v1 session gives out (ready, jobs as MiningWork, difficulty, version mask,
// verdicts, stale shares, ended), and shares in as SubmitSharesStandard with
// their sequence numbers. No I/O: the link moves the messages.
class Sv2Channel {
public:
    using Clock = std::chrono::steady_clock;
    // A submit still unanswered after this is given up, as on a v1 session.
    static constexpr std::chrono::seconds submit_expiry = UnansweredShares::expiry;

    // console: where the jobs built from the pool's work log their lines.
    Sv2Channel(sv2::SessionSettings settings, const Console* console, Clock::time_point now);

    void receive(const sv2::Message& message, Clock::time_point now);
    void submit(const Share& share, Clock::time_point now, bool again);
    // Ends the waits that are over: the handshake's answers, unanswered submits.
    void advance_time(Clock::time_point now);
    Clock::time_point deadline() const;
    // The miner's measured rate, for the pool to set the share target by.
    void update_hash_rate(double hashes_per_second);

    std::vector<sv2::Message> take_outgoing() { return _session.take_outgoing(); }
    std::vector<SessionEvent> take_events();

    bool ready() const { return _session.state() == sv2::MiningSession::State::open; }
    // The miner leaves: CloseChannel if the channel is open, and the session ends.
    void leave();
    bool ended() const { return _session.state() == sv2::MiningSession::State::closed; }
    float announced_hash_rate() const { return _announced_rate; }
    // The pool's extranonce prefix in hex: what a v1 pool's extranonce1 is.
    const std::string& extranonce_prefix() const { return _extranonce_prefix; }
    std::vector<Share> unanswered_shares() const;
    size_t pending_submits() const { return _submits.size(); }

private:
    void translate(const sv2::SessionEvent& event, Clock::time_point now);
    void channel_opened(const sv2::SessionEvent& event);
    void job(const sv2::StandardJob& job, Clock::time_point now);
    void target(const sv2::Bytes32& target);
    void accepted(uint32_t last_sequence);
    void rejected(uint32_t sequence, const std::string& code, Clock::time_point now);
    void reconnect(const sv2::SessionEvent& event);
    void closed(const std::string& why);
    void expire_submits(Clock::time_point now);
    void note(SessionEvent::Level level, std::string text);
    void emit(SessionEvent event) { _events.push_back(std::move(event)); }

    sv2::MiningSession _session;
    const Console* _console;
    uint16_t _port;
    float _announced_rate;
    std::string _extranonce_prefix;
    std::optional<uint32_t> _version_mask;
    JobHistory _jobs{JobHistory::ReusedId::stays_replaced};
    UnansweredShares _submits;
    std::vector<SessionEvent> _events;
};

// The share difficulty that a pool's target stands for, never easier than
// the target: the miner then sends nothing the pool would reject for it.
double difficulty_of_target(const sv2::Bytes32& target);

}  // namespace stratum_v2

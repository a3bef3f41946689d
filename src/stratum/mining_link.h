#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/poll_set.h"
#include "stratum/stratum_session.h"
#include "work/share_outbox.h"

namespace stratum_v1 {

// What the loop knows of a link when the supervisor needs it.
struct LinkSummary {
    std::string session_id;
    std::string xnonce1;
    int32_t next_request_id = 0;
    bool authorized = false;
    bool refused_configure = false;
    // The pool could not prove it is the one named (a Stratum V2 certificate
    // that failed): trying it again cannot help.
    bool untrusted = false;
    // When its handshake ended, if it did.
    std::optional<std::chrono::steady_clock::time_point> ready_since;
    // Shares submitted on it still without a verdict.
    std::vector<Share> unanswered;
};

// One connection to one pool, whatever protocol it speaks: the client that
// owns it drives it from the network loop and hears from it in session
// events, the same for every protocol.
class MiningLink {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~MiningLink() = default;

    virtual void watch(PollSet& set) const = 0;
    virtual Clock::time_point deadline() const = 0;
    virtual void advance(const PollSet& set, Clock::time_point now) = 0;
    // Shares go only to a session past its handshake; again: sent once
    // more, already counted.
    virtual void submit(const Share& share, Clock::time_point now, bool again = false) = 0;

    // Past its handshake and not ended: shares may go.
    virtual bool ready() const = 0;
    virtual bool ended() const = 0;
    virtual std::vector<SessionEvent> take_events() = 0;
    virtual LinkSummary summary() const = 0;
    // Submits still waiting for their verdict.
    virtual size_t pending_submits() const = 0;
    // The miner is done with this pool (it stops, or uses another): a
    // goodbye where the protocol has one, written at once if the connection
    // takes it, nothing waited for. The link has ended after it and reports
    // nothing more.
    virtual void leave(Clock::time_point now) = 0;
};

}  // namespace stratum_v1

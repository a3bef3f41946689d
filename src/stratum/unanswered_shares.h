#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "work/share_outbox.h"

// The shares a connection sent and the pool has not answered yet, by the
// request that carried them. A share unanswered for `expiry` is given up.
// Requests rise with each send on both protocols, so their order is the
// sending order.
class UnansweredShares {
public:
    using Clock = std::chrono::steady_clock;
    // Holds a Stratum v1 request id (int32) and a V2 sequence number (uint32).
    using Request = int64_t;
    static constexpr std::chrono::seconds expiry{60};

    struct Answered {
        Request request;
        Share share;
    };

    void add(Request request, Share share, Clock::time_point sent_at);
    // The share request carried; nothing for a request not waiting.
    std::optional<Share> take(Request request);
    // Every share up to and including request last, oldest first.
    std::vector<Answered> take_through(Request last);
    // The shares whose wait is over at now, oldest first.
    std::vector<Share> take_expired(Clock::time_point now);
    // When the next share expires; time_point::max() when none waits.
    Clock::time_point next_expiry() const;
    std::vector<Share> shares() const;
    size_t size() const { return _sent.size(); }

private:
    struct Sent {
        Share share;
        Clock::time_point sent_at;
    };

    std::map<Request, Sent> _sent;
};

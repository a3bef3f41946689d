#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "net/poll_set.h"
#include "net/pool_connection.h"
#include "stratum/mining_link.h"
#include "stratum/session_report.h"
#include "stratum/stratum_session.h"
#include "work/miner_stats.h"

namespace stratum_v1 {

// One connection to one pool and the Stratum session on it: moves bytes
// between the two, watches the pool's silence, and says how it ended. Driven
// by the network loop; never blocks.
class PoolLink final : public MiningLink {
public:
    PoolLink(const PoolUrl& pool, SessionSettings session, const ConnectionSettings& connection,
             std::chrono::milliseconds pool_timeout, const Console& console, MinerStats& stats, Clock::time_point now);

    void watch(PollSet& set) const override;
    Clock::time_point deadline() const override;
    void advance(const PollSet& set, Clock::time_point now) override;
    void submit(const Share& share, Clock::time_point now, bool again = false) override;

    bool opened() const { return _session != nullptr; }
    bool ready() const override { return _session && _session->ready() && !_ended; }
    bool ended() const override { return _ended; }
    std::vector<SessionEvent> take_events() override;
    LinkSummary summary() const override;
    size_t pending_submits() const override { return _session ? _session->pending_submits() : 0; }
    // Stratum v1 has no goodbye: closing the connection says it.
    void leave(Clock::time_point) override { _ended = true; }

private:
    void open_session(Clock::time_point now);
    void move_received_bytes(Clock::time_point now);
    void flush_lines(Clock::time_point now);
    void take_session_events(Clock::time_point now);
    void end_with_connection();
    void end_for_silence();
    void end();

    SessionSettings _session_settings;
    std::chrono::milliseconds _pool_timeout;
    const Console& _console;
    SessionReport _report;
    PoolConnection _connection;
    std::unique_ptr<StratumSession> _session;
    Clock::time_point _last_received{};
    std::optional<Clock::time_point> _ready_since;
    bool _ended = false;
    // The pool hung up while mining.configure waited for its answer.
    bool _refused_configure = false;
    std::vector<SessionEvent> _events;
};

}  // namespace stratum_v1

#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "net/connection_settings.h"
#include "net/poll_set.h"
#include "net/pool_connection.h"
#include "stratum/mining_link.h"
#include "stratum/session_report.h"
#include "stratum/stratum_session.h"
#include "stratum/sv2_channel.h"
#include "sv2/frame.h"
#include "sv2/noise_initiator.h"
#include "work/miner_stats.h"

namespace stratum_v2 {

using stratum_v1::LinkSummary;
using stratum_v1::MiningLink;

// One connection to a Stratum V2 pool: the connection (name, TCP, proxy),
// then the Noise handshake as one more step of it with its own deadline,
// then the encrypted frames carrying the channel's messages. The pool's key
// is taken only with a certificate its URL's authority key signed; a pool
// that cannot show one is refused with one line, before any share.
class Sv2Link final : public MiningLink {
public:
    // The nominal rate is sent again when the measured one has moved this
    // far from it: first soon after the channel opens (the rate announced
    // then is a guess until the miner has measured itself), then at most
    // this often.
    static constexpr std::chrono::seconds first_rate_update{5};
    static constexpr std::chrono::seconds rate_update_interval{60};
    static constexpr double rate_update_change = 0.2;
    // Announced before the miner has measured itself without a SHA unit
    // limit to go by: about what a portable engine does on one thread.
    static constexpr double fallback_rate_per_thread = 1e6;

    Sv2Link(const PoolUrl& pool, const stratum_v1::SessionSettings& session, const ConnectionSettings& connection,
            std::chrono::milliseconds pool_timeout, const Console& console, MinerStats& stats, Clock::time_point now);

    void watch(PollSet& set) const override;
    Clock::time_point deadline() const override;
    void advance(const PollSet& set, Clock::time_point now) override;
    void submit(const Share& share, Clock::time_point now, bool again = false) override;

    bool ready() const override { return _channel && _channel->ready() && !_ended; }
    bool ended() const override { return _ended; }
    std::vector<SessionEvent> take_events() override;
    LinkSummary summary() const override;
    size_t pending_submits() const override { return _channel ? _channel->pending_submits() : 0; }
    void leave(Clock::time_point now) override;

private:
    enum class Step { connecting, handshake, framed };

    void start_handshake(Clock::time_point now);
    void continue_handshake(std::string bytes, Clock::time_point now);
    void open_channel(Clock::time_point now);
    void receive_frames(const std::string& bytes, Clock::time_point now);
    void flush_messages(Clock::time_point now);
    void take_channel_events(Clock::time_point now);
    void update_rate_if_due(Clock::time_point now);
    double measured_rate() const;
    void refuse(const std::string& why);
    void fail(const std::string& why);
    void end_with_connection();
    void end();
    std::string pool_name() const;

    PoolUrl _pool;
    stratum_v1::SessionSettings _session_settings;
    std::chrono::milliseconds _handshake_timeout;
    std::chrono::milliseconds _pool_timeout;
    const Console& _console;
    MinerStats& _stats;
    stratum_v1::SessionReport _report;
    PoolConnection _connection;

    Step _step = Step::connecting;
    std::optional<sv2::Bytes32> _authority_key;
    std::unique_ptr<sv2::NoiseInitiator> _handshake;
    Clock::time_point _handshake_deadline = Clock::time_point::max();
    std::optional<sv2::CipherState> _send;
    std::unique_ptr<sv2::FrameOpener> _opener;
    std::unique_ptr<Sv2Channel> _channel;
    Clock::time_point _last_received{};
    Clock::time_point _next_rate_check = Clock::time_point::max();
    std::optional<Clock::time_point> _ready_since;
    bool _ended = false;
    bool _untrusted = false;
    std::vector<SessionEvent> _events;
};

}  // namespace stratum_v2

#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/console.h"
#include "base/shutdown.h"
#include "net/connection_settings.h"
#include "net/poll_set.h"
#include "stratum/pool_link.h"
#include "stratum/pool_rotation.h"
#include "stratum/stratum_session.h"
#include "work/current_work.h"
#include "work/miner_stats.h"
#include "work/share_outbox.h"
#include "work/share_rate_limit.h"

namespace stratum_v1 {

// The network loop: one thread, one poll, every pool connection. The pool in
// use and, while at a backup, a trial of the preferred pool run side by side;
// nothing in it waits on one peer. Jobs, difficulty and version mask go to
// the mining threads through CurrentWork; shares come back through
// ShareOutbox and leave at most at the share limit's pace, the rest queued.
class StratumClient {
public:
    using Clock = std::chrono::steady_clock;
    // A reply is never awaited longer than this, whatever the pool timeout.
    static constexpr std::chrono::seconds max_reply_wait{30};
    // Shares waiting for the share limit; the oldest go first.
    static constexpr size_t max_unsent_shares = 1000;
    static constexpr std::chrono::seconds max_retry_delay{30};

    StratumClient(CurrentWork& work, ShareOutbox& outbox, SessionExtensions extensions = {});

    // Where the lines (and the work's) and figures go, and the stop that ends
    // the loop; until then lines are printed as a console that is not quiet
    // would, and nobody counts.
    void report_to(const Console& console, MinerStats& stats, const StopRequest& stop);
    // Pool silence longer than this means the connection is dead.
    void set_pool_timeout(std::chrono::milliseconds timeout) { _pool_timeout = timeout; }
    // The pools, and the settings every connection is opened with.
    void use_pools(PoolRotation& rotation, const ConnectionSettings& settings);

    // The loop, until the stop given to report_to is requested.
    void run();
    // After the hashing has stopped: sends the shares still waiting and waits
    // at most wait for the verdicts still due.
    void send_last_shares(std::chrono::milliseconds wait);

    // A session in use, past its handshake.
    bool is_connected() const { return _active && _active->ready(); }
    // A preferred pool is being tried beside the one in use.
    bool trying_failback() const { return _trial != nullptr; }

private:
    struct Trial {
        size_t pool_index = 0;
        std::unique_ptr<PoolLink> link;
        Clock::time_point give_up_at;
        // What the pool said before its first job, applied on switching.
        std::optional<double> difficulty;
        std::optional<uint32_t> version_mask;
    };

    void run_pass(Clock::time_point latest, bool stopping);
    Clock::time_point next_wake(Clock::time_point now, Clock::time_point latest) const;
    void advance_links(const PollSet& set, Clock::time_point now);

    std::chrono::milliseconds reply_wait() const;
    SessionSettings session_settings(const PoolEntry& entry, bool resume) const;
    void open_active_link(Clock::time_point now);
    void handle_active_events(Clock::time_point now);
    void on_active_ready(Clock::time_point now);
    void on_active_job(const MiningWork& job);
    void drop_active_link(Clock::time_point now, std::optional<SessionEvent> reconnect);
    void schedule_reconnect(Clock::time_point now, std::chrono::seconds delay);
    std::chrono::seconds reconnect_request_delay(std::chrono::seconds asked);
    void enter_current_pool();
    void forget_active_link();

    void start_trial_if_due(Clock::time_point now);
    void handle_trial_events(Clock::time_point now);
    void end_trial(const std::string& why);
    void switch_to_trial(const MiningWork& job, Clock::time_point now);

    void take_found_shares();
    void send_waiting_shares(Clock::time_point now);
    void report_shares_not_sent(Clock::time_point now);

    void note_block_candidate(const Share& share);
    void keep_unanswered_candidates(const std::vector<Share>& unanswered, const std::string& xnonce1);
    void resend_candidates(const std::string& newest_job_id, Clock::time_point now);
    void drop_candidates(const std::string& why);

    CurrentWork& _work;
    ShareOutbox& _outbox;
    SessionExtensions _extensions;
    PoolRotation* _rotation = nullptr;
    ConnectionSettings _connection_settings;
    std::chrono::milliseconds _pool_timeout{std::chrono::minutes(5)};

    std::unique_ptr<PoolLink> _active;
    std::unique_ptr<Trial> _trial;
    // Preferred pools still to try in this failback period, most preferred first.
    std::deque<size_t> _trial_queue;
    // Numbers the connections in use; a share goes out only on its own.
    uint64_t _connection = 0;
    // The port of the current pool: a client.reconnect may move it.
    uint16_t _port = 0;
    std::string _session_id;
    int32_t _next_request_id = 0;
    bool _configure_refused = false;
    std::optional<Clock::time_point> _reconnect_at = Clock::time_point{};
    // The wait before the next attempt after a failed one, doubling.
    std::chrono::seconds _retry_delay{1};
    // The least wait before obeying the pool's next client.reconnect.
    std::chrono::seconds _reconnect_request_backoff{0};

    std::deque<Share> _unsent;
    ShareRateLimit _rate_limit{Clock::now()};
    // The shares not sent already reported, and when that was last checked.
    uint64_t _dropped_reported = 0;
    Clock::time_point _last_not_sent_check{};

    // Block candidates a lost connection left without a verdict, and the
    // extranonce1 they were found with: sent once more when the session
    // resumes with it and their job is still the newest.
    std::vector<Share> _unanswered_candidates;
    std::string _candidates_xnonce1;
    // Their hashes once sent again: a candidate is sent again only once.
    std::unordered_set<std::string> _candidates_sent_again;

    MinerStats _unreported_stats{"", 0};
    MinerStats* _stats = &_unreported_stats;
    const Console* _console;
    // A trial's lines under -q: only its outcome is printed.
    std::ostream _discard{nullptr};
    Console _trial_quiet_console{_discard, _discard, true, false};
    const StopRequest* _stop = nullptr;
};

}  // namespace stratum_v1

// The pool side's client as the layers above name it: only Stratum's own
// code names its protocol's namespace.
using PoolClient = stratum_v1::StratumClient;

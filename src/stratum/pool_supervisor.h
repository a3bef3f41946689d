#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/backoff.h"
#include "net/pool_url.h"
#include "stratum/mining_link.h"
#include "stratum/pool_rotation.h"
#include "stratum/stratum_session.h"
#include "work/miner_stats.h"
#include "work/share_outbox.h"
#include "work/share_rate_limit.h"

namespace stratum_v1 {

// The connection in use, or the trial of a preferred pool beside it.
enum class LinkRole { active, trial };

// What the supervisor asks of the loop that owns the links, in order.
struct PoolAction {
    enum class Kind {
        // Open a link to pool on url, with settings.
        open_link,
        // Close the link in use: its job and version mask go with it.
        drop_active,
        drop_trial,
        // The trial's link becomes the one in use.
        promote_trial,
        // Submit share on the link in use; again: it was counted before.
        send_share,
        // What the trial's pool said before its job, now for the miner.
        apply_difficulty,
        apply_version_mask,
        // The link in use finished its handshake, at text (host:port) of url.
        pool_connected,
        // The pool in use changed to pool, listed as text.
        pool_switched,
        // A line: level as a session's, or straight to the process's stream.
        note,
        count_block,
        share_stale,
        shares_dropped,
    };
    enum class Stream { console, standard_output, standard_error };

    explicit PoolAction(Kind kind) : kind(kind) {}

    Kind kind;
    LinkRole role = LinkRole::active;
    size_t pool = 0;
    PoolUrl url;
    SessionSettings settings;
    std::optional<Share> share;
    bool again = false;
    double difficulty = 0;
    uint32_t version_mask = 0;
    std::string text;
    SessionEvent::Level level = SessionEvent::Level::verbose;
    Stream stream = Stream::console;
    BlockEvent block_event = BlockEvent::found;
    uint64_t count = 0;
};

struct SupervisorSettings {
    SessionExtensions extensions;
    // The longest wait for a handshake reply.
    std::chrono::milliseconds reply_wait{30000};
    // A trial without a job after this long is given up.
    std::chrono::milliseconds trial_limit{0};
};

// Pool policy without I/O or a clock: which pool is in use, failover after
// failed attempts, failback trials of the preferred pools beside the one in
// use, the back-off before reconnecting and before obeying client.reconnect,
// the share queue at the share limit's pace, and the one resend of block
// candidates a lost connection left unanswered. Fed what the links did and
// the time; answers with actions for the loop that owns the links.
class PoolSupervisor {
public:
    using Clock = std::chrono::steady_clock;
    // Shares waiting for the share limit; the oldest go first.
    static constexpr size_t max_unsent_shares = 1000;
    static constexpr std::chrono::seconds max_retry_delay{30};
    // A client.reconnect on a connection in use this long starts its back-off over.
    static constexpr std::chrono::seconds settled_connection{60};
    // A share held back by the limit is looked at again this soon.
    static constexpr std::chrono::milliseconds share_pace_wake{20};

    PoolSupervisor(PoolRotation& rotation, SupervisorSettings settings, Clock::time_point now);

    // Before each wait: a due reconnect, a due trial, the shares that may go.
    void before_wait(Clock::time_point now);
    // When before_wait has something to do; time_point::max() when nothing.
    Clock::time_point deadline() const;

    void shares_found(std::vector<Share> shares);
    void active_ready(const LinkSummary& active);
    void active_job(const std::string& job_id);
    // The link in use ended; reconnect: the pool asked for it, at that port
    // after that wait.
    void active_ended(const LinkSummary& active, std::optional<std::pair<uint16_t, std::chrono::seconds>> reconnect,
                      Clock::time_point now);

    void trial_ready(bool authorized);
    void trial_difficulty(double difficulty);
    void trial_version_mask(uint32_t mask);
    // The trial's first job: the miner moves to its pool. active is the link
    // it leaves, when there is one.
    void trial_job(const std::optional<LinkSummary>& active, const LinkSummary& trial, Clock::time_point now);
    void trial_ended();

    // Reports the shares not sent since the last report, at most once per
    // report interval; dropped_total counts every share dropped so far.
    void report_not_sent(Clock::time_point now, uint64_t dropped_total);
    // Whether report_not_sent would look now: the count is not free to get.
    bool not_sent_report_due(Clock::time_point now) const;

    // After a stop: no new link, no trial; the shares waiting still go.
    void stop();
    bool has_unsent_shares() const { return !_unsent.empty(); }

    std::vector<PoolAction> take_actions();

    // Numbers the connections in use; a share goes out only on its own.
    uint64_t connection() const { return _connection; }
    bool connected() const { return _active == ActiveState::ready; }
    bool trying_failback() const { return _trial.has_value(); }
    std::optional<size_t> trial_pool() const;

private:
    enum class ActiveState { none, opening, ready };
    struct Trial {
        size_t pool_index = 0;
        Clock::time_point give_up_at;
        // What the pool said before its first job, applied on switching.
        std::optional<double> difficulty;
        std::optional<uint32_t> version_mask;
    };

    SessionSettings session_settings(const PoolEntry& entry, bool resume) const;
    void open_active_link();
    void start_trial_if_due(Clock::time_point now);
    void end_trial(const std::string& why);
    void enter_current_pool();
    void forget_active_link(const std::optional<LinkSummary>& active);
    void schedule_reconnect(Clock::time_point now, Backoff::Duration delay);
    void announce_switch();
    void send_waiting_shares(Clock::time_point now);

    void note_block_candidate(const Share& share);
    void keep_unanswered_candidates(const std::vector<Share>& unanswered, const std::string& xnonce1);
    void resend_candidates(const std::string& newest_job_id);
    void drop_candidates(const std::string& why);

    void act(PoolAction action) { _actions.push_back(std::move(action)); }
    void note(SessionEvent::Level level, std::string text);
    void print(PoolAction::Stream stream, std::string text);
    void count_block(BlockEvent event);

    PoolRotation& _rotation;
    SupervisorSettings _settings;

    ActiveState _active = ActiveState::none;
    std::optional<Trial> _trial;
    // Preferred pools still to try in this failback period, most preferred first.
    std::deque<size_t> _trial_queue;
    uint64_t _connection = 0;
    // The port of the current pool: a client.reconnect may move it.
    uint16_t _port = 0;
    std::string _session_id;
    int32_t _next_request_id = 0;
    bool _configure_refused = false;
    bool _stopping = false;
    std::optional<Clock::time_point> _reconnect_at = Clock::time_point::min();
    // The wait before the next attempt after a failed one.
    Backoff _retry{std::chrono::seconds(1), max_retry_delay};
    // The least wait before obeying the pool's next client.reconnect: the
    // first is obeyed as asked.
    Backoff _reconnect_request{std::chrono::seconds(1), max_retry_delay, true};

    std::deque<Share> _unsent;
    ShareRateLimit _rate_limit;
    Clock::time_point _last_pass{};
    // The shares not sent already reported, and when that was last checked.
    uint64_t _dropped_reported = 0;
    std::optional<Clock::time_point> _last_not_sent_check;

    // Block candidates a lost connection left without a verdict, and the
    // extranonce1 they were found with: sent once more when the session
    // resumes with it and their job is still the newest.
    std::vector<Share> _unanswered_candidates;
    std::string _candidates_xnonce1;
    // Their hashes once sent again: a candidate is sent again only once.
    std::unordered_set<std::string> _candidates_sent_again;

    std::vector<PoolAction> _actions;
};

}  // namespace stratum_v1

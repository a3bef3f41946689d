#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/line_framer.h"
#include "stratum/job_history.h"
#include "stratum/unanswered_shares.h"
#include "work/mining_work.h"
#include "work/share_outbox.h"

namespace stratum_v1 {

// Stratum extensions the user opted into; without any, the requests are the
// plain subscribe and authorize.
struct SessionExtensions {
    std::optional<double> suggested_difficulty;
    bool version_rolling = false;
    bool extranonce_subscribe = false;
};

// What a session needs to know of the pool before the first line.
struct SessionSettings {
    std::string worker_name;
    std::string worker_password;
    SessionExtensions extensions;
    // The pool as the user named it: a reconnect request may move the port,
    // never the host.
    std::string host;
    uint16_t port = 0;
    // The session id of an earlier connection, to resume it.
    std::string resume_session_id;
    // The pool hung up on mining.configure before: it is not sent again.
    bool skip_configure = false;
    // Ids go on from the last connection's: a late reply is never taken for
    // an answer to a new request.
    int32_t first_request_id = 0;
    // The longest wait for a reply the handshake needs.
    std::chrono::milliseconds reply_wait{30000};
};

// What a session says, in order: what the loop acts on (ready to ended),
// then what only the report reads (the rest). The session prints and counts
// nothing itself; SessionReport turns these into lines and figures.
struct SessionEvent {
    enum class Kind {
        // The handshake is over (authorized or not): the connection is in use.
        ready,
        job,
        difficulty,
        version_mask,
        // The pool asked for a new connection: to port, after delay.
        reconnect,
        // The session cannot go on: the loop closes the connection.
        ended,
        // A line for the console, at level.
        note,
        // share went out; again: sent once more, already counted.
        share_sent,
        // share was not sent: a clean job had replaced its job.
        share_not_sent_stale,
        // The pool's verdict on share (request request_id); text is its error.
        verdict,
        // A rejection of share that crossed a new block on the wire.
        stale_verdict,
        // count submits had no answer in time; shares are the ones given up.
        unanswered,
        // The pool sent something unusable; text says what, for the figures.
        refused_input,
    };
    enum class Level { verbose, event, error };
    explicit SessionEvent(Kind kind) : kind(kind) {}

    Kind kind;
    std::optional<MiningWork> job;
    double difficulty = 0;
    uint32_t version_mask = 0;
    uint16_t port = 0;
    std::chrono::seconds delay{0};

    Level level = Level::verbose;
    std::string text;
    std::optional<Share> share;
    bool again = false;
    bool accepted = false;
    // The pool's reason for a rejection, for the figures.
    std::string reason;
    int32_t request_id = 0;
    std::vector<Share> shares;

    // True for the kinds the loop acts on; the rest are the report's alone.
    bool for_the_loop() const { return kind <= Kind::ended; }
};

// The Stratum protocol of one connection, without any I/O: fed the pool's
// bytes, the shares to submit and the time, it returns the lines to send and
// the events, console lines and verdicts among them. The handshake runs by itself from
// construction: configure (when asked for), subscribe, the optional requests,
// authorize; what the pool sends meanwhile is held and handled after it.
class StratumSession {
public:
    using Clock = std::chrono::steady_clock;
    // mining.configure is optional to a pool: not worth more than this.
    static constexpr std::chrono::seconds configure_reply_wait{3};
    // A submit still unanswered after this is given up ("no answer").
    static constexpr std::chrono::seconds submit_expiry = UnansweredShares::expiry;
    // Lines held while the handshake waits; the oldest go first.
    static constexpr size_t max_held_messages = 256;

    StratumSession(SessionSettings settings, Clock::time_point now);

    void receive_bytes(std::string_view bytes, Clock::time_point now);
    // Sends the share, unless a clean job replaced its job (then it is
    // counted stale, as the pool would). again: a share sent once more,
    // already counted.
    void submit(const Share& share, Clock::time_point now, bool again = false);
    // Ends the waits that are over: handshake replies, unanswered submits.
    void advance_time(Clock::time_point now);
    // When advance_time has something to do; time_point::max() when nothing.
    Clock::time_point deadline() const;

    // The lines to send, in order, each ending in a newline.
    std::vector<std::string> take_lines();
    std::vector<SessionEvent> take_events();

    bool ready() const { return _step == Step::running; }
    bool ended() const { return _step == Step::ended; }
    bool authorized() const { return _authorized; }
    // The pool has not answered mining.configure yet: a hang-up now refuses it.
    bool awaiting_configure() const { return _step == Step::configuring; }
    const std::string& xnonce1() const { return _xnonce1; }
    uint64_t xnonce2_size() const { return _xnonce2_size; }
    const std::string& session_id() const { return _session_id; }
    int32_t next_request_id() const { return _next_id; }
    // Submitted shares still without a verdict, for when the connection ends.
    std::vector<Share> unanswered_shares() const;
    size_t held_messages() const { return _held.size(); }
    size_t pending_submits() const { return _submits.size(); }

private:
    enum class Step { configuring, subscribing, authorizing, running, ended };

    int32_t send_request(const char* method, nlohmann::json params);
    void send_line(const nlohmann::json& message);
    void await(int32_t id, Step step, Clock::time_point deadline);
    void end();
    void emit(SessionEvent event) { _events.push_back(std::move(event)); }
    void note(SessionEvent::Level level, std::string text);
    void verbose(std::string text) { note(SessionEvent::Level::verbose, std::move(text)); }
    void error(std::string text) { note(SessionEvent::Level::error, std::move(text)); }
    void refuse_input(std::string what);
    void emit_share(SessionEvent::Kind kind, const Share& share);

    void start_configure(Clock::time_point now);
    void start_subscribe(Clock::time_point now);
    void start_authorize(Clock::time_point now);
    void on_configure_reply(const std::optional<nlohmann::json>& response, Clock::time_point now);
    void on_subscribe_reply(const std::optional<nlohmann::json>& response, Clock::time_point now);
    void on_authorize_reply(const std::optional<nlohmann::json>& response);
    bool apply_subscribe_result(const nlohmann::json& response);
    void send_optional_request(const char* method, nlohmann::json params);

    void receive_line(const std::string& line, Clock::time_point now);
    void sort_line(const std::string& line, Clock::time_point now);
    void hold(nlohmann::json message);
    void handle_response(const nlohmann::json& response, Clock::time_point now);
    void record_verdict(int32_t id, const Share& share, const nlohmann::json& response, Clock::time_point now);
    bool crossed_a_new_block(const Share& share, const nlohmann::json& error, Clock::time_point now) const;
    void note_optional_reply(int32_t id, const nlohmann::json& response);
    void expire_submits(Clock::time_point now);

    void dispatch_messages(Clock::time_point now);
    void handle_message(const nlohmann::json& message, Clock::time_point now);
    void handle_notify(const nlohmann::json& message, Clock::time_point now);
    std::optional<MiningWork> parse_job(const nlohmann::json& params);
    void handle_set_difficulty(const nlohmann::json& message);
    void handle_set_extranonce(const nlohmann::json& message);
    void handle_set_version_mask(const nlohmann::json& message);
    void handle_pool_request(const nlohmann::json& request);
    void handle_reconnect_request(const nlohmann::json& id, const nlohmann::json& params);
    void reply(const nlohmann::json& id, const nlohmann::json& result, const nlohmann::json& error = nullptr);

    SessionSettings _settings;
    LineFramer _framer;

    Step _step = Step::configuring;
    int32_t _next_id = 0;
    // The handshake's request now waited for, and until when.
    std::optional<int32_t> _awaited_id;
    Clock::time_point _awaited_until = Clock::time_point::max();
    bool _authorized = false;

    std::string _xnonce1;
    uint64_t _xnonce2_size = 0;
    std::string _session_id;
    std::optional<uint32_t> _version_mask;

    // Requests whose replies nobody waits for, with their methods.
    std::unordered_map<int32_t, std::string> _optional_requests;
    std::deque<nlohmann::json> _held;
    uint64_t _held_dropped = 0;
    UnansweredShares _submits;
    // A clean job is a new block's.
    JobHistory _jobs{JobHistory::ReusedId::new_job};

    std::vector<std::string> _lines;
    std::vector<SessionEvent> _events;
};

}  // namespace stratum_v1

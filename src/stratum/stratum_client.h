#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/shutdown.h"
#include "net/line_framer.h"
#include "stratum/pool_rotation.h"
#include "stratum/pool_socket.h"
#include "stratum/share_rate_limit.h"
#include "work/current_work.h"
#include "work/miner_stats.h"
#include "work/share_outbox.h"

namespace stratum_v1 {

// Stratum extensions the user opted into; without any, the requests are the
// plain subscribe and authorize.
struct SessionExtensions {
    std::optional<double> suggested_difficulty;
    bool version_rolling = false;
    bool extranonce_subscribe = false;
};

// The session with the pool, run by the network thread alone: it is the only
// one that touches the socket. Jobs, difficulty and version mask go to the
// mining thread through CurrentWork; shares come back through ShareOutbox.
class StratumClient {
public:
    // A reply is never awaited longer than this, whatever the pool timeout.
    static constexpr std::chrono::seconds max_reply_wait{30};
    // mining.configure is optional to a pool: not worth more than this.
    static constexpr std::chrono::seconds configure_reply_wait{3};

    StratumClient(const std::string& worker_name, const std::string& worker_password, CurrentWork& work,
                  ShareOutbox& outbox, SessionExtensions extensions = {});

    // Where the session's lines (and the work's) and figures go, and the stop
    // that cuts its waits short; until then the lines are printed as a
    // console that is not quiet would, nobody counts and only time ends a wait.
    void report_to(const Console& console, MinerStats& stats, const StopRequest& stop);

    // Pool silence longer than this means the connection is dead.
    void set_pool_timeout(std::chrono::milliseconds timeout) { _pool_timeout = timeout; }

    bool connect_to(const PoolUrl& pool);
    bool reconnect();
    // From now on the session talks to the rotation's current pool, with its
    // credentials, over connections opened with these settings.
    void use_pools(PoolRotation& rotation, const ConnectionSettings& settings);
    // Connects to the current pool and starts the session; a failure counts
    // towards moving on to the next pool. True when the session started.
    bool open_session();
    // Configure (when asked for), subscribe, the optional requests, authorize.
    // False when the connection was lost or the subscription is unusable.
    bool start_session();

    // One receive, then every complete line is sorted into a response or a
    // queued message. False when nothing was received.
    bool recv_once();
    // Waits up to wait for the pool or the outbox and handles what came.
    void run_once(std::chrono::milliseconds wait);

    bool transmit(const nlohmann::json& request);
    bool mining_configure();
    bool mining_subscribe();
    bool mining_authorize();
    // Sends what the mining thread left in the outbox.
    void send_shares();

    // The network loop, until the stop given to report_to is requested.
    void run();
    // After the hashing has stopped: sends the shares still in the outbox if
    // connected and waits at most wait for the verdicts still due.
    void send_last_shares(std::chrono::milliseconds wait);

    // Observers for tests.
    bool is_connected() const { return _connected; }
    bool is_authorized() const { return _authorized; }
    uint64_t connection() const { return _connection; }
    size_t queued_messages() const { return _messages.size(); }
    bool has_response(int32_t id) const { return _responses.count(id) != 0; }
    const std::string& xnonce1() const { return _xnonce1; }
    uint64_t xnonce2_size() const { return _xnonce2_size; }
    const std::string& session_id() const { return _session_id; }
    // Handles every queued message (one pass of the network loop).
    void dispatch_messages();
    // Frames bytes as if received from the pool.
    void receive_bytes(const uint8_t* data, size_t len);

private:
    bool socket_is_open(const char* tag) const;
    int32_t take_request_id() { return _next_id++; }
    std::optional<int32_t> send_request(const char* tag, const char* method, nlohmann::json params);
    void send_optional_request(const char* tag, const char* method, nlohmann::json params);
    std::chrono::milliseconds reply_wait() const;
    bool wait_readable(std::chrono::milliseconds wait);
    std::optional<nlohmann::json> wait_for_response(int32_t id, std::chrono::milliseconds wait);
    bool apply_subscribe_result(const nlohmann::json& response);
    void apply_configure_result(const std::optional<nlohmann::json>& response);

    void sort_line(const std::string& line);
    void handle_response(const nlohmann::json& response);
    void record_verdict(int32_t id, const Share& share, const nlohmann::json& response);
    void note_optional_reply(int32_t id, const nlohmann::json& response);

    void handle_notify(const nlohmann::json& message);
    void handle_set_difficulty(const nlohmann::json& message);
    void handle_set_extranonce(const nlohmann::json& message);
    void handle_set_version_mask(const nlohmann::json& message);
    void handle_pool_request(const nlohmann::json& request);
    void handle_reconnect_request(const nlohmann::json& id, const nlohmann::json& params);
    void reply(const nlohmann::json& id, const nlohmann::json& result, const nlohmann::json& error = nullptr);

    // again: a block candidate sent once more, already counted.
    bool send_share(const Share& share, bool again = false);
    void note_block_candidate(const Share& share);
    void keep_unanswered_candidates();
    void resend_candidates(const std::string& newest_job_id);
    void drop_candidates(const std::string& why);
    void report_held_back_shares();
    void report_silence();
    void drop_connection();
    void restore_connection();
    bool pause_unless_stopped(std::chrono::seconds delay) const;
    bool stop_requested() const { return _stop && _stop->requested(); }
    void enter_current_pool();
    void fail_back_if_due();
    bool pool_takes_session(size_t index);

    std::string _worker_name;
    std::string _worker_password;
    CurrentWork& _work;
    ShareOutbox& _outbox;
    SessionExtensions _extensions;

    PoolSocket _socket;
    LineFramer _framer;
    PoolRotation* _rotation = nullptr;
    // Counts the pools entered, for the reconnection wait.
    uint64_t _pool_switches = 0;
    ConnectionSettings _connection_settings;
    PoolUrl _pool;
    std::string _host;
    uint16_t _port = 0;
    bool _connected = false;
    bool _authorized = false;
    // Numbers the connections; a share goes out only on the one it was found for.
    uint64_t _connection = 0;
    std::chrono::milliseconds _pool_timeout{std::chrono::minutes(5)};
    std::chrono::steady_clock::time_point _last_received{};
    // Wait before the next reconnection; a pool's client.reconnect sets it.
    std::chrono::seconds _reconnect_delay{1};
    // Set when a pool hung up on mining.configure: it is not sent again.
    bool _configure_refused = false;

    int32_t _next_id = 0;
    std::string _xnonce1;
    uint64_t _xnonce2_size = 0;
    std::string _session_id;
    std::optional<uint32_t> _version_mask;

    std::unordered_map<int32_t, nlohmann::json> _responses;
    std::optional<int32_t> _awaited_id;
    // Requests whose replies nobody waits for, with their methods.
    std::unordered_map<int32_t, std::string> _optional_requests;
    std::queue<nlohmann::json> _messages;
    // Submitted shares by request id, until their verdict.
    std::unordered_map<int32_t, Share> _pending_submits;
    // Block candidates a lost connection left without a verdict, and the
    // extranonce1 they were found with: sent once more when the session
    // resumes with it and their job is still the newest.
    std::vector<Share> _unanswered_candidates;
    std::string _candidates_xnonce1;
    // Their hashes once sent again: a candidate is sent again only once.
    std::unordered_set<std::string> _candidates_sent_again;
    ShareRateLimit _rate_limit{std::chrono::steady_clock::now()};


    MinerStats _unreported_stats{"", 0};
    MinerStats* _stats = &_unreported_stats;
    const Console* _console;
    const StopRequest* _stop = nullptr;
};

}  // namespace stratum_v1

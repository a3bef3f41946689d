#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "mining_work.h"

namespace stratum_v1 {

// The one connection to the pool. The network thread runs everything but
// get_work, work_available, get_difficulty and mining_submit, which the mining
// thread calls.
class StratumClient {
public:
    static constexpr size_t recv_buf_size = 16000;
    static constexpr size_t max_queued_jobs = 16;

    StratumClient(const std::string& worker_name, const std::string& worker_password);

    // Called by the network loop: after a job is queued (with _work_mutex held,
    // so it must not take it), and after a new difficulty is stored.
    std::function<void(bool)> new_work_callback;
    std::function<void(double)> new_difficulty_callback;

    // Mining thread: blocks until a job is queued and returns the oldest,
    // with the connection it belongs to.
    MiningWork get_work(uint64_t* session = nullptr);
    bool work_available();
    // The current connection, as get_work reports it with a job.
    uint64_t session() const { return _session.load(); }
    double get_difficulty() const { return _difficulty.load(); }
    // Pool verdicts on submitted shares.
    uint64_t accepted_shares() const { return _accepted_shares.load(); }
    uint64_t rejected_shares() const { return _rejected_shares.load(); }

    // Pool silence longer than this means the connection is dead.
    void set_pool_timeout(std::chrono::milliseconds timeout) { _pool_timeout = timeout; }

    bool connect(const std::string& host, uint16_t port);
    bool reconnect();
    // One receive, then every complete line is sorted into a response or a
    // queued message. False when nothing was received.
    bool recv_once();

    // With a session, sends only while that connection is the current one.
    bool transmit(const nlohmann::json& request, std::optional<uint64_t> session = std::nullopt) const;
    bool mining_subscribe();
    bool mining_authorize();
    bool mining_submit(const std::string& job_id, const std::string& xnonce2, const std::string& ntime,
                       const std::string& nonce);
    // A share of a job taken in an earlier connection is never sent: its
    // extranonce1 is no longer ours.
    bool mining_submit(const MiningWork& work, uint32_t nonce, uint64_t session);

    // The network loop; never returns.
    [[noreturn]] void spin_forever();

    // Observers for tests.
    bool is_connected() const { return _connected; }
    size_t queued_messages() const { return _messages.size(); }
    bool has_response(int32_t id) const { return _responses.count(id) != 0; }
    const std::string& xnonce1() const { return _xnonce1; }
    uint64_t xnonce2_size() const { return _xnonce2_size; }
    // Handles every queued message (one pass of the network loop).
    void dispatch_messages();
    // Frames bytes as if received from the pool.
    void receive_bytes(const uint8_t* data, size_t len);

private:
    bool socket_is_open(const char* tag) const;
    bool submit(const nlohmann::json& params, std::optional<uint64_t> session);
    int32_t take_request_id() { return _next_id.fetch_add(1); }
    std::optional<int32_t> send_request(const char* tag, const char* method, nlohmann::json params);
    std::optional<nlohmann::json> wait_for_response(int32_t id, const char* tag);
    bool apply_subscribe_result(const nlohmann::json& response);

    void frame_lines(size_t new_bytes);
    void sort_line(const std::string& line);
    void handle_response(const nlohmann::json& response);
    void record_verdict(int32_t id, const nlohmann::json& response);

    void handle_notify(const nlohmann::json& message);
    void handle_set_difficulty(const nlohmann::json& message);
    void handle_pool_request(const nlohmann::json& request);
    void handle_reconnect_request(const nlohmann::json& id, const nlohmann::json& params);
    void reply(const nlohmann::json& id, const nlohmann::json& result, const nlohmann::json& error = nullptr);
    void configure_socket(int sock) const;
    void queue_job(const MiningWork& job);
    void drop_queued_work();

    void drop_connection();
    void restore_connection();

    std::atomic<int32_t> _next_id{0};
    std::atomic<int> _sock{-1};
    std::string _xnonce1;
    uint64_t _xnonce2_size = 0;
    // Stratum's difficulty until the pool says otherwise.
    std::atomic<double> _difficulty{1.0};
    std::string _host;
    uint16_t _port = 0;
    std::string _worker_name;
    std::string _worker_password;
    std::unordered_map<int32_t, nlohmann::json> _responses;
    std::queue<nlohmann::json> _messages;
    std::queue<MiningWork> _work_queue;
    std::mutex _work_mutex;
    std::condition_variable _work_cv;
    // The connection queued jobs belong to; advances, under _work_mutex, when
    // a connection is dropped with its jobs.
    std::atomic<uint64_t> _session{0};

    // Network thread only.
    bool _connected = false;
    std::chrono::milliseconds _pool_timeout{std::chrono::minutes(5)};
    // Wait before the next reconnection; a pool's client.reconnect sets it.
    std::chrono::seconds _reconnect_delay{1};
    std::optional<int32_t> _awaited_id;
    uint8_t _recv_buf[recv_buf_size] = {};
    size_t _bytes_in_buf = 0;
    bool _skipping_long_line = false;

    // Held for each send and while the socket is replaced, by either thread.
    // Never held together with another lock.
    mutable std::mutex _send_mutex;

    // Submits waiting for the pool's verdict: added by the mining thread,
    // removed by the network thread. Never held together with _work_mutex.
    std::mutex _submit_mutex;
    std::unordered_set<int32_t> _pending_submits;
    std::atomic<uint64_t> _accepted_shares{0};
    std::atomic<uint64_t> _rejected_shares{0};
};

}  // namespace stratum_v1

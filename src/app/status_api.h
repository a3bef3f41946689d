#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/state_file.h"
#include "base/console.h"
#include "work/event_log.h"
#include "work/miner_stats.h"

namespace httplib {
class Server;
}

// What the miner mines for, so that a dashboard can tell a node from a pool.
enum class MiningMode { pool, solo };

// The read-only HTTP view of a running miner: GET /status (JSON), GET
// /metrics (Prometheus text), GET /history and /events (JSON) and the
// dashboard page at GET / with its scripts. Requests are served on the
// server's own threads from snapshots, so they never wait on the hashing or
// the pool.
class StatusApi {
public:
    // earlier: what earlier runs saved, fixed for the whole run.
    StatusApi(const MinerStats& stats, const SavedState& earlier, std::string version, MiningMode mode);
    ~StatusApi();
    StatusApi(const StatusApi&) = delete;
    StatusApi& operator=(const StatusApi&) = delete;

    // Binds to host:port (port 0: any free one) and serves until destroyed.
    // Warns on the console when the address is not a loopback one. False,
    // with a reason in error, when the address cannot be bound.
    bool start(const std::string& host, uint16_t port, const Console& console, std::string& error);
    uint16_t port() const { return _port; }
    // From then on every request for figures needs "Authorization: Bearer
    // <token>"; the page itself and its scripts hold none and stay open.
    // Call before start().
    void require_token(std::string token);

private:
    void add_routes();
    void add_page_routes();
    bool authorized(const std::string& path, const std::string& authorization) const;

    const MinerStats& _stats;
    const SavedState& _earlier;
    std::string _token;
    const std::string _version;
    const MiningMode _mode;
    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    uint16_t _port = 0;
};

std::string status_json(const MinerStatsSnapshot& stats, std::string_view version, MiningMode mode,
                        const SavedState& earlier = SavedState{});
std::string metrics_text(const MinerStatsSnapshot& stats);
// The two hash rate charts: {"hour": {"step_s", "first_unix_s", "rates"}, "day": {...}}.
std::string history_json(const RateSeries::Rates& hour, const RateSeries::Rates& day);
// Newest first: [{"unix_ms", "kind", "text"}].
std::string events_json(const std::vector<MinerEvent>& events);

// True when the header is "Bearer <token>", compared in constant time.
bool bearer_matches(std::string_view authorization, std::string_view token);

// True for "localhost" and the IPv4 and IPv6 loopback addresses.
bool is_loopback_host(const std::string& host);
// The warning for an API bound where other machines may reach it.
std::optional<std::string> exposure_warning(const std::string& host);

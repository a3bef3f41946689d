#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api_token.h"
#include "app/state_file.h"
#include "base/console.h"
#include "net/http_request_head.h"
#include "net/http_response.h"
#include "net/http_server.h"
#include "work/event_log.h"
#include "work/miner_stats.h"
#include "work/pause_control.h"

// What the miner mines for, so that a dashboard can tell a node from a pool.
enum class MiningMode { pool, solo };

// The HTTP view of a running miner: GET /status (JSON), GET /metrics
// (Prometheus text), GET /history and /events (JSON) and the dashboard page
// at GET / with its scripts; with a token, also POST /pause and /resume. Requests are served on a thread
// of the API's own from snapshots, so they never wait on the hashing or the
// pool, and with bounded connections, so no client can take the descriptors
// or memory the mining needs.
class StatusApi {
public:
    // earlier: what earlier runs saved, fixed for the whole run.
    StatusApi(const MinerStats& stats, const SavedState& earlier, std::string version, MiningMode mode);
    ~StatusApi();
    StatusApi(const StatusApi&) = delete;
    StatusApi& operator=(const StatusApi&) = delete;

    // Before start(): every request for figures then needs "Authorization:
    // Bearer <token>" (the page itself and its scripts hold none and stay
    // open), and any Host is answered.
    void require_token(std::string_view token);
    // Before start(): host names answered without a token besides localhost.
    void allow_hosts(std::vector<std::string> names);
    // Before start(): POST /pause and /resume act on this pause control (and
    // only with a token; without one they are refused).
    void control_pause(PauseControl& pause);
    // Before start(): at most this many connections at once (default 32).
    void limit_clients(size_t max_clients);

    // Binds to host:port (port 0: any free one) and serves until destroyed.
    // Warns on the console when the address is not a loopback one. False,
    // with a reason in error, when the address cannot be bound.
    bool start(const std::string& host, uint16_t port, const Console& console, std::string& error);
    uint16_t port() const { return _server ? _server->port() : 0; }

    // The answer to one request head, whatever its state.
    HttpResponse answer(const HttpRequestHead& request) const;

private:
    HttpResponse figures(std::string_view path) const;
    HttpResponse pause_route(const HttpRequestHead& request, std::string_view path) const;
    bool authorized(const HttpRequestHead& request, std::string_view path) const;
    static HttpResponse unauthorized();

    const MinerStats& _stats;
    const SavedState& _earlier;
    const std::string _version;
    const MiningMode _mode;
    std::optional<BearerCheck> _token;
    std::vector<std::string> _allowed_hosts;
    PauseControl* _pause = nullptr;
    HttpServerLimits _limits;
    std::unique_ptr<HttpServer> _server;
};

std::string status_json(const MinerStatsSnapshot& stats, std::string_view version, MiningMode mode,
                        const SavedState& earlier = SavedState{});
std::string metrics_text(const MinerStatsSnapshot& stats);
// The two hash rate charts: {"hour": {"step_s", "first_unix_s", "rates"}, "day": {...}}.
std::string history_json(const RateSeries::Rates& hour, const RateSeries::Rates& day);
// Newest first: [{"unix_ms", "kind", "text"}].
std::string events_json(const std::vector<MinerEvent>& events);

// True for "localhost" and the IPv4 and IPv6 loopback addresses.
bool is_loopback_host(const std::string& host);
// The warning for an API bound where other machines may reach it.
std::optional<std::string> exposure_warning(const std::string& host);

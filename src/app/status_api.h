#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/console.h"
#include "work/miner_stats.h"

namespace httplib {
class Server;
}

// What the miner mines for, so that a dashboard can tell a node from a pool.
enum class MiningMode { pool, solo };

// The read-only HTTP view of a running miner: GET /status (JSON) and GET
// /metrics (Prometheus text). Requests are served on the server's own
// threads from snapshots, so they never wait on the hashing or the pool.
class StatusApi {
public:
    StatusApi(const MinerStats& stats, std::string version, MiningMode mode);
    ~StatusApi();
    StatusApi(const StatusApi&) = delete;
    StatusApi& operator=(const StatusApi&) = delete;

    // Binds to host:port (port 0: any free one) and serves until destroyed.
    // Warns on the console when the address is not a loopback one. False,
    // with a reason in error, when the address cannot be bound.
    bool start(const std::string& host, uint16_t port, const Console& console, std::string& error);
    uint16_t port() const { return _port; }

private:
    void add_routes();

    const MinerStats& _stats;
    const std::string _version;
    const MiningMode _mode;
    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    uint16_t _port = 0;
};

std::string status_json(const MinerStatsSnapshot& stats, std::string_view version, MiningMode mode);
std::string metrics_text(const MinerStatsSnapshot& stats);

// True for "localhost" and the IPv4 and IPv6 loopback addresses.
bool is_loopback_host(const std::string& host);
// The warning for an API bound where other machines may reach it.
std::optional<std::string> exposure_warning(const std::string& host);

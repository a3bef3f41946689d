#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_priority.h"
#include "net/connection_settings.h"
#include "stratum/pool_rotation.h"

// A pool as given: -o, then the -u and -p that follow it.
struct PoolOption {
    std::string address;
    std::string user;
    std::string password;
};

struct MinerOptions {
    // Every pool given, in order of preference; the fields below them are
    // the first pool's.
    std::vector<PoolOption> pool_options;
    // The pools checked, each with its credentials, once parsing is done.
    std::vector<PoolEntry> pools;
    std::string pool_address;
    std::string protocol;
    std::string worker_name;
    std::string worker_password;
    // Hashing threads; 0 means one per online core.
    unsigned threads = 1;
    // Empty: the fastest engine this CPU runs correctly.
    std::string engine;
    // Zero: a statistics line every 100000 hashes.
    double stats_interval_seconds = 0;
    // Pool silence after which the connection counts as dead.
    double pool_timeout_seconds = 300;
    // Nonzero: hash a built-in job this long without a pool.
    double benchmark_seconds = 0;
    // Stratum extensions, each asked of the pool only when given.
    std::optional<double> suggested_difficulty;
    bool version_rolling = false;
    bool extranonce_subscribe = false;
    // The configuration file the other values were completed from, if any.
    std::string config_path;
    // Only events, share verdicts, refusals and summaries on the console.
    bool quiet = false;
    // Unset: a summary every 60 s in quiet mode, none otherwise; 0: none.
    std::optional<double> summary_interval_seconds;
    // Empty host: no status API.
    std::string api_host;
    uint16_t api_port = 0;
    // A file holding the token every API request must bear; empty: none.
    std::string api_token_file;
    // At most this many status API connections at once.
    size_t api_max_clients = 32;
    // Host names the API answers without a token, besides localhost.
    std::vector<std::string> api_allowed_hosts;
    ThreadPriority priority = ThreadPriority::idle;
    // How pool connections are made: every address tried this long, TLS
    // trusting this file's certificates if given, through this proxy if given.
    double connect_timeout_seconds = 10;
    std::string tls_ca_file;
    // Name servers for the pool's name (c-ares form, "127.0.0.1:53,[::1]:53"),
    // from PALVOREN_DNS_SERVERS; empty: the system's.
    std::string dns_servers;
    std::optional<ProxyUrl> proxy;
    // Failed connection attempts in a row before the next pool.
    unsigned failover_after = 3;
    // At a backup, seconds between tries of the preferred pools.
    double failback_seconds = 60;

    ConnectionSettings connection_settings() const;
    // Solo mining, with -o http://host:port (the node's RPC port).
    std::string rpc_cookie;
    std::string coinbase_address;
    // Unset: the built-in tag.
    std::optional<std::string> coinbase_tag;
    // The state folder: the state file and the blocks found; empty: the
    // environment's place, "none": nowhere.
    std::string state_dir;
    // At home: pause at this CPU temperature (°C), and on battery.
    std::optional<double> max_temp_c;
    bool pause_on_battery = false;
    // Per kWh: the cost of the power drawn is shown beside it.
    std::optional<double> power_price;

    bool solo() const { return protocol == "http"; }

    // Seconds between summary lines; 0 for none.
    double summary_interval() const;

    // --check-pool[=strict]: check the first pool for this long, print the
    // report (as JSON with --json) and exit instead of mining.
    bool check_pool = false;
    bool check_strict = false;
    unsigned check_seconds = 60;
    bool check_json = false;
    // Whether --check-seconds or --json was given, which need --check-pool.
    bool check_options_given = false;
};

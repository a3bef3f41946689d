#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "config_file.h"
#include "thread_priority.h"

struct PoolAddressParts {
    std::string protocol;
    std::string host;
    std::string port_text;
};

// Cuts "stratum+tcp://host:port[/path]" into its parts without judging them.
PoolAddressParts split_pool_address(const std::string& address);

struct MinerOptions {
    std::string pool_address;
    std::string protocol;
    std::string host;
    uint16_t port = 0;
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
    ThreadPriority priority = ThreadPriority::idle;
    // Solo mining, with -o http://host:port (the node's RPC port).
    std::string rpc_cookie;
    std::string coinbase_address;
    // Unset: the built-in tag.
    std::optional<std::string> coinbase_tag;

    bool solo() const { return protocol == "http"; }

    // Seconds between summary lines; 0 for none.
    double summary_interval() const;
};

// Reads and checks the options, then completes them from the configuration
// file given with -c (the command line wins). A bad option, option value or
// configuration file is reported in one line and gives the exit status to
// return, as do --help and --version; a missing -o/-u/-p or a bad pool
// address is reported and aborts the process.
std::optional<int> parse_command_line(int argc, char** argv, MinerOptions& options);

// The keys a configuration file may hold: the long names of the options.
std::span<const ConfigKey> config_file_keys();

void print_connection_parameters(const MinerOptions& options);

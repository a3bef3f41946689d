/*
 * Turns the command line, and a JSON file if one is named, into MinerOptions. One table,
 * option_rows, feeds the getopt tables, the help text, the list of configuration keys and the
 * functions that store values. parse_command_line applies options as they come and remembers them;
 * with a configuration file it starts over from defaults, applies the file and replays the
 * remembered options on top. Only then is the mode settled: benchmark, pool check, solo node or
 * pools. An empty result means carry on and a number is the exit status, while some pool and usage
 * errors abort the process.
 */
#include "app/command_line.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>

#include "app/solo_options.h"
#include "base/log_text.h"
#include "base/version.h"
#include "chain/solo_block.h"
#include "crypto/scan_engine.h"
#include "net/host_port.h"
#include "stratum/pool_key.h"

namespace {

// Does not return, and callers build on that: check_pools dereferences the parsed URL right after
// the test that leads here.
[[noreturn]] void fail_configuration(const std::string& message) {
    log_line(std::cerr, message);
    std::abort();
}

// A positive number of seconds, or nothing when the text is not one.
std::optional<double> parse_seconds(const char* text, bool zero_allowed = false) {
    // strtod stops at the first character it cannot use, so end must have moved and must stand on
    // the terminator: "10" passes, "10s" and "" do not. The range test is written as a negated
    // "greater than" because comparisons with NaN are false, which refuses "nan" as well; the
    // upper limit refuses "inf".
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !(value > 0 || (zero_allowed && value == 0)) ||
        value > 1e6)
        return std::nullopt;
    return value;
}

std::optional<long> parse_whole_number(const char* text, long low, long high) {
    // Base 10 is fixed, so "010" is ten and not octal eight. A number too large for long sets
    // ERANGE, which is why errno is cleared first; both limits are themselves allowed.
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < low || value > high)
        return std::nullopt;
    return value;
}

// A finite number above zero: a pool takes zero or less as "any hash is a share".
std::optional<double> parse_difficulty(const char* text) {
    // strtod also understands "nan" and "inf": the first fails the test for above zero, the second
    // the one for finite. A value too small for a double, such as 1e-400, is refused through
    // ERANGE.
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !(value > 0) || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Each option applies its value (nullptr for a flag given on the command
// line, "true"/"false" from a file) and says whether it was a good one.
using ApplyOption = bool (*)(const char* value, MinerOptions& options);

// Accepts any text, even an empty one. Rows with a condition put it before this call with &&, so
// the field stays as it was when the condition fails.
bool set_text(std::string& field, const char* value) {
    field = value;
    return true;
}

// A refused value leaves the field untouched.
bool set_seconds(double& field, const char* value, bool zero_allowed = false) {
    const std::optional<double> seconds = parse_seconds(value, zero_allowed);
    if (seconds)
        field = *seconds;
    return seconds.has_value();
}

bool set_flag(bool& field, const char* value) {
    // A null value is the bare flag on the command line and means true. Only the exact words
    // "true" and "false" are taken otherwise, so a file can switch a flag off while a bare flag
    // can only switch it on.
    const std::string text = value ? value : "true";
    if (text != "true" && text != "false")
        return false;
    field = text == "true";
    return true;
}

// "host:port", "[v6-address]:port"; the port from 1 to 65535.
bool set_api_address(const char* value, MinerOptions& options) {
    BracketProblem problem;
    const std::optional<HostPortText> parts = split_host_port(value, problem);
    if (!parts || !parts->port || !parts->path.empty() || parts->host.empty() ||
        parts->host.find_first_of("[]/ ") != std::string::npos)
        return false;
    const std::optional<uint16_t> port = parse_port(*parts->port);
    if (!port)
        return false;
    // Host and port are stored together after the last test, so a refused address changes neither.
    options.api_host = parts->host;
    options.api_port = *port;
    return true;
}

// Host names as a browser sends them: letters, digits, dots and dashes;
// several separated by commas (the configuration file's form).
bool add_api_hosts(const char* value, MinerOptions& options) {
    // Names are collected here first and added to the options only when the whole list has passed:
    // with "a,b_c" the underscore refuses the value and "a" is not added either.
    std::vector<std::string> names;
    std::istringstream list(value);
    for (std::string name; std::getline(list, name, ',');) {
        if (name.empty() || name.size() > 253 || !std::all_of(name.begin(), name.end(), [](unsigned char c) {
                return std::isalnum(c) || c == '.' || c == '-';
            }))
            return false;
        names.push_back(name);
    }
    // Reached without a name only for an empty value, from which getline reads nothing. A value of
    // "," yields one empty name and has been refused in the loop.
    if (names.empty())
        return false;
    // Appending lets the option be repeated, and names from the command line join those of a
    // configuration file instead of replacing them.
    options.api_allowed_hosts.insert(options.api_allowed_hosts.end(), names.begin(), names.end());
    return true;
}

// -u and -p belong to the pool of the -o before them; before any -o, to the
// first pool.
PoolOption& last_pool(MinerOptions& options) {
    // The entry made here has no address yet; add_pool recognizes it by that and fills it in.
    if (options.pool_options.empty())
        options.pool_options.emplace_back();
    return options.pool_options.back();
}

bool add_pool(const char* value, MinerOptions& options) {
    // With "-u a -o X -o Y", -u has made an entry without an address, -o X completes it, and -o Y
    // finds the address taken and opens a second entry.
    if (options.pool_options.empty() || !options.pool_options.back().address.empty())
        options.pool_options.emplace_back();
    options.pool_options.back().address = value;
    return true;
}

bool set_proxy(const char* value, MinerOptions& options) {
    std::string error;
    options.proxy = parse_proxy_url(value, error);
    return options.proxy.has_value();
}

// A number within [low, high], finite.
std::optional<double> parse_number_within(const char* text, double low, double high) {
    // Both limits count as inside, so a low limit of 0 admits zero. NaN would slip through the two
    // comparisons, as they are false for it, and is stopped by the test for finite.
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(value) || value < low || value > high)
        return std::nullopt;
    return value;
}

// One option in all its roles. Its apply function can run twice for the same argument, once during
// parsing and again when the command line is replayed over a configuration file, so it must depend
// on nothing but its value and the options passed in.
struct OptionRow {
    const char* name;  // the long option and the configuration key
    const char* usage;
    const char* help;
    char letter;       // 0: long only
    int argument;      // no_argument, required_argument, optional_argument
    bool in_config;
    ConfigValueKind kind;
    // When set, a bad value from the configuration file is reported as "given" instead of being
    // quoted.
    bool secret;
    ApplyOption apply;
};

constexpr bool config = true;
constexpr bool command_line_only = false;

// A new row shows up in the getopt tables, the help and, if marked config, the configuration keys
// without further edits. Names and letters must be unique, because the lookups return the first
// match. The order is free for parsing, since the number of a long-only row is computed from its
// place, but it is also the order of the help.
const OptionRow option_rows[] = {
    {"url", "-o, --url URL",
     "a pool, stratum+tcp:// or stratum+ssl://host:port; again for each backup pool, in order of preference",
     'o', required_argument, config, ConfigValueKind::text, false, add_pool},
    {"user", "-u, --user NAME", "worker name at the pool before it", 'u', required_argument, config,
     ConfigValueKind::text, false,
     [](const char* v, MinerOptions& o) { return set_text(last_pool(o).user, v); }},
    {"pass", "-p, --pass PASSWORD", "worker password at the pool before it (better in a file given with -c)",
     'p', required_argument, config, ConfigValueKind::text, true,
     [](const char* v, MinerOptions& o) { return set_text(last_pool(o).password, v); }},
    {"proxy", "--proxy URL", "reach every pool through a SOCKS5 proxy, socks5h://host:port or socks5://host:port",
     0, required_argument, config, ConfigValueKind::text, false, set_proxy},
    {"tls-ca", "--tls-ca FILE", "trust the PEM certificates in FILE for TLS pools instead of the system's",
     0, required_argument, config, ConfigValueKind::text, false,
     [](const char* v, MinerOptions& o) { return access(v, R_OK) == 0 && set_text(o.tls_ca_file, v); }},
    {"connect-timeout", "--connect-timeout SECS", "give up on a pool address after SECS seconds (default 10)",
     0, required_argument, config, ConfigValueKind::number, false,
     [](const char* v, MinerOptions& o) { return set_seconds(o.connect_timeout_seconds, v); }},
    {"failover-after", "--failover-after N", "move to the next pool after N failed connections in a row (default 3)",
     0, required_argument, config, ConfigValueKind::integer, false,
     [](const char* v, MinerOptions& o) {
         const std::optional<long> attempts = parse_whole_number(v, 1, 1000);
         // For a bad value value_or writes the present setting back, so the option keeps it while
         // false is returned.
         o.failover_after = unsigned(attempts.value_or(o.failover_after));
         return attempts.has_value();
     }},
    {"failback", "--failback SECS", "at a backup pool, try the preferred pools every SECS seconds (default 60)",
     0, required_argument, config, ConfigValueKind::number, false,
     [](const char* v, MinerOptions& o) { return set_seconds(o.failback_seconds, v); }},
    {"threads", "-t, --threads N", "hashing threads (default 1; 0: one per online core)",
     't', required_argument, config, ConfigValueKind::integer, false,
     [](const char* v, MinerOptions& o) {
         // 0 is a valid entry here and is stored as it is; it is not turned into a number of cores
         // at this point.
         const std::optional<long> threads = parse_whole_number(v, 0, 1024);
         o.threads = unsigned(threads.value_or(o.threads));
         return threads.has_value();
     }},
    {"engine", "--engine NAME[:SHAPE]",
     "force a hashing engine, and with :SHAPE one of its shapes (default: the fastest that works here)",
     0, required_argument, config, ConfigValueKind::text, false,
     [](const char* v, MinerOptions& o) { return is_scan_engine_name(v) && set_text(o.engine, v); }},
    {"config", "-c, --config FILE", "read options from a JSON file; the command line wins",
     'c', required_argument, command_line_only, ConfigValueKind::text, false,
     [](const char* v, MinerOptions& o) { return *v != '\0' && set_text(o.config_path, v); }},
    {"quiet", "-q, --quiet", "only share verdicts, connection events, refusals and summaries",
     'q', no_argument, config, ConfigValueKind::flag, false,
     [](const char* v, MinerOptions& o) { return set_flag(o.quiet, v); }},
    {"summary-interval", "--summary-interval SECS",
     "a summary line every SECS seconds (default 60 with -q, else none; 0: none)",
     0, required_argument, config, ConfigValueKind::number, false,
     [](const char* v, MinerOptions& o) {
         // Zero is allowed here, unlike for the other intervals, because it switches the line off.
         // The local variable keeps the option unassigned when the value is bad.
         double seconds = 0;
         const bool good = set_seconds(seconds, v, true);
         if (good)
             o.summary_interval_seconds = seconds;
         return good;
     }},
    {"api", "--api ADDR:PORT", "serve GET /status (JSON) and /metrics (Prometheus) on this address",
     0, required_argument, config, ConfigValueKind::text, false, set_api_address},
    {"api-token", "--api-token FILE", "every status API request needs \"Authorization: Bearer\" and the token in FILE",
     0, required_argument, config, ConfigValueKind::text, false,
     [](const char* v, MinerOptions& o) { return *v != '\0' && set_text(o.api_token_file, v); }},
    {"api-max-clients", "--api-max-clients N", "at most N status API connections at once (default 32)",
     0, required_argument, config, ConfigValueKind::integer, false,
     [](const char* v, MinerOptions& o) {
         const std::optional<long> clients = parse_whole_number(v, 1, 1024);
         o.api_max_clients = size_t(clients.value_or(long(o.api_max_clients)));
         return clients.has_value();
     }},
    {"api-allow-host", "--api-allow-host NAME",
     "answer requests for host NAME too without a token (again, or comma-separated, for more)",
     0, required_argument, config, ConfigValueKind::text, false, add_api_hosts},
    {"priority", "--priority idle|normal", "hashing threads at idle priority (default) or normal",
     0, required_argument, config, ConfigValueKind::text, false,
     [](const char* v, MinerOptions& o) {
         const std::optional<ThreadPriority> priority = parse_thread_priority(v);
         o.priority = priority.value_or(o.priority);
         return priority.has_value();
     }},
    {"stats-interval", "--stats-interval SECS", "a statistics line every SECS seconds instead of every 100000 hashes",
     0, required_argument, config, ConfigValueKind::number, false,
     [](const char* v, MinerOptions& o) { return set_seconds(o.stats_interval_seconds, v); }},
    {"pool-timeout", "--pool-timeout SECS", "reconnect after SECS seconds without a line from the pool (default 300)",
     0, required_argument, config, ConfigValueKind::number, false,
     [](const char* v, MinerOptions& o) { return set_seconds(o.pool_timeout_seconds, v); }},
    {"benchmark", "--benchmark[=SECS]", "hash a built-in job for SECS seconds (default 10) without a pool",
     0, optional_argument, command_line_only, ConfigValueKind::number, false,
     [](const char* v, MinerOptions& o) { return set_seconds(o.benchmark_seconds, v ? v : "10"); }},
    {"suggest-difficulty", "--suggest-difficulty D", "ask the pool for share difficulty D (mining.suggest_difficulty)",
     0, required_argument, config, ConfigValueKind::number, false,
     [](const char* v, MinerOptions& o) {
         // A bad value empties the option, which does no harm as both places that read new values
         // give up on false.
         o.suggested_difficulty = parse_difficulty(v);
         return o.suggested_difficulty.has_value();
     }},
    {"version-rolling", "--version-rolling", "ask the pool to let the miner roll version bits (BIP 310)",
     0, no_argument, config, ConfigValueKind::flag, false,
     [](const char* v, MinerOptions& o) { return set_flag(o.version_rolling, v); }},
    {"extranonce-subscribe", "--extranonce-subscribe", "accept new extranonces from the pool (mining.extranonce.subscribe)",
     0, no_argument, config, ConfigValueKind::flag, false,
     [](const char* v, MinerOptions& o) { return set_flag(o.extranonce_subscribe, v); }},
    {"rpc-cookie", "--rpc-cookie FILE", "solo: the node's .cookie file instead of -u and -p",
     0, required_argument, config, ConfigValueKind::text, false,
     [](const char* v, MinerOptions& o) { return *v != '\0' && set_text(o.rpc_cookie, v); }},
    {"coinbase-addr", "--coinbase-addr ADDRESS", "solo: the address the block reward goes to (required)",
     0, required_argument, config, ConfigValueKind::text, false,
     [](const char* v, MinerOptions& o) { return set_text(o.coinbase_address, v); }},
    {"coinbase-tag", "--coinbase-tag TEXT", "solo: up to 20 printable bytes in the coinbase (default /palvoren/)",
     0, required_argument, config, ConfigValueKind::text, false,
     [](const char* v, MinerOptions& o) {
         o.coinbase_tag = v;
         return SoloBlock::tag_problem(v).empty();
     }},
    {"state-dir", "--state-dir DIR",
     "the state folder: totals, best share and hash rate kept across runs, solo blocks written down "
     "(default: systemd's, else ~/.local/state/palvoren; none: off)",
     0, required_argument, config, ConfigValueKind::text, false,
     [](const char* v, MinerOptions& o) { return *v != '\0' && set_text(o.state_dir, v); }},
    {"max-temp", "--max-temp C", "pause hashing while the CPU is at C °C or more, until 5 °C under it for 10 s",
     0, required_argument, config, ConfigValueKind::number, false,
     [](const char* v, MinerOptions& o) {
         o.max_temp_c = parse_number_within(v, 20, 125);
         return o.max_temp_c.has_value();
     }},
    {"pause-on-battery", "--pause-on-battery", "pause hashing while the machine runs on a battery or UPS",
     0, no_argument, config, ConfigValueKind::flag, false,
     [](const char* v, MinerOptions& o) { return set_flag(o.pause_on_battery, v); }},
    // The pool check, a mode of its own.
    {"check-pool", "--check-pool[=strict]",
     "check what the pool does and print a report, then exit (0 usable, 2 not); strict also sends bad shares",
     0, optional_argument, command_line_only, ConfigValueKind::text, false,
     [](const char* v, MinerOptions& o) {
         o.check_pool = true;
         // getopt attaches an optional argument to a long option only with "=", so the bare option
         // arrives as null and selects the plain check. "--check-pool=strict" selects the strict
         // one and any other word is refused.
         o.check_strict = v != nullptr && std::string_view(v) == "strict";
         return v == nullptr || o.check_strict;
     }},
    {"check-seconds", "--check-seconds N", "with --check-pool: mine for N seconds, 1 to 3600 (default 60)",
     0, required_argument, command_line_only, ConfigValueKind::integer, false,
     [](const char* v, MinerOptions& o) {
         const std::optional<long> seconds = parse_whole_number(v, 1, 3600);
         o.check_seconds = unsigned(seconds.value_or(o.check_seconds));
         // Whether this option makes sense cannot be told yet, because --check-pool may still
         // follow. The mark lets check_pool_usage decide after the whole line has been read.
         o.check_options_given = true;
         return seconds.has_value();
     }},
    {"json", "--json", "with --check-pool: the report as one JSON document",
     0, no_argument, command_line_only, ConfigValueKind::flag, false,
     [](const char* v, MinerOptions& o) {
         o.check_options_given = true;
         return set_flag(o.check_json, v);
     }},
    {"power-price", "--power-price PRICE", "price of a kWh: show the power's cost a day and per block",
     0, required_argument, config, ConfigValueKind::number, false,
     [](const char* v, MinerOptions& o) {
         // A price of zero is accepted, and a negative one is not.
         o.power_price = parse_number_within(v, 0, 1e6);
         return o.power_price.has_value();
     }},
};

// getopt_long values of the long-only options and of --help and --version.
constexpr int first_long_value = 256;
// The values from 256 up lie above every single-byte character, so they cannot collide with an
// option letter or with the '?' that getopt returns for errors. Help and version take the two
// numbers after the last row.
constexpr int help_value = first_long_value + int(std::size(option_rows));
constexpr int version_value = help_value + 1;

int option_value(const OptionRow& row) {
    // The subtraction needs a reference into option_rows itself, not to a copy. The url row gives
    // 'o'; proxy, the fourth row, has no letter and gives 256 + 3 = 259.
    return row.letter ? row.letter : first_long_value + int(&row - option_rows);
}

// The inverse of option_value. Help and version have no row, so the caller must deal with them
// before asking here.
const OptionRow* row_for_value(int value) {
    for (const OptionRow& row : option_rows)
        if (option_value(row) == value)
            return &row;
    return nullptr;
}

const OptionRow* row_for_name(std::string_view name) {
    for (const OptionRow& row : option_rows)
        if (row.name == name)
            return &row;
    return nullptr;
}

std::vector<option> getopt_table() {
    std::vector<option> table;
    // The null flag pointer makes getopt_long return the value instead of storing it somewhere.
    for (const OptionRow& row : option_rows)
        table.push_back({row.name, row.argument, nullptr, option_value(row)});
    table.push_back({"help", no_argument, nullptr, help_value});
    table.push_back({"version", no_argument, nullptr, version_value});
    // getopt_long is not told the table's length and stops at this entry of zeros.
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

// Builds "o:u:p:t:c:q" from the present rows, a colon marking a letter that needs an argument. A
// row with both a letter and an optional argument would get no colon, and its short form would
// then take no argument.
std::string short_options() {
    std::string letters;
    for (const OptionRow& row : option_rows)
        if (row.letter)
            letters += std::string(1, row.letter) + (row.argument == required_argument ? ":" : "");
    return letters;
}

// For a long option the parser's own line says it all; the short options
// keep their second line.
std::optional<std::string> bad_option_message(int option) {
    if (option == 0 || option >= first_long_value)
        return std::nullopt;
    // A letter that has a row and needs an argument can only have failed by lacking it, so "-o" at
    // the end of the line gives "Option -o requires an argument."; a letter without a row is
    // unknown.
    const OptionRow* row = row_for_value(option);
    if (row && row->argument == required_argument)
        return std::string("Option -") + char(option) + " requires an argument.";
    if (std::isprint(option))
        return std::string("Unknown option -") + char(option) + ".";
    std::ostringstream message;
    message << "Unknown option character `\\x" << std::hex << option << ".";
    return message.str();
}

std::string shown_name(const OptionRow& row, bool as_letter) {
    return as_letter && row.letter ? std::string("-") + row.letter : std::string("--") + row.name;
}

void print_usage(std::ostream& os, const char* program) {
    log_line(os, std::string("Usage: ") + program + " -o [pool] -u [worker_name] -p [worker_password]");
    log_line(os, "\t[pool]: Expected format: stratum+tcp://pool-ip:port");
    log_line(os, "\t[worker_name]: Name for worker");
    log_line(os, "\t[worker_password]: Any password");
}

void print_help(const char* program) {
    print_usage(std::cout, program);
    log_line(std::cout, "Options:");
    for (const OptionRow& row : option_rows) {
        std::string usage = row.usage;
        // Pads the usage so that the help texts line up, with at least one space between them:
        // "-q, --quiet" has 11 characters and gets 14 spaces, while one of 30 would get a single
        // space and push its help to the right.
        usage.resize(std::max<size_t>(usage.size() + 1, 25), ' ');
        log_line(std::cout, "\t" + usage + row.help);
    }
    log_line(std::cout, "\t--help, --version");
}

[[noreturn]] void fail_usage(const char* program) {
    print_usage(std::cerr, program);
    std::abort();
}

// Each pool without its own credentials takes the previous pool's; every
// pool needs an address and the first needs both credentials.
void check_pools(MinerOptions& options, const char* program) {
    // Going forward matters: the pool before has already been completed, so a third pool can
    // receive the first one's credentials by way of the second. Name and password are inherited
    // separately, so a pool with its own name may still use the previous password.
    for (size_t i = 0; i < options.pool_options.size(); ++i) {
        PoolOption& pool = options.pool_options[i];
        if (i > 0 && pool.user.empty())
            pool.user = options.pool_options[i - 1].user;
        if (i > 0 && pool.password.empty())
            pool.password = options.pool_options[i - 1].password;
        if (pool.address.empty() || pool.user.empty() || pool.password.empty())
            fail_usage(program);
    }
    // With no pool at all the loop above has nothing to refuse. This test also guarantees that
    // front() below has an element.
    if (options.pool_options.empty())
        fail_usage(program);
    // A second pass, so a missing field in any pool brings up the usage text before a single
    // address is parsed.
    for (const PoolOption& pool : options.pool_options) {
        std::string error;
        const std::optional<PoolUrl> url = parse_pool_url(pool.address, error);
        if (!url)
            fail_configuration(error);
        if (const std::string problem = pool_key_problem(*url); !problem.empty())
            fail_configuration(problem);
        options.pools.push_back({pool.address, *url, pool.user, pool.password});
    }
    // The first pool is copied into the single-pool fields as well, the same ones that solo mode
    // fills in for its node.
    const PoolEntry& first = options.pools.front();
    options.pool_address = first.address;
    options.protocol = first.url.protocol;
    options.worker_name = first.user;
    options.worker_password = first.password;
}

// Solo mode: -o http://host:port (https:// for a node behind TLS) names the node's RPC port; the node's own
// credentials come from -u/-p or a cookie file.
std::optional<int> take_solo_node(MinerOptions& options, const char* program) {
    // The caller must have made sure that there is an entry; it has looked at the first one's
    // address to choose this mode.
    const PoolOption& node = options.pool_options.front();
    if (options.pool_options.size() > 1)
        fail_configuration("Solo mining takes one node: give -o http://host:port once.");
    options.pool_address = node.address;
    // Stored as "http" for a node behind TLS too; the difference stays visible in pool_address.
    options.protocol = "http";
    options.worker_name = node.user;
    options.worker_password = node.password;
    // A scheme with nothing after it names no node.
    if (options.pool_address == "http://" || options.pool_address == "https://")
        fail_usage(program);
    return check_solo_options(options);
}

// The pool check needs a pool of its own; its options mean nothing without it.
std::optional<int> check_pool_usage(const MinerOptions& options) {
    // Runs ahead of check_pools, so these mistakes end in one explaining line and status 1 instead
    // of the usage text and an abort.
    if (options.check_options_given && !options.check_pool) {
        log_line(std::cerr, "--check-seconds and --json go with --check-pool.");
        return 1;
    }
    // A lone -u creates an entry without an address, hence the two tests. Once they have passed,
    // the checks below may use front().
    if (options.check_pool && (options.pool_options.empty() || options.pool_options.front().address.empty())) {
        log_line(std::cerr, "--check-pool needs the pool to check: -o URL -u USER -p PASS.");
        return 1;
    }
    // rfind with position 0 can match only at the start, which makes this a prefix test; "http"
    // covers "https" too. Only the first pool's address is looked at.
    if (options.check_pool && options.pool_options.front().address.rfind("http", 0) == 0) {
        log_line(std::cerr, "--check-pool checks a Stratum pool (stratum+tcp:// or stratum+ssl://), not a node.");
        return 1;
    }
    // Its checklist is Stratum v1's extensions, which a V2 pool has none of.
    if (options.check_pool && options.pool_options.front().address.rfind("stratum2+", 0) == 0) {
        log_line(std::cerr, "--check-pool checks a Stratum v1 pool (stratum+tcp:// or stratum+ssl://), not a V2 one.");
        return 1;
    }
    return std::nullopt;
}

// An option as it was typed, kept for the replay over a configuration file. A missing value and an
// empty one stay apart, since "--benchmark" means the default time and "--benchmark=" is an error.
struct GivenOption {
    const OptionRow* row;
    std::optional<std::string> value;
};

// Values from the file first, then the command line's over them. A secret's
// value is never shown.
std::optional<int> apply_config_file(const std::vector<GivenOption>& given, MinerOptions& options) {
    ConfigFileContents contents;
    std::string error;
    if (!read_config_file(options.config_path, config_file_keys(), contents, error)) {
        log_line(std::cerr, error);
        return 1;
    }
    for (const std::string& warning : contents.warnings)
        log_line(std::cerr, warning);
    // Starts from defaults and not from options, which already holds the command line's values:
    // options that append, such as --api-allow-host, would otherwise have their values twice after
    // the replay.
    MinerOptions merged;
    for (const ConfigEntry& entry : contents.entries) {
        // The result is used without a null test, so every entry must carry the name of a row.
        // "pools" has none and has to arrive broken up into url, user and pass.
        const OptionRow* row = row_for_name(entry.name);
        if (!row->apply(entry.value.c_str(), merged)) {
            log_line(std::cerr, "Config file " + quoted_excerpt(options.config_path, 256) + ": invalid value " +
                                    (row->secret ? std::string("given") : quoted_excerpt(entry.value)) +
                                    " for \"" + entry.name + "\".");
            return 1;
        }
    }
    // Pools on the command line replace the file's.
    if (std::any_of(given.begin(), given.end(), [](const GivenOption& option) { return option.row->letter == 'o'; }))
        merged.pool_options.clear();
    // With pool A in the file and "-o B -u me" typed, A has just been dropped, B opens a new entry
    // and "me" goes to it. With no -o typed, the file's pools stay.
    for (const GivenOption& option : given) {
        [[maybe_unused]] const bool applied =
            option.row->apply(option.value ? option.value->c_str() : nullptr, merged);
        // Every value here was already accepted once in parse_command_line, so a refusal would be
        // a programming error and not the user's.
        assert(applied);
    }
    // Reached only when the whole file was good; until then the caller's options are unchanged.
    options = merged;
    return std::nullopt;
}

}  // namespace

std::span<const ConfigKey> config_file_keys() {
    // Built once and kept until the program ends, so the returned span stays valid. Rows for the
    // command line only are left out: a file cannot name another file or start a benchmark or a
    // pool check.
    static const std::vector<ConfigKey> keys = [] {
        std::vector<ConfigKey> table;
        for (const OptionRow& row : option_rows)
            if (row.in_config)
                table.push_back({row.name, row.kind, row.secret});
        // Read as the url, user and pass entries of each pool in turn.
        table.push_back({"pools", ConfigValueKind::pool_list, true});
        return table;
    }();
    return keys;
}

// Returns nothing when the program should go on, 0 after help or version, and 1 for most refused
// input. In the last two cases options may be partly filled and should not be used.
std::optional<int> parse_command_line(int argc, char** argv, MinerOptions& options) {
    const std::vector<option> long_options = getopt_table();
    const std::string letters = short_options();
    std::vector<GivenOption> given;
    int option;
    // getopt_long writes the index only for a long option. It is therefore reset after each
    // option, and a value still at -1 means a letter was typed: in "--threads 2 -t x" the error
    // names "-t" and not "--threads".
    int long_index = -1;
    while ((option = getopt_long(argc, argv, letters.c_str(), long_options.data(), &long_index)) != -1) {
        // Acts at once, so options after it are not looked at, while a bad option before it has
        // already ended the run.
        if (option == help_value) {
            print_help(argv[0]);
            return 0;
        }
        if (option == version_value) {
            log_line(std::cout, std::string("Palvoren ") + palvoren_version);
            return 0;
        }
        // getopt has printed its own line by now; optopt holds what it stumbled over.
        if (option == '?') {
            if (const std::optional<std::string> message = bad_option_message(optopt))
                log_line(std::cerr, *message);
            return 1;
        }
        // getopt returns only values from the table built out of the same rows, so a missing row
        // means that the two have drifted apart.
        const OptionRow* row = row_for_value(option);
        if (row == nullptr)
            std::abort();
        const bool as_letter = long_index < 0;
        long_index = -1;
        if (!row->apply(optarg, options)) {
            log_line(std::cerr, std::string("Invalid value ") + quoted_excerpt(optarg ? optarg : "") +
                                    " for option " + shown_name(*row, as_letter) + ".");
            return 1;
        }
        given.push_back({row, optarg ? std::optional<std::string>(optarg) : std::nullopt});
    }
    // Done after the loop, so it makes no difference where -c stands on the line.
    if (!options.config_path.empty())
        if (const std::optional<int> exit_status = apply_config_file(given, options))
            return exit_status;
    // This must follow the merge, which replaces options as a whole and would drop a value set
    // earlier.
    if (const char* servers = std::getenv("PALVOREN_DNS_SERVERS"))
        options.dns_servers = servers;
    // Zero means that no benchmark was asked for, as the option itself refuses it. A benchmark
    // needs no pool, so the checks below are skipped.
    if (options.benchmark_seconds > 0)
        return std::nullopt;
    if (const std::optional<int> exit_status = check_pool_usage(options))
        return exit_status;
    // The first address alone selects solo mode. Such an address must not reach check_pools, which
    // demands a user and a password, while a node may use a cookie file instead.
    if (!options.pool_options.empty() && (options.pool_options.front().address.rfind("http://", 0) == 0 ||
                                          options.pool_options.front().address.rfind("https://", 0) == 0))
        return take_solo_node(options, argv[0]);
    check_pools(options, argv[0]);
    return std::nullopt;
}

// The first pool as always; each backup after it in the same form.
void print_connection_parameters(const MinerOptions& options) {
    log_line(std::cout, "Mining pool connection parameters:");
    if (options.solo()) {
        // A node leaves options.pools empty, so its lines come from the single-pool fields, and an
        // empty user name stands for the cookie file.
        log_line(std::cout, "\tNODE = " + options.pool_address);
        log_line(std::cout, "\tRPC_USER = " + (options.worker_name.empty() ? "(cookie file)" : options.worker_name));
        return;
    }
    for (size_t i = 0; i < options.pools.size(); ++i) {
        const PoolEntry& pool = options.pools[i];
        // The first pool gets no heading and the count starts at one, so index 1 is shown as
        // "Backup pool 2:".
        if (i > 0)
            log_line(std::cout, "Backup pool " + std::to_string(i + 1) + ":");
        log_line(std::cout, "\tPROTOCOL = " + pool.url.protocol);
        log_line(std::cout, "\tURL = " + pool.url.host);
        log_line(std::cout, "\tPORT = " + std::to_string(pool.url.port));
        log_line(std::cout, "\tWORKER_NAME = " + pool.user);
        // A fixed mask: neither the password nor its length is shown.
        log_line(std::cout, "\tWORKER_PASSWORD = ********");
    }
    // Printed once after the pools, because one proxy serves them all. The scheme is rebuilt from
    // the stored flag: socks5h when the proxy resolves host names, socks5 when that is done on
    // this side.
    if (options.proxy)
        log_line(std::cout, "\tPROXY = " + std::string(options.proxy->remote_resolution ? "socks5h://" : "socks5://") +
                                host_and_port(options.proxy->host, options.proxy->port));
}

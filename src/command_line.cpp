/*
 * Turns the command line, and a configuration file if one is named, into a checked MinerOptions. A
 * single table drives it all: each row gives an option's names, help text, argument rule and the
 * function that stores its value, and the getopt tables, the help output, the file's keys and the
 * lookups are derived from it. parse_command_line() applies options as they come and remembers
 * them; if a file was named, the options are rebuilt from defaults, the file's values and the
 * remembered ones, in that order. Only then are the pool address and the solo settings checked,
 * since either source may supply them.
 */
#include "command_line.h"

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

#include "log_text.h"
#include "scan_engine.h"
#include "solo_block.h"
#include "solo_options.h"

namespace {

// Ends the process through abort, so no destructors run. Being noreturn, it lets parse_port() and
// check_pool_address() carry on below a failed test as if it had passed.
[[noreturn]] void fail_configuration(const std::string& message) {
    log_line(std::cerr, message);
    std::abort();
}

// A positive number of seconds, or nothing when the text is not one.
std::optional<double> parse_seconds(const char* text, bool zero_allowed = false) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    // The test is !(value > 0) and not value <= 0 so that NaN is refused as well. The end pointer
    // must have moved and reached the terminator, which rules out both an empty text and "5s".
    if (end == text || *end != '\0' || errno == ERANGE || !(value > 0 || (zero_allowed && value == 0)) ||
        value > 1e6)
        return std::nullopt;
    return value;
}

// Decimal only, with both bounds allowed. strtol clamps a number too big for long and reports it
// through errno alone, which is why errno is cleared before the call and tested after it.
std::optional<long> parse_whole_number(const char* text, long low, long high) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < low || value > high)
        return std::nullopt;
    return value;
}

// A finite number above zero: a pool takes zero or less as "any hash is a share".
std::optional<double> parse_difficulty(const char* text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    // With no upper limit to stop it, the "inf" that strtod accepts needs a test of its own.
    if (end == text || *end != '\0' || errno == ERANGE || !(value > 0) || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Each option applies its value (nullptr for a flag given on the command
// line, "true"/"false" from a file) and says whether it was a good one.
using ApplyOption = bool (*)(const char* value, MinerOptions& options);

// The value must not be null. That holds for the rows using this, as they require an argument:
// getopt_long then supplies one, and the file path passes a c_str().
bool set_text(std::string& field, const char* value) {
    field = value;
    return true;
}

// The field changes only when the text is good, so a refused value leaves the earlier setting in
// place.
bool set_seconds(double& field, const char* value, bool zero_allowed = false) {
    const std::optional<double> seconds = parse_seconds(value, zero_allowed);
    if (seconds)
        field = *seconds;
    return seconds.has_value();
}

// A null value means the bare flag was given and counts as "true". Only a file can supply "false",
// so the command line can switch a flag on but cannot switch off one the file has set.
bool set_flag(bool& field, const char* value) {
    const std::string text = value ? value : "true";
    if (text != "true" && text != "false")
        return false;
    field = text == "true";
    return true;
}

// "host:port", "[v6-address]:port"; the port from 1 to 65535.
bool set_api_address(const char* value, MinerOptions& options) {
    const std::string text = value;
    // The last colon splits host from port, so an IPv6 host keeps its own colons: "[::1]:8080"
    // gives "::1" and 8080. Without brackets "::1:8080" would be ambiguous, and it is refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        return false;  // an IPv6 address needs its brackets
    const std::optional<long> port = parse_whole_number(text.c_str() + colon + 1, 1, 65535);
    if (host.empty() || !port || host.find_first_of("[]/ ") != std::string::npos)
        return false;
    // Both fields are written only after the checks have passed, so a refused address never leaves
    // a new host beside an old port.
    options.api_host = host;
    options.api_port = uint16_t(*port);
    return true;
}

// One row of the option table. The rows are filled by position, so a change in the order of these
// fields must be made in every row too.
struct OptionSpec {
    const char* name;  // the long option and the configuration key
    const char* usage;
    const char* help;
    char letter;       // 0: long only
    int argument;      // no_argument, required_argument, optional_argument
    bool in_config;
    ConfigValueKind kind;
    // Keeps the value out of the message about a bad entry in the configuration file, and is
    // handed on with the key to the file reader.
    bool secret;
    ApplyOption apply;
};

// These two names make the in_config column of the table readable.
constexpr bool config = true;
constexpr bool command_line_only = false;

// A new option needs just a row here; parser, help and file keys pick it up. The lambdas capture
// nothing, which is what lets them convert to the plain function pointer in ApplyOption. Apply
// functions may run twice for one option, once on reading and once when merged over a file, so
// they must give the same result both times.
const OptionSpec option_specs[] = {
    {"url", "-o, --url URL", "the pool, stratum+tcp://host:port",
     'o', required_argument, config, ConfigValueKind::text, false,
     [](const char* v, MinerOptions& o) { return set_text(o.pool_address, v); }},
    {"user", "-u, --user NAME", "worker name", 'u', required_argument, config, ConfigValueKind::text, false,
     [](const char* v, MinerOptions& o) { return set_text(o.worker_name, v); }},
    {"pass", "-p, --pass PASSWORD", "worker password (better in a file given with -c)",
     'p', required_argument, config, ConfigValueKind::text, true,
     [](const char* v, MinerOptions& o) { return set_text(o.worker_password, v); }},
    {"threads", "-t, --threads N", "hashing threads (default 1; 0: one per online core)",
     't', required_argument, config, ConfigValueKind::integer, false,
     [](const char* v, MinerOptions& o) {
         const std::optional<long> threads = parse_whole_number(v, 0, 1024);
         // On a bad number value_or puts the old count back, and the return value alone reports
         // the failure.
         o.threads = unsigned(threads.value_or(o.threads));
         return threads.has_value();
     }},
    {"engine", "--engine NAME", "force a hashing engine (default: the fastest that works here)",
     0, required_argument, config, ConfigValueKind::text, false,
     [](const char* v, MinerOptions& o) { return find_scan_engine(v) != nullptr && set_text(o.engine, v); }},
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
         // The target is an optional, which set_seconds() cannot fill, so a local takes the
         // number. The option stays unset on a bad value, and an accepted 0 remains distinct from
         // unset.
         double seconds = 0;
         const bool good = set_seconds(seconds, v, true);
         if (good)
             o.summary_interval_seconds = seconds;
         return good;
     }},
    {"api", "--api ADDR:PORT", "serve GET /status (JSON) and /metrics (Prometheus) on this address",
     0, required_argument, config, ConfigValueKind::text, false, set_api_address},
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
         // The parser's result is stored as it is, so a refused text also clears an earlier
         // difficulty.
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
};

// getopt_long values of the long-only options and of --help and --version.
constexpr int first_long_value = 256;
// Lies just past the highest value a row can get, so --help and --version clash with no row and no
// letter.
constexpr int help_value = first_long_value + int(std::size(option_specs));
constexpr int version_value = help_value + 1;

// A row with a letter shares that letter's code between its short and long form. The others get
// 256 plus their index, above any character code: "engine" is at index 4 and gets 260. The index
// comes from the address, so spec must be a reference into option_specs and not a copy.
int option_value(const OptionSpec& spec) {
    return spec.letter ? spec.letter : first_long_value + int(&spec - option_specs);
}

const OptionSpec* spec_for_value(int value) {
    for (const OptionSpec& spec : option_specs)
        if (option_value(spec) == value)
            return &spec;
    return nullptr;
}

// Compares text, not pointers, as string_view's == does. An unknown name gives null.
const OptionSpec* spec_for_name(std::string_view name) {
    for (const OptionSpec& spec : option_specs)
        if (spec.name == name)
            return &spec;
    return nullptr;
}

std::vector<option> getopt_table() {
    std::vector<option> table;
    for (const OptionSpec& spec : option_specs)
        table.push_back({spec.name, spec.argument, nullptr, option_value(spec)});
    table.push_back({"help", no_argument, nullptr, help_value});
    table.push_back({"version", no_argument, nullptr, version_value});
    // getopt_long has no length argument and stops at this all-zero entry, so it must stay last.
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

// Gives "o:u:p:t:c:q" for the present table, a colon marking a required argument. An optional
// argument gets no mark, which suits --benchmark as it has no letter.
std::string short_options() {
    std::string letters;
    for (const OptionSpec& spec : option_specs)
        if (spec.letter)
            letters += std::string(1, spec.letter) + (spec.argument == required_argument ? ":" : "");
    return letters;
}

// For a long option the parser's own line says it all; the short options
// keep their second line.
std::optional<std::string> bad_option_message(int option) {
    // optopt is 0 for an unknown long option, and a long-only option's own value is 256 or more;
    // neither can be printed as a letter.
    if (option == 0 || option >= first_long_value)
        return std::nullopt;
    const OptionSpec* spec = spec_for_value(option);
    if (spec && spec->argument == required_argument)
        return std::string("Option -") + char(option) + " requires an argument.";
    if (std::isprint(option))
        return std::string("Unknown option -") + char(option) + ".";
    std::ostringstream message;
    message << "Unknown option character `\\x" << std::hex << option << ".";
    return message.str();
}

// Names the option the way the user typed it, for error messages.
std::string shown_name(const OptionSpec& spec, bool as_letter) {
    return as_letter && spec.letter ? std::string("-") + spec.letter : std::string("--") + spec.name;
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
    for (const OptionSpec& spec : option_specs) {
        std::string usage = spec.usage;
        // Pads to 25 columns so the help texts line up: "-t, --threads N" has 15 characters and
        // gets 10 spaces. A longer usage text still gets one space before its help.
        usage.resize(std::max<size_t>(usage.size() + 1, 25), ' ');
        log_line(std::cout, "\t" + usage + spec.help);
    }
    log_line(std::cout, "\t--help, --version");
}

[[noreturn]] void fail_usage(const char* program) {
    print_usage(std::cerr, program);
    std::abort();
}

// The port must be a number from 1 to 65535; text after the digits is ignored.
uint16_t parse_port(const std::string& port_text) {
    const char* begin = port_text.c_str();
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(begin, &end, 10);
    // Unlike parse_whole_number(), this does not test where the digits end, so "3333abc" gives
    // 3333.
    if (end == begin || errno == ERANGE || port < 1 || port > 65535)
        fail_configuration("Invalid port " + quoted_excerpt(port_text) + ". Expected a number from 1 to 65535.");
    return uint16_t(port);
}

// The protocol is judged first because a text without "://" ends up wholly or partly in that
// field: "pool:3333" is reported as unknown protocol "pool", not as a missing host.
void check_pool_address(const PoolAddressParts& parts) {
    if (parts.protocol != "stratum+tcp" && parts.protocol != "http")
        fail_configuration("Unknown protocol " + parts.protocol + ". Only support stratum+tcp.");
    if (parts.host.empty())
        fail_configuration("No pool URL provided.");
    if (parts.port_text.empty())
        fail_configuration("No port provided.");
}

// An accepted command-line option, kept for replay over the file's values. An empty value stands
// for no argument, which the apply functions must see as null and not as "".
struct GivenOption {
    const OptionSpec* spec;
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
    // Starts from the defaults, not from options, which already holds the command line's values.
    // The caller's options stay untouched until everything has been applied.
    MinerOptions merged;
    for (const ConfigEntry& entry : contents.entries) {
        // The result is used without a null test, so the reader must return only names from the
        // config_file_keys() passed to it.
        const OptionSpec* spec = spec_for_name(entry.name);
        if (!spec->apply(entry.value.c_str(), merged)) {
            log_line(std::cerr, "Config file " + quoted_excerpt(options.config_path, 256) + ": invalid value " +
                                    (spec->secret ? std::string("given") : quoted_excerpt(entry.value)) +
                                    " for \"" + entry.name + "\".");
            return 1;
        }
    }
    // These values were accepted once in parse_command_line(), hence the assert. The call stands
    // outside it so that it still runs when NDEBUG removes asserts. Since -c is among them,
    // config_path survives the merge.
    for (const GivenOption& option : given) {
        [[maybe_unused]] const bool applied =
            option.spec->apply(option.value ? option.value->c_str() : nullptr, merged);
        assert(applied);
    }
    options = merged;
    return std::nullopt;
}

}  // namespace

double MinerOptions::summary_interval() const {
    // An explicit 0 is a set value, so it turns summaries off even in quiet mode.
    return summary_interval_seconds.value_or(quiet ? 60 : 0);
}

std::span<const ConfigKey> config_file_keys() {
    // Static because the returned span only points at the keys; a local vector would be gone by
    // the time the caller reads them.
    static const std::vector<ConfigKey> keys = [] {
        std::vector<ConfigKey> table;
        for (const OptionSpec& spec : option_specs)
            if (spec.in_config)
                table.push_back({spec.name, spec.kind, spec.secret});
        return table;
    }();
    return keys;
}

PoolAddressParts split_pool_address(const std::string& address) {
    PoolAddressParts parts;
    const size_t colon = address.find(':');
    parts.protocol = address.substr(0, colon);
    // Also keeps substr from throwing when fewer than two characters follow the colon; host and
    // port then stay empty.
    if (colon == std::string::npos || colon + 3 > address.size())
        return parts;
    const std::string remainder = address.substr(colon + 3);
    const size_t host_end = remainder.find(':');
    parts.host = remainder.substr(0, host_end);
    const size_t slash = remainder.find('/');
    // A colon after the first slash belongs to the path and starts no port. The port text then
    // stays empty, which check_pool_address() reports.
    if (host_end != std::string::npos && (slash == std::string::npos || slash > host_end))
        parts.port_text = remainder.substr(host_end + 1, slash == std::string::npos ? std::string::npos
                                                                                      : slash - host_end - 1);
    return parts;
}

std::optional<int> parse_command_line(int argc, char** argv, MinerOptions& options) {
    const std::vector<option> long_options = getopt_table();
    const std::string letters = short_options();
    std::vector<GivenOption> given;
    // From here on this variable hides getopt's struct of the same name, so the table has to be
    // declared above it.
    int option;
    int long_index = -1;
    while ((option = getopt_long(argc, argv, letters.c_str(), long_options.data(), &long_index)) != -1) {
        if (option == help_value) {
            print_help(argv[0]);
            return 0;
        }
        if (option == version_value) {
            log_line(std::cout, "Palvoren 1.0.0");
            return 0;
        }
        if (option == '?') {
            if (const std::optional<std::string> message = bad_option_message(optopt))
                log_line(std::cerr, *message);
            return 1;
        }
        const OptionSpec* spec = spec_for_value(option);
        if (spec == nullptr)
            std::abort();
        // getopt_long writes long_index only for a long option. It is set back to -1 each time, or
        // a short option after a long one would be reported by its long name.
        const bool as_letter = long_index < 0;
        long_index = -1;
        if (!spec->apply(optarg, options)) {
            log_line(std::cerr, std::string("Invalid value ") + quoted_excerpt(optarg ? optarg : "") +
                                    " for option " + shown_name(*spec, as_letter) + ".");
            return 1;
        }
        given.push_back({spec, optarg ? std::optional<std::string>(optarg) : std::nullopt});
    }
    // Waits until all options are read, so -c may stand anywhere on the command line. The checks
    // below then see the merged values.
    if (!options.config_path.empty())
        if (const std::optional<int> exit_status = apply_config_file(given, options))
            return exit_status;
    // A benchmark needs no pool, so it leaves before the address checks; protocol, host and port
    // keep their defaults.
    if (options.benchmark_seconds > 0)
        return std::nullopt;
    // rfind with position 0 can match only at the start, which makes it a prefix test. A solo
    // address may come without a user and password, which are left to check_solo_options().
    const bool solo_address = options.pool_address.rfind("http://", 0) == 0;
    if (options.pool_address.empty() ||
        (!solo_address && (options.worker_name.empty() || options.worker_password.empty())))
        fail_usage(argv[0]);

    const PoolAddressParts parts = split_pool_address(options.pool_address);
    check_pool_address(parts);
    // solo() reads this field, so it must be set before the return below asks.
    options.protocol = parts.protocol;
    options.host = parts.host;
    options.port = parse_port(parts.port_text);
    return options.solo() ? check_solo_options(options) : std::nullopt;
}

// Expects options that parse_command_line() has completed, as protocol, host and port are filled
// in only there.
void print_connection_parameters(const MinerOptions& options) {
    log_line(std::cout, "Mining pool connection parameters:");
    log_line(std::cout, "\tPROTOCOL = " + options.protocol);
    log_line(std::cout, "\tURL = " + options.host);
    log_line(std::cout, "\tPORT = " + std::to_string(options.port));
    log_line(std::cout, "\tWORKER_NAME = " + options.worker_name);
    // A fixed mask: neither the password nor its length is shown.
    log_line(std::cout, "\tWORKER_PASSWORD = ********");
}

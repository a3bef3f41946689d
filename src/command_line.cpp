#include "command_line.h"

#include <getopt.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "log_text.h"

namespace {

[[noreturn]] void fail_configuration(const std::string& message) {
    log_line(std::cerr, message);
    std::abort();
}

enum LongOnly {
    engine_option = 256,
    stats_interval_option,
    pool_timeout_option,
    benchmark_option,
    suggest_difficulty_option,
    version_rolling_option,
    extranonce_subscribe_option,
    help_option,
    version_option
};

const option long_options[] = {
    {"threads", required_argument, nullptr, 't'},
    {"engine", required_argument, nullptr, engine_option},
    {"stats-interval", required_argument, nullptr, stats_interval_option},
    {"pool-timeout", required_argument, nullptr, pool_timeout_option},
    {"benchmark", optional_argument, nullptr, benchmark_option},
    {"suggest-difficulty", required_argument, nullptr, suggest_difficulty_option},
    {"version-rolling", no_argument, nullptr, version_rolling_option},
    {"extranonce-subscribe", no_argument, nullptr, extranonce_subscribe_option},
    {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

std::string bad_option_message(int option, const char* word) {
    if (option == 0 || option >= engine_option)
        return std::string("Unknown option ") + word + ".";
    if (option == 'o' || option == 'u' || option == 'p' || option == 't')
        return std::string("Option -") + char(option) + " requires an argument.";
    if (std::isprint(option))
        return std::string("Unknown option -") + char(option) + ".";
    std::ostringstream message;
    message << "Unknown option character `\\x" << std::hex << option << ".";
    return message.str();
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
    log_line(std::cout, "\t-t, --threads N         hashing threads (default 1; 0: one per online core)");
    log_line(std::cout, "\t--engine NAME           force a hashing engine (default: the fastest that works here)");
    log_line(std::cout, "\t--stats-interval SECS   a statistics line every SECS seconds instead of every 100000 hashes");
    log_line(std::cout, "\t--pool-timeout SECS     reconnect after SECS seconds without a line from the pool (default 300)");
    log_line(std::cout, "\t--benchmark[=SECS]      hash a built-in job for SECS seconds (default 10) without a pool");
    log_line(std::cout, "\t--suggest-difficulty D  ask the pool for share difficulty D (mining.suggest_difficulty)");
    log_line(std::cout, "\t--version-rolling       ask the pool to let the miner roll version bits (BIP 310)");
    log_line(std::cout, "\t--extranonce-subscribe  accept new extranonces from the pool (mining.extranonce.subscribe)");
    log_line(std::cout, "\t--help, --version");
}

[[noreturn]] void fail_usage(const char* program) {
    print_usage(std::cerr, program);
    std::abort();
}

// A positive number, or nothing when the text is not one.
std::optional<double> parse_seconds(const char* text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !(value > 0) || value > 1e6)
        return std::nullopt;
    return value;
}

// A finite number above zero: a pool takes zero or less as "any hash is a share".
std::optional<double> parse_difficulty(const char* text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !(value > 0) || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<unsigned> parse_thread_count(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < 0 || value > 1024)
        return std::nullopt;
    return unsigned(value);
}

std::string option_name(int option) {
    if (option == 't')
        return "-t";
    for (const struct option& known : long_options)
        if (known.val == option)
            return std::string("--") + known.name;
    return "?";
}

// Applies one option that takes a checked value; false when the value is bad.
bool apply_valued_option(int option, const char* value, MinerOptions& options) {
    if (option == 't') {
        const std::optional<unsigned> threads = parse_thread_count(value);
        if (threads)
            options.threads = *threads;
        return threads.has_value();
    }
    if (option == engine_option) {
        options.engine = value;
        return !options.engine.empty();
    }
    if (option == suggest_difficulty_option) {
        options.suggested_difficulty = parse_difficulty(value);
        return options.suggested_difficulty.has_value();
    }
    const std::optional<double> seconds = parse_seconds(value ? value : "10");
    if (!seconds)
        return false;
    if (option == stats_interval_option)
        options.stats_interval_seconds = *seconds;
    else if (option == pool_timeout_option)
        options.pool_timeout_seconds = *seconds;
    else
        options.benchmark_seconds = *seconds;
    return true;
}

// The port must be a number from 1 to 65535; text after the digits is ignored.
uint16_t parse_port(const std::string& port_text) {
    const char* begin = port_text.c_str();
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || port < 1 || port > 65535)
        fail_configuration("Invalid port " + quoted_excerpt(port_text) + ". Expected a number from 1 to 65535.");
    return uint16_t(port);
}

void check_pool_address(const PoolAddressParts& parts) {
    if (parts.protocol != "stratum+tcp")
        fail_configuration("Unknown protocol " + parts.protocol + ". Only support stratum+tcp.");
    if (parts.host.empty())
        fail_configuration("No pool URL provided.");
    if (parts.port_text.empty())
        fail_configuration("No port provided.");
}

}  // namespace

PoolAddressParts split_pool_address(const std::string& address) {
    PoolAddressParts parts;
    const size_t colon = address.find(':');
    parts.protocol = address.substr(0, colon);
    if (colon == std::string::npos || colon + 3 > address.size())
        return parts;
    const std::string remainder = address.substr(colon + 3);
    const size_t host_end = remainder.find(':');
    parts.host = remainder.substr(0, host_end);
    const size_t slash = remainder.find('/');
    if (host_end != std::string::npos && (slash == std::string::npos || slash > host_end))
        parts.port_text = remainder.substr(host_end + 1, slash == std::string::npos ? std::string::npos
                                                                                      : slash - host_end - 1);
    return parts;
}

std::optional<int> parse_command_line(int argc, char** argv, MinerOptions& options) {
    int option;
    while ((option = getopt_long(argc, argv, "o:u:p:t:", long_options, nullptr)) != -1) {
        switch (option) {
        case 'o':
            options.pool_address = optarg;
            break;
        case 'u':
            options.worker_name = optarg;
            break;
        case 'p':
            options.worker_password = optarg;
            break;
        case 't':
        case engine_option:
        case stats_interval_option:
        case pool_timeout_option:
        case benchmark_option:
        case suggest_difficulty_option:
            if (!apply_valued_option(option, optarg, options)) {
                log_line(std::cerr, std::string("Invalid value ") + quoted_excerpt(optarg ? optarg : "") +
                                        " for option " + option_name(option) + ".");
                return 1;
            }
            break;
        case version_rolling_option:
            options.version_rolling = true;
            break;
        case extranonce_subscribe_option:
            options.extranonce_subscribe = true;
            break;
        case help_option:
            print_help(argv[0]);
            return 0;
        case version_option:
            log_line(std::cout, "Palvoren 1.0.0");
            return 0;
        case '?':
            log_line(std::cerr, bad_option_message(optopt, argv[optind - 1]));
            return 1;
        default:
            std::abort();
        }
    }
    if (options.benchmark_seconds > 0)
        return std::nullopt;
    if (options.pool_address.empty() || options.worker_name.empty() || options.worker_password.empty())
        fail_usage(argv[0]);

    const PoolAddressParts parts = split_pool_address(options.pool_address);
    check_pool_address(parts);
    options.protocol = parts.protocol;
    options.host = parts.host;
    options.port = parse_port(parts.port_text);
    return std::nullopt;
}

void print_connection_parameters(const MinerOptions& options) {
    log_line(std::cout, "Mining pool connection parameters:");
    log_line(std::cout, "\tPROTOCOL = " + options.protocol);
    log_line(std::cout, "\tURL = " + options.host);
    log_line(std::cout, "\tPORT = " + std::to_string(options.port));
    log_line(std::cout, "\tWORKER_NAME = " + options.worker_name);
    // A fixed mask: neither the password nor its length is shown.
    log_line(std::cout, "\tWORKER_PASSWORD = ********");
}

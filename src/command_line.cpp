#include "command_line.h"

#include <unistd.h>

#include <cctype>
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

std::string bad_option_message(int option) {
    if (option == 'o' || option == 'u' || option == 'p')
        return std::string("Option -") + char(option) + " requires an argument.";
    if (std::isprint(option))
        return std::string("Unknown option -") + char(option) + ".";
    std::ostringstream message;
    message << "Unknown option character `\\x" << std::hex << option << ".";
    return message.str();
}

[[noreturn]] void fail_usage(const char* program) {
    log_line(std::cerr, std::string("Usage: ") + program + " -o [pool] -u [worker_name] -p [worker_password]");
    log_line(std::cerr, "\t[pool]: Expected format: stratum+tcp://pool-ip:port");
    log_line(std::cerr, "\t[worker_name]: Name for worker");
    log_line(std::cerr, "\t[worker_password]: Any password");
    std::abort();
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
    while ((option = getopt(argc, argv, "o:u:p:")) != -1) {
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
        case '?':
            log_line(std::cerr, bad_option_message(optopt));
            return 1;
        default:
            std::abort();
        }
    }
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

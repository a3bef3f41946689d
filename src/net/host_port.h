#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "host:port" as every address the miner takes writes it: a pool, its
// proxy, a node and the status API. An IPv6 host is written in brackets.
struct HostPortText {
    std::string host;  // an IPv6 address without its brackets
    // The text after the ':' up to the end or a '/'; none without a ':'.
    std::optional<std::string> port;
    std::string path;  // from the first '/' after the host and port on
};

enum class BracketProblem { none, unclosed, text_after };

// Splits "host[:port][/path]" or "[v6-address][:port][/path]". Only
// brackets can make it fail: a '[' with no ']', or text after the ']' that
// is neither ':' nor '/'.
std::optional<HostPortText> split_host_port(std::string_view text, BracketProblem& problem);

// A port from 1 to 65535 in decimal digits. When trailing text is allowed,
// what follows the digits is ignored ("3333abc" is 3333).
std::optional<uint16_t> parse_port(std::string_view text, bool trailing_text_allowed = false);

// "host:port", with brackets around an IPv6 host, for log lines.
std::string host_and_port(const std::string& host, uint16_t port);

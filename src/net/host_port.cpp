/*
 * Takes addresses apart into host, port text and path, and writes them back for logs. Splitting
 * leaves the port as text, so the caller decides through parse_port whether it is valid and
 * whether trailing text matters.
 */
#include "net/host_port.h"

#include <algorithm>

namespace {

// What follows the host: ":port" up to a '/', then the path.
void split_port_and_path(std::string_view after, HostPortText& parts) {
    const size_t slash = after.find('/');
    // In ":3333/x" the slash is at 5, so 4 characters follow the colon. A bare ":" gives an empty
    // port text rather than none, and parse_port refuses it.
    if (after.starts_with(':'))
        parts.port = std::string(after.substr(1, slash == std::string_view::npos ? slash : slash - 1));
    if (slash != std::string_view::npos)
        parts.path = std::string(after.substr(slash));
}

}  // namespace

std::optional<HostPortText> split_host_port(std::string_view text, BracketProblem& problem) {
    problem = BracketProblem::none;
    HostPortText parts;
    if (!text.starts_with('[')) {
        const size_t host_end = std::min(text.find_first_of(":/"), text.size());
        parts.host = std::string(text.substr(0, host_end));
        split_port_and_path(text.substr(host_end), parts);
        return parts;
    }
    // The brackets are what keep the colons of an IPv6 address from being read as the start of a
    // port.
    const size_t close = text.find(']');
    if (close == std::string_view::npos) {
        problem = BracketProblem::unclosed;
        return std::nullopt;
    }
    const std::string_view after = text.substr(close + 1);
    if (!after.empty() && !after.starts_with(':') && !after.starts_with('/')) {
        problem = BracketProblem::text_after;
        return std::nullopt;
    }
    parts.host = std::string(text.substr(1, close - 1));
    split_port_and_path(after, parts);
    return parts;
}

std::optional<uint16_t> parse_port(std::string_view text, bool trailing_text_allowed) {
    size_t digits = 0;
    uint32_t value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + uint32_t(text[digits] - '0');
        // Checked after each digit, so a long run of digits is refused before the value can
        // overflow.
        if (value > 65535)
            return std::nullopt;
        ++digits;
    }
    if (digits == 0 || value == 0 || (!trailing_text_allowed && digits != text.size()))
        return std::nullopt;
    return uint16_t(value);
}

std::string host_and_port(const std::string& host, uint16_t port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

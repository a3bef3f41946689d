#include "net/host_port.h"

namespace {

// The host part ends at ']' for a bracketed host, else at ':' or '/'.
std::optional<HostPortText> split_bracketed(std::string_view text, BracketProblem& problem) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) {
        problem = BracketProblem::unclosed;
        return std::nullopt;
    }
    const std::string_view after = text.substr(close + 1);
    if (!after.empty() && after[0] != ':' && after[0] != '/') {
        problem = BracketProblem::text_after;
        return std::nullopt;
    }
    HostPortText parts;
    parts.host = std::string(text.substr(1, close - 1));
    const size_t slash = after.find('/');
    if (!after.empty() && after[0] == ':')
        parts.port = std::string(after.substr(1, slash == std::string_view::npos ? slash : slash - 1));
    if (slash != std::string_view::npos)
        parts.path = std::string(after.substr(slash));
    return parts;
}

}  // namespace

std::optional<HostPortText> split_host_port(std::string_view text, BracketProblem& problem) {
    problem = BracketProblem::none;
    if (text.starts_with('['))
        return split_bracketed(text, problem);
    HostPortText parts;
    const size_t host_end = text.find_first_of(":/");
    parts.host = std::string(text.substr(0, host_end));
    if (host_end == std::string_view::npos)
        return parts;
    std::string_view after = text.substr(host_end);
    const size_t slash = after.find('/');
    if (after[0] == ':')
        parts.port = std::string(after.substr(1, slash == std::string_view::npos ? slash : slash - 1));
    if (slash != std::string_view::npos)
        parts.path = std::string(after.substr(slash));
    return parts;
}

std::optional<uint16_t> parse_port(std::string_view text, bool trailing_text_allowed) {
    size_t digits = 0;
    uint32_t value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + uint32_t(text[digits] - '0');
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

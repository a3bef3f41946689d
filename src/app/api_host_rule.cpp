/*
 * Decides from the text of the Host header alone, without any DNS lookup. A value is tried as a
 * bracketed IPv6 literal, then as a bare one, and only after that split at its last colon into a
 * name and a port. What is left must be an IPv4 literal or a name on the list, compared in lower
 * case.
 */
#include "app/api_host_rule.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace {

bool is_port(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_address(int family, std::string_view text) {
    unsigned char address[16];
    return inet_pton(family, std::string(text).c_str(), address) == 1;
}

std::string lower_case(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return lower;
}

bool is_allowed_name(std::string_view name, const std::vector<std::string>& allowed) {
    if (name.empty())
        return false;
    // "localhost." is the same name, made absolute.
    std::string lower = lower_case(name);
    if (lower.back() == '.')
        lower.pop_back();
    return lower == "localhost" || std::any_of(allowed.begin(), allowed.end(), [&lower](const std::string& name) {
               return lower_case(name) == lower;
           });
}

}  // namespace

bool api_host_allowed(std::optional<std::string_view> host, const std::vector<std::string>& allowed) {
    if (!host)
        return true;
    if (host->starts_with('[')) {
        const size_t close = host->find(']');
        if (close == std::string_view::npos)
            return false;
        const std::string_view rest = host->substr(close + 1);
        // For "[::1]:80" close is 4, so the three characters "::1" are the address and rest is
        // ":80".
        return is_address(AF_INET6, host->substr(1, close - 1)) &&
               (rest.empty() || (rest[0] == ':' && is_port(rest.substr(1))));
    }
    // This has to come before the split at a colon: "::1" would otherwise be read as the name ":"
    // with port 1 and be refused.
    if (is_address(AF_INET6, *host))
        return true;
    const size_t colon = host->rfind(':');
    if (colon != std::string_view::npos && !is_port(host->substr(colon + 1)))
        return false;
    const std::string_view name = host->substr(0, colon);
    return is_address(AF_INET, name) || is_allowed_name(name, allowed);
}

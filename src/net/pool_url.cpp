#include "net/pool_url.h"

#include <cerrno>
#include <cstdlib>

#include "base/log_text.h"

namespace {

struct AddressParts {
    std::string scheme;
    std::string host;
    std::string port_text;
    bool bad_brackets = false;
};

// Splits the text after the scheme into host and port text, and ignores a
// path after the port. An IPv6 host is the text between '[' and ']'.
void split_host_and_port(const std::string& remainder, AddressParts& parts) {
    size_t port_colon = std::string::npos;
    size_t host_end = 0;
    if (!remainder.empty() && remainder[0] == '[') {
        const size_t close = remainder.find(']');
        if (close == std::string::npos || (close + 1 < remainder.size() && remainder[close + 1] != ':' &&
                                           remainder[close + 1] != '/')) {
            parts.bad_brackets = true;
            return;
        }
        parts.host = remainder.substr(1, close - 1);
        host_end = close;
        if (close + 1 < remainder.size() && remainder[close + 1] == ':')
            port_colon = close + 1;
    } else {
        port_colon = remainder.find(':');
        parts.host = remainder.substr(0, port_colon);
    }
    const size_t slash = remainder.find('/', host_end);
    if (port_colon != std::string::npos && (slash == std::string::npos || slash > port_colon))
        parts.port_text = remainder.substr(port_colon + 1, slash == std::string::npos ? std::string::npos
                                                                                      : slash - port_colon - 1);
}

// The two characters after the scheme's ':' are skipped unread, as the
// miner always has; they are "//" in any address a user writes.
AddressParts split_address(const std::string& text) {
    AddressParts parts;
    const size_t colon = text.find(':');
    parts.scheme = text.substr(0, colon);
    if (colon == std::string::npos || colon + 3 > text.size())
        return parts;
    split_host_and_port(text.substr(colon + 3), parts);
    return parts;
}

// Digits after optional white space and sign; anything after them is ignored
// in pool addresses and refused in the proxy address.
std::optional<uint16_t> parse_port(const std::string& port_text, bool allow_trailing_text) {
    const char* begin = port_text.c_str();
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || port < 1 || port > 65535 || (!allow_trailing_text && *end != '\0'))
        return std::nullopt;
    return uint16_t(port);
}

std::string bad_port_line(const std::string& port_text) {
    return "Invalid port " + quoted_excerpt(port_text) + ". Expected a number from 1 to 65535.";
}

}  // namespace

std::optional<PoolUrl> parse_pool_url(const std::string& text, std::string& error) {
    const AddressParts parts = split_address(text);
    const bool tls = parts.scheme == "stratum+ssl" || parts.scheme == "stratum+tls";
    if (parts.scheme != "stratum+tcp" && !tls) {
        error = "Unknown protocol " + printable_excerpt(parts.scheme, 96) +
                ". Only support stratum+tcp, stratum+ssl and stratum+tls.";
        return std::nullopt;
    }
    if (parts.bad_brackets) {
        error = "Invalid pool address " + quoted_excerpt(text) + ". Expected an IPv6 address as [address]:port.";
        return std::nullopt;
    }
    if (parts.host.empty()) {
        error = "No pool URL provided.";
        return std::nullopt;
    }
    if (parts.port_text.empty()) {
        error = "No port provided.";
        return std::nullopt;
    }
    const std::optional<uint16_t> port = parse_port(parts.port_text, true);
    if (!port) {
        error = bad_port_line(parts.port_text);
        return std::nullopt;
    }
    return PoolUrl{parts.scheme, parts.host, *port, tls};
}

std::optional<ProxyUrl> parse_proxy_url(const std::string& text, std::string& error) {
    const size_t separator = text.find("://");
    const std::string scheme = text.substr(0, separator);
    if (separator == std::string::npos || (scheme != "socks5h" && scheme != "socks5")) {
        error = "Unknown proxy " + quoted_excerpt(text) + ". Expected socks5h://host:port or socks5://host:port.";
        return std::nullopt;
    }
    AddressParts parts;
    std::string remainder = text.substr(separator + 3);
    if (remainder.ends_with('/'))
        remainder.pop_back();
    split_host_and_port(remainder, parts);
    const bool has_path = remainder.find('/') != std::string::npos;
    if (parts.bad_brackets || has_path || parts.host.empty() || parts.port_text.empty()) {
        error = "Invalid proxy " + quoted_excerpt(text) + ". Expected socks5h://host:port or socks5://host:port.";
        return std::nullopt;
    }
    const std::optional<uint16_t> port = parse_port(parts.port_text, false);
    if (!port) {
        error = "Invalid proxy port " + quoted_excerpt(parts.port_text) + ". Expected a number from 1 to 65535.";
        return std::nullopt;
    }
    return ProxyUrl{parts.host, *port, scheme == "socks5h"};
}

std::string host_and_port(const std::string& host, uint16_t port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

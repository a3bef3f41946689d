/*
 * Splits the text of a pool or proxy address into its parts and rejects what cannot be used. Both
 * parsers cut off the scheme, leave the rest to split_host_port, then check host and port in turn;
 * the first check that fails writes the one line in error and ends the parse. Stratum V2 addresses
 * take one more step, which turns the path into the authority key.
 */
#include "net/pool_url.h"

#include "base/log_text.h"
#include "net/host_port.h"

namespace {

// The two characters after the scheme's ':' are skipped unread, as the
// miner always has; they are "//" in any address a user writes.
std::string_view after_scheme(std::string_view text, size_t colon) {
    return colon == std::string_view::npos || colon + 3 > text.size() ? std::string_view() : text.substr(colon + 3);
}

std::string bad_port_line(const std::string& port_text) {
    return "Invalid port " + quoted_excerpt(port_text) + ". Expected a number from 1 to 65535.";
}

// The path is the pool's authority key; its form is checked where the
// protocol is spoken.
std::optional<PoolUrl> sv2_pool_url(const HostPortText& parts, uint16_t port, std::string& error) {
    std::string_view key(parts.path);
    // Only one slash is dropped: "/KEY" gives "KEY", and a lone "/" counts as no key at all.
    if (key.starts_with('/'))
        key.remove_prefix(1);
    if (key.empty()) {
        error = "No authority key provided. Expected stratum2+tcp://host:port/AUTHORITY_PUBKEY.";
        return std::nullopt;
    }
    return PoolUrl{"stratum2+tcp", parts.host, port, false, std::string(key)};
}

}  // namespace

std::optional<PoolUrl> parse_pool_url(const std::string& text, std::string& error) {
    const size_t colon = text.find(':');
    // Without a colon, substr takes the whole text as the scheme, so a bare "host" is reported as
    // an unknown protocol.
    const std::string scheme = text.substr(0, colon);
    const bool tls = scheme == "stratum+ssl" || scheme == "stratum+tls";
    const bool v2 = scheme == "stratum2+tcp";
    if (scheme != "stratum+tcp" && !tls && !v2) {
        error = "Unknown protocol " + printable_excerpt(scheme, 96) +
                ". Only support stratum+tcp, stratum+ssl, stratum+tls and stratum2+tcp.";
        return std::nullopt;
    }
    BracketProblem problem;
    const std::optional<HostPortText> parts = split_host_port(after_scheme(text, colon), problem);
    if (!parts) {
        error = "Invalid pool address " + quoted_excerpt(text) + ". Expected an IPv6 address as [address]:port.";
        return std::nullopt;
    }
    if (parts->host.empty()) {
        error = "No pool URL provided.";
        return std::nullopt;
    }
    // A missing port and an empty one, as in "host:", get the same message; the test also guards
    // the dereference below.
    if (!parts->port || parts->port->empty()) {
        error = "No port provided.";
        return std::nullopt;
    }
    const std::optional<uint16_t> port = parse_port(*parts->port, true);
    if (!port) {
        error = bad_port_line(*parts->port);
        return std::nullopt;
    }
    if (v2)
        return sv2_pool_url(*parts, *port, error);
    // The path is dropped here, and authority_key stays empty for every scheme but Stratum V2.
    return PoolUrl{scheme, parts->host, *port, tls, {}};
}

std::optional<ProxyUrl> parse_proxy_url(const std::string& text, std::string& error) {
    const size_t separator = text.find("://");
    const std::string scheme = text.substr(0, separator);
    // Once this passes, separator is a real position, which the substr below relies on.
    if (separator == std::string::npos || (scheme != "socks5h" && scheme != "socks5")) {
        error = "Unknown proxy " + quoted_excerpt(text) + ". Expected socks5h://host:port or socks5://host:port.";
        return std::nullopt;
    }
    std::string_view remainder = std::string_view(text).substr(separator + 3);
    if (remainder.ends_with('/'))
        remainder.remove_suffix(1);
    BracketProblem problem;
    const std::optional<HostPortText> parts = split_host_port(remainder, problem);
    if (!parts || !parts->path.empty() || parts->host.empty() || !parts->port || parts->port->empty()) {
        error = "Invalid proxy " + quoted_excerpt(text) + ". Expected socks5h://host:port or socks5://host:port.";
        return std::nullopt;
    }
    const std::optional<uint16_t> port = parse_port(*parts->port);
    if (!port) {
        error = "Invalid proxy port " + quoted_excerpt(*parts->port) + ". Expected a number from 1 to 65535.";
        return std::nullopt;
    }
    return ProxyUrl{parts->host, *port, scheme == "socks5h"};
}

#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A pool address from the command line: "stratum+tcp://host:port[/path]",
// or stratum+ssl / stratum+tls for TLS, or "stratum2+tcp://host:port/KEY"
// for Stratum V2 with the pool's authority key; an IPv6 host is written in
// brackets.
struct PoolUrl {
    std::string protocol;
    // Name or address; an IPv6 address without its brackets.
    std::string host;
    uint16_t port = 0;
    bool tls = false;
    // Stratum V2 only: the authority key as written (base58-check), read and
    // checked by the layer that speaks the protocol.
    std::string authority_key;

    bool stratum_v2() const { return protocol == "stratum2+tcp"; }
};

// The proxy every pool connection goes through: "socks5h://host:port" lets
// the proxy resolve pool names, "socks5://host:port" resolves them here.
struct ProxyUrl {
    std::string host;
    uint16_t port = 0;
    bool remote_resolution = false;
};

// Each gives the parsed address, or nothing with the reason in one line.
std::optional<PoolUrl> parse_pool_url(const std::string& text, std::string& error);
std::optional<ProxyUrl> parse_proxy_url(const std::string& text, std::string& error);

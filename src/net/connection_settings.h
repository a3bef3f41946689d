#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/pool_url.h"
#include "net/tls_stream.h"

struct ConnectionSettings {
    // For the name lookup, for each address tried, and again for each
    // handshake (proxy, TLS).
    std::chrono::milliseconds connect_timeout{10000};
    std::optional<ProxyUrl> proxy;
    TlsSettings tls;
    // The DNS servers to ask, as a c-ares server list ("127.0.0.1:5353");
    // empty: the system's resolver configuration.
    std::string dns_servers;
};

#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/pool_url.h"
#include "net/stream.h"
#include "net/tls_stream.h"

struct ConnectionSettings {
    // For each address tried, and again for each handshake (proxy, TLS).
    std::chrono::milliseconds connect_timeout{10000};
    std::optional<ProxyUrl> proxy;
    TlsSettings tls;
    // The DNS servers to ask, as a c-ares server list ("127.0.0.1:5353");
    // empty: the system's resolver configuration. PoolConnection only.
    std::string dns_servers;
};

// Opens the stream the session talks to: TCP to the pool or through the
// SOCKS5 proxy, then TLS when the pool's address asks for it. Nothing, with
// one line in error, when any step fails; that is one failed connection
// attempt, and no byte of the session has been sent.
std::unique_ptr<Stream> open_pool_stream(const PoolUrl& pool, const ConnectionSettings& settings,
                                         std::string& error);

/*
 * Gives the session a connected stream: first a descriptor, reached directly or through the proxy,
 * then a plain or TLS stream that takes it over. A helper that fails hands back an empty UniqueFd
 * and the same error string is passed down through them, so callers test only the descriptor. Each
 * stage is given connect_timeout afresh, so one attempt can last longer than a single timeout.
 */
#include "net/pool_connector.h"

#include <vector>

#include "net/host_port.h"
#include "net/plain_stream.h"
#include "net/socks5.h"
#include "net/tcp_connect.h"

namespace {

using Clock = std::chrono::steady_clock;

UniqueFd connect_to_proxy(const ProxyUrl& proxy, std::chrono::milliseconds timeout, std::string& error) {
    const std::vector<SocketAddress> addresses = resolve_stream_addresses(proxy.host, proxy.port, AF_UNSPEC, error);
    if (addresses.empty())
        return UniqueFd();
    return connect_first(addresses, timeout, "SOCKS5 proxy " + host_and_port(proxy.host, proxy.port), error);
}

UniqueFd connect_through_proxy(const ProxyUrl& proxy, const std::vector<uint8_t>& request,
                               const std::string& destination, std::chrono::milliseconds timeout,
                               std::string& error) {
    UniqueFd fd = connect_to_proxy(proxy, timeout, error);
    // The deadline is computed only now, so time spent reaching the proxy does not shorten the
    // handshake. A refused exchange empties fd, which is how callers learn of it.
    if (fd && !socks5::handshake(fd.get(), request, destination, Clock::now() + timeout, error))
        fd.reset();
    return fd;
}

// socks5h: the proxy resolves the pool's name. socks5: it is resolved here
// and each address is asked for in turn, each over a new proxy connection.
UniqueFd connect_by_proxy(const PoolUrl& pool, const ProxyUrl& proxy, std::chrono::milliseconds timeout,
                          std::string& error) {
    const std::string destination = host_and_port(pool.host, pool.port);
    if (proxy.remote_resolution) {
        // Built before the proxy is contacted, so a name that cannot be sent costs no connection.
        const std::optional<std::vector<uint8_t>> request =
            socks5::connect_request_for_host(pool.host, pool.port, error);
        return request ? connect_through_proxy(proxy, *request, destination, timeout, error) : UniqueFd();
    }
    const std::vector<SocketAddress> addresses = resolve_stream_addresses(pool.host, pool.port, AF_UNSPEC, error);
    for (const SocketAddress& address : addresses) {
        // A proxy connection carries one CONNECT, so the next address cannot reuse one that was
        // refused. With no addresses the loop is skipped and the result is empty.
        UniqueFd fd = connect_through_proxy(proxy, socks5::connect_request_for_address(address),
                                            socket_address_text(address), timeout, error);
        if (fd)
            return fd;
    }
    return UniqueFd();
}

}  // namespace

std::unique_ptr<Stream> open_pool_stream(const PoolUrl& pool, const ConnectionSettings& settings,
                                         std::string& error) {
    UniqueFd fd = settings.proxy ? connect_by_proxy(pool, *settings.proxy, settings.connect_timeout, error)
                                 : tcp_connect(pool.host, pool.port, settings.connect_timeout, error);
    if (!fd)
        return nullptr;
    if (!pool.tls)
        return std::make_unique<PlainStream>(std::move(fd));
    // The certificate is checked against the pool's host even when fd leads to a proxy, since the
    // proxy only relays the bytes.
    return TlsStream::connect(std::move(fd), pool.host, settings.tls, Clock::now() + settings.connect_timeout,
                              error);
}

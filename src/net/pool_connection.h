#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection_settings.h"
#include "net/poll_set.h"

// One connection to a pool, opened and used without ever blocking the
// network loop: resolve the name, connect TCP (each address in turn), the
// SOCKS5 exchange, the TLS handshake, then open. Each pass the loop lets it
// add what it waits on to the poll set, polls until the soonest deadline of
// all it drives, then lets it advance.
class PoolConnection {
public:
    using Clock = std::chrono::steady_clock;
    enum class Phase { resolving, connecting, proxy, tls_handshake, open, closed, failed };
    // Sending stops queueing past this: a pool that reads nothing is dead.
    static constexpr size_t max_queued_output = 1 << 20;

    // Starts at once: resolving (a literal address skips the resolver).
    // io_timeout: queued output that makes no progress for this long fails
    // the connection.
    PoolConnection(const PoolUrl& pool, const ConnectionSettings& settings, std::chrono::milliseconds io_timeout,
                   Clock::time_point now);
    ~PoolConnection();
    PoolConnection(const PoolConnection&) = delete;
    PoolConnection& operator=(const PoolConnection&) = delete;

    Phase phase() const;
    // Closed: the pool ended the connection. Failed: the phase it failed in
    // and one line saying why, in the words the connector has always used
    // ("Cannot connect to 127.0.0.1:3333: ...", "connection reset by peer").
    Phase failed_in() const;
    const std::string& error() const;
    // Failed because queued output made no progress for io_timeout.
    bool send_stalled() const;

    void watch(PollSet& set) const;
    // When advance must run even if nothing is ready; time_point::max() when
    // nothing is timed.
    Clock::time_point deadline() const;
    // Does whatever became possible without blocking; a step past its
    // deadline (connect_timeout each) fails the connection.
    void advance(const PollSet& set, Clock::time_point now);

    // Open only: queues bytes, sent as the socket takes them (the first try
    // at once). False, and failed, when more than max_queued_output would wait.
    bool send(std::string_view bytes, Clock::time_point now);
    // The bytes received since the last call, in order.
    std::string take_received();
    // Bytes send has queued that the socket has not taken yet.
    size_t queued_output() const;

    // For a report on the route: the pool's addresses as resolved here
    // ("127.0.0.1:3333"; none when a socks5h proxy resolves them), the one
    // whose connect succeeded (empty before), and what TLS agreed on once open.
    const std::vector<std::string>& resolved_addresses() const;
    const std::string& connected_address() const;
    const std::optional<TlsFacts>& tls_facts() const;

private:
    class Steps;
    std::unique_ptr<Steps> _steps;
};

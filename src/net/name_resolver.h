#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/poll_set.h"
#include "net/tcp_connect.h"

struct ares_channeldata;
struct ares_addrinfo;

// One lookup of a host's stream addresses that never blocks: c-ares asks the
// DNS servers (and reads /etc/hosts first, as the system's resolver does)
// while the network loop polls its sockets. A literal IPv4 or IPv6 address
// is done at once, without c-ares.
class NameResolver {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // A c-ares server list ("127.0.0.1:5353,[::1]:53"); empty: the
        // system's resolver configuration.
        std::string dns_servers;
        // The whole lookup fails when it is not done by then.
        std::chrono::milliseconds timeout{10000};
    };

    NameResolver() = default;
    ~NameResolver();
    NameResolver(const NameResolver&) = delete;
    NameResolver& operator=(const NameResolver&) = delete;

    // family: AF_UNSPEC (IPv4 and IPv6), AF_INET or AF_INET6. May be done or
    // failed when it returns (a literal, /etc/hosts, a bad server list).
    void start(const std::string& host, uint16_t port, int family, const Options& options, Clock::time_point now);

    bool done() const { return _state == State::done; }
    bool failed() const { return _state == State::failed; }
    // When done: every address in the resolver's order, never empty.
    const std::vector<SocketAddress>& addresses() const { return _addresses; }
    // When failed: one line in the words getaddrinfo would give
    // ("Cannot resolve pool.example: Name or service not known"), or
    // "Cannot resolve <host>: timed out after 10 s" at the deadline.
    const std::string& error() const { return _error; }

    // Adds c-ares's sockets while it waits.
    void watch(PollSet& set) const;
    // The sooner of c-ares's next retry and the lookup's deadline, while it
    // waits; time_point::max() once done or failed.
    Clock::time_point deadline() const;
    // Reads the answers that came, retries what c-ares wants to retry, and
    // fails the lookup past its deadline.
    void advance(const PollSet& set, Clock::time_point now);

private:
    enum class State { idle, waiting, done, failed };
    static void on_answer(void* resolver, int status, int timeouts, ares_addrinfo* result);
    void finish_failed(const std::string& reason);
    void release_channel();

    State _state = State::idle;
    std::string _host;
    std::chrono::milliseconds _timeout{0};
    Clock::time_point _deadline = Clock::time_point::max();
    // ares_channel, kept opaque here.
    ares_channeldata* _channel = nullptr;
    std::vector<SocketAddress> _addresses;
    std::string _error;
};

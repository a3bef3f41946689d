#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "net/http_request_head.h"

// How much a read-only HTTP server lets its clients hold.
struct HttpServerLimits {
    size_t max_clients = 32;
    // Without a byte either way for this long, a connection is closed.
    std::chrono::milliseconds idle_timeout{5000};
    // From connect to the last byte of the answer, whatever the pace.
    std::chrono::milliseconds request_deadline{10000};
    // After the answer, what the client still sends is read and dropped for
    // at most this long, so that closing does not reset the answer away.
    std::chrono::milliseconds drain_time{1000};
};

// The connections of a small HTTP server, without any socket: fed bytes and
// time, it says what to send, what to watch and what to close. A connection
// reads one request head, is answered, and closes.
class HttpClients {
public:
    using Clock = std::chrono::steady_clock;
    // The answer's bytes for a head that is complete, malformed or too large.
    using Answerer = std::function<std::string(const HttpRequestHead&)>;

    HttpClients(HttpServerLimits limits, Answerer answer);

    // A connection just accepted. When that makes one too many, one is
    // dropped from the table and returned for the caller to close: of those
    // still waiting for their request the one idle longest, else the one
    // idle longest of all. The newcomer always gets in.
    std::optional<int> admit(int id, Clock::time_point now);
    void received(int id, std::string_view bytes, Clock::time_point now);
    // What is still to be sent to it.
    std::string_view output(int id) const;
    // True when the answer is now sent whole: the caller shuts the sending side.
    bool sent(int id, size_t count, Clock::time_point now);
    void remove(int id);

    bool wants_read(int id) const;
    bool wants_write(int id) const;
    // Connections past a deadline, dropped from the table for the caller to close.
    std::vector<int> take_expired(Clock::time_point now);
    // The earliest deadline of any connection; max() when there is none.
    Clock::time_point next_deadline() const;
    size_t size() const { return _clients.size(); }
    std::vector<int> ids() const;

private:
    enum class Phase { reading, writing, draining };
    struct Client {
        Clock::time_point connected;
        Clock::time_point last_activity;
        Phase phase = Phase::reading;
        HttpRequestHead head;
        std::string output;
        size_t output_sent = 0;
        Clock::time_point drain_until;
        // Admissions in one instant are told apart by their order.
        uint64_t serial = 0;

        // A connection still waiting for its request goes before one being
        // answered, then the one idle longest, then the one admitted first.
        auto eviction_order() const { return std::tuple(phase != Phase::reading, last_activity, serial); }
    };

    Clock::time_point deadline(const Client& client) const;
    Client& client(int id);
    const Client& client(int id) const;

    const HttpServerLimits _limits;
    const Answerer _answer;
    std::map<int, Client> _clients;
    uint64_t _next_serial = 0;
};

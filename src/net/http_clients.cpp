/*
 * Keeps a table of connections that each pass from reading a request to writing the answer and
 * then to draining. The caller owns the sockets and reports every event with the current time;
 * received moves a connection to writing, and sent moves it to draining. Whatever admit or
 * take_expired returns is already out of the table, so the caller only has to close it.
 */
#include "net/http_clients.h"

#include <algorithm>
#include <cassert>

HttpClients::HttpClients(HttpServerLimits limits, Answerer answer) : _limits(limits), _answer(std::move(answer)) {
    // With a limit of zero, admit would look for a connection to evict in an empty table.
    assert(_limits.max_clients > 0 && _answer);
}

std::optional<int> HttpClients::admit(int id, Clock::time_point now) {
    assert(!_clients.contains(id));
    std::optional<int> evicted;
    // Equality is enough, because each admission adds one connection and first removes one when
    // the table is full.
    if (_clients.size() == _limits.max_clients) {
        const auto idlest = std::min_element(_clients.begin(), _clients.end(), [](const auto& a, const auto& b) {
            return a.second.eviction_order() < b.second.eviction_order();
        });
        evicted = idlest->first;
        _clients.erase(idlest);
    }
    Client& added = _clients[id];
    added.connected = now;
    added.last_activity = now;
    added.serial = _next_serial++;
    return evicted;
}

void HttpClients::received(int id, std::string_view bytes, Clock::time_point now) {
    Client& c = client(id);
    c.last_activity = now;
    // Bytes that arrive after the head is finished are dropped.
    if (c.phase != Phase::reading)
        return;
    c.head.feed(bytes);
    if (!c.head.finished())
        return;
    c.output = _answer(c.head);
    c.phase = Phase::writing;
}

std::string_view HttpClients::output(int id) const {
    const Client& c = client(id);
    // The view points into the stored answer, so it is valid only until the call to sent that
    // completes it, or until the connection is removed.
    return c.phase == Phase::writing ? std::string_view(c.output).substr(c.output_sent) : std::string_view();
}

bool HttpClients::sent(int id, size_t count, Clock::time_point now) {
    Client& c = client(id);
    assert(c.phase == Phase::writing && count <= c.output.size() - c.output_sent);
    c.output_sent += count;
    if (count > 0)
        c.last_activity = now;
    if (c.output_sent < c.output.size())
        return false;
    c.phase = Phase::draining;
    c.output = {};
    // Fixed once, so a client that keeps sending cannot prolong the draining.
    c.drain_until = now + _limits.drain_time;
    return true;
}

void HttpClients::remove(int id) { _clients.erase(id); }

bool HttpClients::wants_read(int id) const { return client(id).phase != Phase::writing; }

bool HttpClients::wants_write(int id) const { return client(id).phase == Phase::writing; }

std::vector<int> HttpClients::take_expired(Clock::time_point now) {
    std::vector<int> expired;
    for (auto it = _clients.begin(); it != _clients.end();)
        if (now >= deadline(it->second)) {
            expired.push_back(it->first);
            // Erasing returns the next entry, which keeps the loop valid while entries disappear.
            it = _clients.erase(it);
        } else {
            ++it;
        }
    return expired;
}

HttpClients::Clock::time_point HttpClients::next_deadline() const {
    Clock::time_point earliest = Clock::time_point::max();
    for (const auto& [id, c] : _clients)
        earliest = std::min(earliest, deadline(c));
    return earliest;
}

std::vector<int> HttpClients::ids() const {
    std::vector<int> all;
    for (const auto& [id, c] : _clients)
        all.push_back(id);
    return all;
}

HttpClients::Clock::time_point HttpClients::deadline(const Client& c) const {
    if (c.phase == Phase::draining)
        return c.drain_until;
    // With the default limits, a connection opened at 0 s and last active at 7 s expires at 10 s,
    // not 12: activity extends the idle limit but never the overall one.
    return std::min(c.last_activity + _limits.idle_timeout, c.connected + _limits.request_deadline);
}

HttpClients::Client& HttpClients::client(int id) {
    const auto found = _clients.find(id);
    assert(found != _clients.end());
    return found->second;
}

const HttpClients::Client& HttpClients::client(int id) const {
    const auto found = _clients.find(id);
    assert(found != _clients.end());
    return found->second;
}

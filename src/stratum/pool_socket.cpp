/*
 * Gives a Stream blocking calls with a time limit: send and receive try the stream and, when it
 * would block, wait on the descriptor for the events the stream asks for. Each call fixes one
 * deadline at its start, and partial progress does not extend it. A failed call leaves the stream
 * in place; close() or the next connect releases it.
 */
#include "stratum/pool_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <iostream>

#include "base/log_text.h"
#include "net/descriptor_wait.h"
#include "stratum/stratum_tags.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keepalive finds a peer that vanished; the time-outs find a pool that is
// still there but has stopped talking or reading.
void configure_socket(int sock) {
    // An idle connection is probed after 60 s and given up after 5 unanswered probes 10 s apart,
    // so a vanished peer is noticed after about 60 + 5 * 10 = 110 s.
    const int on = 1, idle = 60, interval = 10, probes = 5;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    // Turns off Nagle's algorithm, which could hold a short line back until earlier data is
    // acknowledged.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// "Connection reset by peer", as the session has always logged it.
std::string sentence_case(std::string text) {
    // The cast keeps bytes above 127 from reaching toupper as negative values, which is undefined.
    if (!text.empty())
        text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

void log_client_line(std::ostream& os, const std::string& text) {
    log_line(os, std::string(stratum_tags::client) + " " + text);
}

}  // namespace

bool PoolSocket::connect(const PoolUrl& pool, const ConnectionSettings& settings,
                         std::chrono::milliseconds io_timeout) {
    // The old connection goes first, so a failed connect leaves the socket closed, not still
    // attached to the earlier pool.
    close();
    std::string error;
    std::unique_ptr<Stream> stream = open_pool_stream(pool, settings, error);
    if (!stream) {
        log_client_line(std::cerr, error);
        log_client_line(std::cerr, "Error opening TCP socket!");
        return false;
    }
    configure_socket(stream->fd());
    _stream = std::move(stream);
    _io_timeout = io_timeout;
    log_client_line(std::cout, "Opened TCP socket to mining pool!");
    return true;
}

bool PoolSocket::connect(const std::string& host, uint16_t port, std::chrono::milliseconds io_timeout) {
    return connect(PoolUrl{"stratum+tcp", host, port, false}, ConnectionSettings{}, io_timeout);
}

bool PoolSocket::send_all(std::string_view text) {
    const Deadline deadline = Clock::now() + _io_timeout;
    while (_stream && !text.empty()) {
        // May take only part of the text: if 60 of 100 bytes go, the next round starts at byte 60.
        const IoResult result = _stream->send(text);
        if (result.status == IoStatus::transferred)
            text.remove_prefix(result.bytes);
        else if (result.status != IoStatus::would_block ||
                 wait_until_ready(_stream->fd(), result.wait_events, deadline) != WaitResult::ready)
            return false;
    }
    // Empty text succeeds on an open connection and fails on a closed one.
    return _stream && text.empty();
}

// TLS may need to write to read, and a readable socket may hold only part of
// a record: wait for whatever the stream asks for until bytes come.
PoolSocket::Received PoolSocket::receive(uint8_t* buffer, size_t capacity) {
    Received received;
    if (!_stream) {
        received.closed = true;
        return received;
    }
    const Deadline deadline = Clock::now() + _io_timeout;
    short wait_events = POLLIN;
    for (;;) {
        // Bytes the stream already holds do not make the descriptor readable, so waiting first
        // could time out with data at hand.
        if (!_stream->has_buffered_input() &&
            wait_until_ready(_stream->fd(), wait_events, deadline) != WaitResult::ready) {
            received.timed_out = true;
            return received;
        }
        const IoResult result = _stream->receive({reinterpret_cast<char*>(buffer), capacity});
        switch (result.status) {
        case IoStatus::transferred:
            received.bytes = result.bytes;
            return received;
        case IoStatus::closed:
            received.closed = true;
            return received;
        case IoStatus::failed:
            received.error = sentence_case(result.error);
            return received;
        case IoStatus::would_block:
            wait_events = result.wait_events;
            // Leaves the switch only; the loop waits for the new events under the same deadline.
            break;
        }
    }
}

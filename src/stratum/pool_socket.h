#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/pool_connector.h"
#include "net/stream.h"

// One connection to the pool, plain TCP or TLS, directly or through the
// proxy: connect, send, receive, close. Used by the network thread only.
class PoolSocket {
public:
    // Closes any earlier connection first. A send or receive that makes no
    // progress for io_timeout fails. Reports its failures itself.
    bool connect(const PoolUrl& pool, const ConnectionSettings& settings, std::chrono::milliseconds io_timeout);
    // Plain TCP to host:port with the default connection settings.
    bool connect(const std::string& host, uint16_t port, std::chrono::milliseconds io_timeout);
    void close() { _stream.reset(); }
    bool is_open() const { return _stream != nullptr; }
    // For poll(); -1 while closed.
    int fd() const { return _stream ? _stream->fd() : -1; }
    // Received bytes wait in the stream (TLS), unseen by poll on fd().
    bool has_buffered_input() const { return _stream && _stream->has_buffered_input(); }

    // The whole text or false: a send that stalls past the time-out or ends
    // short leaves the connection unusable.
    bool send_all(std::string_view text);

    struct Received {
        // Bytes placed in the buffer; zero with closed or a failure.
        size_t bytes = 0;
        bool closed = false;
        bool timed_out = false;
        // What went wrong otherwise, in one line; empty when nothing did.
        std::string error;
    };
    // Waits up to the time-out for at least one byte.
    Received receive(uint8_t* buffer, size_t capacity);

private:
    std::unique_ptr<Stream> _stream;
    std::chrono::milliseconds _io_timeout{0};
};

#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// One TCP connection to the pool: resolve, connect, send, receive, close.
// Used by the network thread only.
class PoolSocket {
public:
    PoolSocket() = default;
    ~PoolSocket() { close(); }
    PoolSocket(const PoolSocket&) = delete;
    PoolSocket& operator=(const PoolSocket&) = delete;
    PoolSocket(PoolSocket&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    PoolSocket& operator=(PoolSocket&& other) noexcept {
        std::swap(_fd, other._fd);
        return *this;
    }

    // Closes any earlier connection first. A send or receive that makes no
    // progress for io_timeout fails. Reports its failures itself.
    bool connect(const std::string& host, uint16_t port, std::chrono::milliseconds io_timeout);
    void close();
    bool is_open() const { return _fd >= 0; }
    // For poll(); -1 while closed.
    int fd() const { return _fd; }

    // The whole text or false: a send that stalls past the time-out or ends
    // short leaves the connection unusable.
    bool send_all(std::string_view text);

    struct Received {
        // Bytes placed in the buffer; zero with closed or a failure.
        size_t bytes = 0;
        bool closed = false;
        bool timed_out = false;
        // errno of any other failure, else zero.
        int error = 0;
    };
    Received receive(uint8_t* buffer, size_t capacity);

private:
    int _fd = -1;
};

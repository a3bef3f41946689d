/*
 * Wraps a blocking IPv4 TCP socket whose waits are bounded by socket time-outs. connect resolves
 * the host, opens and configures the socket, and stores it in _fd as the last step; send_all and
 * receive then work on _fd until close resets it to -1.
 */
#include "pool_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>

#include "log_text.h"
#include "stratum_tags.h"

namespace {

std::optional<in_addr> resolve_ipv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The hints restrict the lookup to IPv4, which is what makes the sockaddr_in cast below valid.
    // The first address found is used, and it is copied before the list is freed.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return address;
}

// Keepalive finds a peer that vanished; the time-outs find a pool that is
// still there but has stopped talking or reading.
void configure_socket(int sock, std::chrono::milliseconds io_timeout) {
    // A silent peer is probed after 60 s idle, then every 10 s; five unanswered probes end the
    // connection after about 110 s.
    const int on = 1, idle = 60, interval = 10, probes = 5;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto ms = io_timeout.count();
    // timeval wants seconds and microseconds apart: 2500 ms becomes 2 s and 500000 us.
    const timeval timeout{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

bool PoolSocket::connect(const std::string& host, uint16_t port, std::chrono::milliseconds io_timeout) {
    close();
    const std::optional<in_addr> address = resolve_ipv4(host);
    if (!address) {
        log_line(std::cerr, std::string(stratum_tags::client) + " Cannot resolve pool host " + quoted_excerpt(host));
        log_line(std::cerr, std::string(stratum_tags::client) + " Error opening TCP socket!");
        return false;
    }
    sockaddr_in pool{};
    pool.sin_family = AF_INET;
    pool.sin_addr = *address;
    pool.sin_port = htons(port);

    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || ::connect(sock, reinterpret_cast<const sockaddr*>(&pool), sizeof pool) != 0) {
        if (sock >= 0)
            ::close(sock);
        log_line(std::cerr, std::string(stratum_tags::client) + " Error opening TCP socket!");
        return false;
    }
    configure_socket(sock, io_timeout);
    // Stored only once connected, so is_open() stays false after a failed attempt.
    _fd = sock;
    log_line(std::cout, std::string(stratum_tags::client) + " Opened TCP socket to mining pool!");
    return true;
}

void PoolSocket::close() {
    if (_fd >= 0)
        ::close(_fd);
    // Resetting the descriptor makes a second close harmless, including the destructor's;
    // otherwise it could close an unrelated descriptor that reused the number.
    _fd = -1;
}

bool PoolSocket::send_all(std::string_view text) {
    if (_fd < 0)
        return false;
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process.
    const ssize_t sent = send(_fd, text.data(), text.size(), MSG_NOSIGNAL);
    return sent == ssize_t(text.size());
}

// capacity must not be zero: recv would return 0, which reads here as a closed connection. An
// expired SO_RCVTIMEO arrives as EAGAIN and is reported as timed_out, not as an error.
PoolSocket::Received PoolSocket::receive(uint8_t* buffer, size_t capacity) {
    Received received;
    const ssize_t n = recv(_fd, buffer, capacity, 0);
    if (n > 0)
        received.bytes = size_t(n);
    else if (n == 0)
        received.closed = true;
    else if (errno == EAGAIN || errno == EWOULDBLOCK)
        received.timed_out = true;
    else
        received.error = errno;
    return received;
}

/*
 * Holds the steps of one TCP connect and the wording of its failures. A literal host becomes a
 * SocketAddress without a lookup, begin_connect starts on it, and connect_outcome tells the result
 * once the socket polls writable. ConnectFailures gathers the reason for each address tried, to be
 * given as one line if none works.
 */
#include "net/tcp_connect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>

#include "base/log_text.h"
#include "base/text_format.h"
#include "net/errno_text.h"
#include "net/host_port.h"

namespace {

// The outcome of a connect that was in progress, once the socket is writable.
int pending_connect_error(int fd) {
    // Reading SO_ERROR also clears it, so the outcome must be fetched once and kept; a second call
    // would report success.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

}  // namespace

std::string socket_address_text(const SocketAddress& address) {
    // An address of another family is shown as "?" with port 0.
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (address.family() == AF_INET) {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
        inet_ntop(AF_INET, &ipv4->sin_addr, host, sizeof host);
        port = ntohs(ipv4->sin_port);
    } else if (address.family() == AF_INET6) {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        inet_ntop(AF_INET6, &ipv6->sin6_addr, host, sizeof host);
        port = ntohs(ipv6->sin6_port);
    }
    return host_and_port(host, port);
}

std::string cannot_resolve_line(const std::string& host, const std::string& reason) {
    return "Cannot resolve " + printable_excerpt(host, 96) + ": " + reason;
}

std::optional<SocketAddress> literal_stream_address(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With AI_NUMERICHOST, getaddrinfo fails on a name instead of asking a resolver, and that
    // failure is the answer "not a literal".
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return std::nullopt;
    SocketAddress address;
    // Copied out because freeaddrinfo releases the memory ai_addr points to.
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.length = found->ai_addrlen;
    freeaddrinfo(found);
    return address;
}

UniqueFd begin_connect(const SocketAddress& address, std::string& why) {
    UniqueFd fd(socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        why = errno_text(errno);
        return fd;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect, not a failure; the result comes
    // later through connect_outcome.
    if (::connect(fd.get(), address.get(), address.length) != 0 && errno != EINPROGRESS) {
        why = errno_text(errno);
        return UniqueFd();
    }
    return fd;
}

std::string connect_outcome(int fd) {
    const int error = pending_connect_error(fd);
    return error == 0 ? std::string() : errno_text(error);
}

std::string connect_timed_out_text(std::chrono::milliseconds timeout) {
    return "timed out after " + seconds_text(timeout);
}

void ConnectFailures::add(const SocketAddress& address, const std::string& why) {
    // Entries are joined with "; ", and the separator is left out before the first.
    _failures += (_failures.empty() ? "" : "; ") + socket_address_text(address) + " " + why;
}

std::string ConnectFailures::line(const std::string& target) const {
    return "Cannot connect to " + target + ": " + (_failures.empty() ? "no address" : _failures);
}

void configure_pool_socket(int fd) {
    // A silent peer is given up after about 60 + 5 * 10 = 110 seconds: a minute idle, then five
    // unanswered probes ten seconds apart.
    const int on = 1, idle = 60, interval = 10, probes = 5;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

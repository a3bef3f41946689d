/*
 * Plays the server's end of a TCP connection with blocking sockets. The listener binds to loopback
 * on a port the system picks, and accept_one() returns a descriptor that the caller must close or
 * hand to a LoopbackPeer, which closes it. The peer sends text in full and splits what it receives
 * into lines.
 */
#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>

LoopbackListener::LoopbackListener(int family) {
    _fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t length = sizeof(sockaddr_in);
    if (family == AF_INET6) {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_addr = in6addr_loopback;
        length = sizeof *ipv6;
    } else {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
        ipv4->sin_family = AF_INET;
        ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    // A missing IPv6 loopback is tolerated and leaves _port at 0; a failure on IPv4 trips the
    // assert.
    if (_fd < 0 || bind(_fd, address, length) != 0) {
        assert(family == AF_INET6);
        return;
    }
    const int listening = getsockname(_fd, address, &length) | listen(_fd, 4);
    assert(listening == 0);
    (void)listening;
    _port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

LoopbackListener::~LoopbackListener() { close(_fd); }

int LoopbackListener::accept_one() {
    const int fd = accept(_fd, nullptr, nullptr);
    assert(fd >= 0);
    return fd;
}

LoopbackPeer::~LoopbackPeer() { close_now(); }

void LoopbackPeer::send_text(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error instead of a SIGPIPE that would kill the test program.
        const ssize_t n = send(_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        assert(n > 0);
        sent += size_t(n);
    }
}

std::string LoopbackPeer::read_line() {
    for (;;) {
        // Buffered lines come first: if "a\nb\n" arrives at once, the next call returns "b"
        // without touching the socket.
        const size_t line_feed = _pending.find('\n');
        if (line_feed != std::string::npos) {
            std::string line = _pending.substr(0, line_feed);
            _pending.erase(0, line_feed + 1);
            return line;
        }
        pollfd ready{_fd, POLLIN, 0};
        // The 5 s apply to each wait, not to the whole line. An unfinished line stays in _pending.
        if (poll(&ready, 1, 5000) <= 0)
            return {};
        char buffer[4096];
        const ssize_t n = recv(_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return {};
        _pending.append(buffer, size_t(n));
    }
}

void LoopbackPeer::close_now() {
    if (_fd >= 0)
        close(_fd);
    // Lets the destructor run after an explicit close without closing a reused descriptor number.
    _fd = -1;
}

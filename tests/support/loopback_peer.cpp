#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>

LoopbackListener::LoopbackListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    assert(fd_ >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int bound = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    assert(bound == 0);
    socklen_t length = sizeof address;
    bound = getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) | listen(fd_, 4);
    assert(bound == 0);
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() { close(fd_); }

int LoopbackListener::accept_one() {
    const int fd = accept(fd_, nullptr, nullptr);
    assert(fd >= 0);
    return fd;
}

LoopbackPeer::~LoopbackPeer() { close_now(); }

void LoopbackPeer::send_text(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        assert(n > 0);
        sent += size_t(n);
    }
}

std::string LoopbackPeer::read_line() {
    for (;;) {
        const size_t line_feed = pending_.find('\n');
        if (line_feed != std::string::npos) {
            std::string line = pending_.substr(0, line_feed);
            pending_.erase(0, line_feed + 1);
            return line;
        }
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 5000) <= 0)
            return {};
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return {};
        pending_.append(buffer, size_t(n));
    }
}

void LoopbackPeer::close_now() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

#pragma once

#include <cstdint>
#include <string>

#include <sys/socket.h>

// The pool's end of one loopback TCP connection, driven by a test.
class LoopbackListener {
public:
    // On 127.0.0.1, or on ::1 for AF_INET6; port() is 0 when this machine
    // has no IPv6 loopback.
    explicit LoopbackListener(int family = AF_INET);
    ~LoopbackListener();
    uint16_t port() const { return _port; }
    // Accepts one connection and returns its descriptor.
    int accept_one();

private:
    int _fd = -1;
    uint16_t _port = 0;
};

class LoopbackPeer {
public:
    explicit LoopbackPeer(int fd) : _fd(fd) {}
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    void send_text(const std::string& text);
    // Reads one line (without its line feed); empty after a 5 s wait.
    std::string read_line();
    void close_now();

private:
    int _fd;
    std::string _pending;
};

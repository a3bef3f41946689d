#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

// A DNS server on a UDP port of 127.0.0.1 for one test, its address given to
// the resolver as "127.0.0.1:PORT" (c-ares's server list).
class FakeDnsServer {
public:
    enum class Mode {
        silent,         // reads every query and never answers
        not_found,      // NXDOMAIN for every name
        loopback_ipv4,  // A records for every name, no IPv6 address
    };

    // ipv4_answers: the addresses loopback_ipv4 answers with, in this order.
    explicit FakeDnsServer(Mode mode, std::vector<std::string> ipv4_answers = {"127.0.0.1"});
    ~FakeDnsServer();
    FakeDnsServer(const FakeDnsServer&) = delete;
    FakeDnsServer& operator=(const FakeDnsServer&) = delete;

    std::string server_list() const { return "127.0.0.1:" + std::to_string(_port); }
    int queries() const { return _queries; }
    // Sends a datagram that is no answer to whoever asked last; false when
    // nobody has asked within 5 s.
    bool poke();

private:
    void serve();

    Mode _mode;
    std::vector<in_addr> _ipv4_answers;
    int _fd = -1;
    uint16_t _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<int> _queries{0};
    std::mutex _mutex;
    sockaddr_in _last_client{};
    bool _asked = false;
    std::thread _thread;
};

#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"

// tools/socks5_proxy.py, started for one test on a free loopback port.
class Socks5ProxyProcess {
public:
    explicit Socks5ProxyProcess(std::vector<std::string> options = {});
    ~Socks5ProxyProcess();
    uint16_t port() const { return port_; }
    // True once the proxy printed the text (within 5 s).
    bool printed(const std::string& text);

private:
    ChildProcess process_;
    uint16_t port_ = 0;
};

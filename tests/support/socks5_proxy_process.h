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
    uint16_t port() const { return _port; }
    // True once the proxy printed the text (within 5 s).
    bool printed(const std::string& text);

private:
    ChildProcess _process;
    uint16_t _port = 0;
};

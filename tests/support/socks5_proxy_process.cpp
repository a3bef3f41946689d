/*
 * Runs the proxy script as a child process, takes the port it chose from its output, and stops it
 * with SIGTERM on destruction.
 */
#include "support/socks5_proxy_process.h"

#include <csignal>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> proxy_command(std::vector<std::string> options) {
    std::vector<std::string> argv = {PALVOREN_SOURCE_DIR "/tools/socks5_proxy.py", "--port", "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

}  // namespace

Socks5ProxyProcess::Socks5ProxyProcess(std::vector<std::string> options)
    : _process(proxy_command(std::move(options))) {
    const std::string listening = "LISTENING 127.0.0.1:";
    // Waits for the line feed rather than the prefix, so the port number is complete; half of
    // "41234" would parse as another port.
    EXPECT_TRUE(_process.wait_for_stdout("\n", std::chrono::seconds(10))) << _process.err();
    const size_t at = _process.out().find(listening);
    EXPECT_NE(at, std::string::npos) << _process.out();
    // Without the line _port stays 0, and the expectation above has already failed.
    if (at != std::string::npos)
        _port = uint16_t(std::stoi(_process.out().substr(at + listening.size())));
}

Socks5ProxyProcess::~Socks5ProxyProcess() { _process.stop(SIGTERM); }

bool Socks5ProxyProcess::printed(const std::string& text) {
    return _process.wait_for_stdout(text, std::chrono::seconds(5));
}

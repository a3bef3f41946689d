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
    : process_(proxy_command(std::move(options))) {
    const std::string listening = "LISTENING 127.0.0.1:";
    EXPECT_TRUE(process_.wait_for_stdout("\n", std::chrono::seconds(10))) << process_.err();
    const size_t at = process_.out().find(listening);
    EXPECT_NE(at, std::string::npos) << process_.out();
    if (at != std::string::npos)
        port_ = uint16_t(std::stoi(process_.out().substr(at + listening.size())));
}

Socks5ProxyProcess::~Socks5ProxyProcess() { process_.stop(SIGTERM); }

bool Socks5ProxyProcess::printed(const std::string& text) {
    return process_.wait_for_stdout(text, std::chrono::seconds(5));
}

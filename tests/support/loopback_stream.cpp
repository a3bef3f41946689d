#include "support/loopback_stream.h"

#include <poll.h>

#include <span>

#include <gtest/gtest.h>

#include "net/tcp_connect.h"

Deadline in(std::chrono::milliseconds duration) { return std::chrono::steady_clock::now() + duration; }

UniqueFd connect_to_loopback(uint16_t port) {
    std::string error;
    UniqueFd fd = tcp_connect("127.0.0.1", port, std::chrono::milliseconds(2000), error);
    EXPECT_TRUE(fd) << error;
    return fd;
}

void send_all(Stream& stream, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const IoResult result = stream.send(std::span(text).subspan(sent));
        if (result.status == IoStatus::would_block) {
            pollfd ready{stream.fd(), result.wait_events, 0};
            poll(&ready, 1, 5000);
            continue;
        }
        ASSERT_EQ(result.status, IoStatus::transferred) << result.error;
        sent += result.bytes;
    }
}

/*
 * Opens client connections and sends text over non-blocking descriptors, using poll for the waits
 * and test expectations to report failures.
 */
#include "support/loopback_stream.h"

#include <poll.h>

#include <span>

#include <gtest/gtest.h>

#include "net/tcp_connect.h"

UniqueFd connect_to_loopback(uint16_t port) {
    // Stands as the failure text if poll times out; only an empty string counts as connected.
    std::string why = "no connection within 2 s";
    UniqueFd fd = begin_connect(*literal_stream_address("127.0.0.1", port), why);
    pollfd ready{fd.get(), POLLOUT, 0};
    if (fd && poll(&ready, 1, 2000) == 1)
        why = connect_outcome(fd.get());
    EXPECT_EQ(why, "");
    if (!why.empty())
        fd.reset();
    return fd;
}

void send_all(Stream& stream, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const IoResult result = stream.send(std::span(text).subspan(sent));
        if (result.status == IoStatus::would_block) {
            // The stream names the events, since a TLS send may have to wait for input.
            pollfd ready{stream.fd(), result.wait_events, 0};
            poll(&ready, 1, 5000);
            continue;
        }
        ASSERT_EQ(result.status, IoStatus::transferred) << result.error;
        sent += result.bytes;
    }
}

/*
 * Checks the status contract of a plain TCP stream over a loopback connection: transferred with a
 * byte count, would_block with the event to poll for, closed when the peer hangs up, and failed
 * with an error text. Each test builds a connected pair and plays the pool's side itself, all on
 * one thread.
 */
#include "net/plain_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support/loopback_peer.h"
#include "support/loopback_stream.h"

namespace {

struct ConnectedPair {
    LoopbackListener listener;
    std::unique_ptr<PlainStream> stream;
    std::unique_ptr<LoopbackPeer> pool;

    // One thread can make both ends because the kernel completes the connect from the listen
    // queue; accept_one then only picks it up.
    ConnectedPair() {
        stream = std::make_unique<PlainStream>(connect_to_loopback(listener.port()));
        pool = std::make_unique<LoopbackPeer>(listener.accept_one());
    }
};

// The poll result is not looked at: after 5 s of silence receive still runs and its status fails
// the caller's check.
IoResult receive_when_ready(Stream& stream, std::span<char> buffer) {
    pollfd ready{stream.fd(), POLLIN, 0};
    poll(&ready, 1, 5000);
    return stream.receive(buffer);
}

}  // namespace

TEST(PlainStream, CarriesBytesAndReportsWouldBlockWhenIdle) {
    ConnectedPair pair;
    char buffer[64];
    IoResult result = pair.stream->receive(buffer);
    EXPECT_EQ(result.status, IoStatus::would_block);
    EXPECT_EQ(result.wait_events, POLLIN);

    const std::string line = "{\"id\":1}\n";
    result = pair.stream->send(line);
    ASSERT_EQ(result.status, IoStatus::transferred) << result.error;
    EXPECT_EQ(result.bytes, line.size());
    EXPECT_EQ(pair.pool->read_line(), "{\"id\":1}");

    pair.pool->send_text("reply\n");
    result = receive_when_ready(*pair.stream, buffer);
    ASSERT_EQ(result.status, IoStatus::transferred);
    EXPECT_EQ(std::string(buffer, result.bytes), "reply\n");
    EXPECT_FALSE(pair.stream->has_buffered_input());
}

// A pool that stops reading fills the socket buffers: sending must stop with
// would_block and POLLOUT instead of blocking the network thread.
TEST(PlainStream, FullSendBufferIsWouldBlock) {
    ConnectedPair pair;
    const std::string chunk(65536, 'x');
    IoResult result;
    size_t sent = 0;
    // A send may take only part of the chunk, so the reported bytes are added up, not the chunk
    // size.
    while ((result = pair.stream->send(chunk)).status == IoStatus::transferred)
        sent += result.bytes;
    EXPECT_EQ(result.status, IoStatus::would_block);
    EXPECT_EQ(result.wait_events, POLLOUT);
    EXPECT_GT(sent, 0u);
}

TEST(PlainStream, PoolHangingUpIsClosedAndThenSendFails) {
    ConnectedPair pair;
    pair.pool->close_now();
    char buffer[16];
    EXPECT_EQ(receive_when_ready(*pair.stream, buffer).status, IoStatus::closed);
    IoResult result;
    // The first send after a hang-up can still succeed, because the failure shows only once the
    // peer's reset has come back. Ten tries 10 ms apart give it time.
    for (int attempt = 0; attempt < 10 && (result = pair.stream->send("x\n")).status == IoStatus::transferred;
         ++attempt)
        poll(nullptr, 0, 10);
    EXPECT_EQ(result.status, IoStatus::failed);
    EXPECT_TRUE(result.error == "broken pipe" || result.error == "connection reset by peer") << result.error;
}

/*
 * Exercises the pool connection over loopback: connecting, sending, receiving and the log lines
 * that go with them. The timeout given to connect() later bounds both send_all and receive, so the
 * tests pass short ones to keep the waits brief. Output is captured around connect(), because the
 * exact text is part of what is checked.
 */
#include "pool_socket.h"

#include <gtest/gtest.h>

#include <chrono>

#include "loopback_peer.h"

namespace {

using std::chrono::milliseconds;

TEST(PoolSocketTest, SendThatThePoolNeverReadsFailsAfterTheTimeout) {
    LoopbackListener listener;
    PoolSocket socket;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(socket.connect("127.0.0.1", listener.port(), milliseconds(200)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[StratumClient] Opened TCP socket to mining pool!\n");
    // The peer accepts but never reads, so the buffers fill up and sending can make no further
    // progress.
    LoopbackPeer stalled(listener.accept_one());

    // Far more than the kernel buffers on both ends hold.
    const std::string flood(64 << 20, 'x');
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.send_all(flood));
    // The limit is far above the 200 ms timeout to allow for slow machines; it is there to catch a
    // send that blocks for good.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
}

TEST(PoolSocketTest, ReceiveTellsDataFromClosedAndSilence) {
    LoopbackListener listener;
    PoolSocket socket;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(socket.connect("127.0.0.1", listener.port(), milliseconds(100)));
    testing::internal::GetCapturedStdout();
    LoopbackPeer pool(listener.accept_one());
    uint8_t buffer[64];

    // Nothing has been sent yet, so receive waits out its 100 ms and reports silence, which must
    // not look like a closed connection.
    const PoolSocket::Received silent = socket.receive(buffer, sizeof buffer);
    EXPECT_TRUE(silent.timed_out);
    EXPECT_EQ(silent.bytes, 0u);

    pool.send_text("hello\n");
    const PoolSocket::Received data = socket.receive(buffer, sizeof buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), data.bytes), "hello\n");
    EXPECT_TRUE(socket.send_all("{\"id\":0}\n"));
    EXPECT_EQ(pool.read_line(), "{\"id\":0}");

    pool.close_now();
    // The peer's close is reported through the closed flag. After the socket's own close(),
    // sending simply returns false.
    const PoolSocket::Received closed = socket.receive(buffer, sizeof buffer);
    EXPECT_TRUE(closed.closed);
    socket.close();
    EXPECT_FALSE(socket.is_open());
    EXPECT_FALSE(socket.send_all("x"));
}

TEST(PoolSocketTest, UnreachablePoolsAreReportedInOneOrTwoLines) {
    uint16_t closed_port;
    {
        LoopbackListener gone;
        closed_port = gone.port();
    }
    // The .invalid domain is reserved and never resolves, so the second row fails at name lookup
    // and prints a line of its own before the general one. The first row resolves and fails at
    // connecting.
    const struct {
        std::string host;
        uint16_t port;
        std::string err;
    } cases[] = {
        {"127.0.0.1", closed_port, "[StratumClient] Error opening TCP socket!\n"},
        {"no-such-host.invalid", 3333,
         "[StratumClient] Cannot resolve pool host \"no-such-host.invalid\"\n"
         "[StratumClient] Error opening TCP socket!\n"},
    };
    for (const auto& c : cases) {
        PoolSocket socket;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(socket.connect(c.host, c.port, milliseconds(100)));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_FALSE(socket.is_open());
    }
}

}  // namespace

/*
 * Runs PoolSocket against listeners on the local machine and checks what connect, send and receive
 * report when the pool answers, stays silent, hangs up or cannot be reached. The time-out given to
 * connect also bounds the later sends and receives, so the tests choose short ones. Plain TCP and
 * TLS share the same calls; with TLS, has_buffered_input() must be asked as well, because
 * decrypted bytes can wait where poll cannot see them.
 */
#include "stratum/pool_socket.h"

#include <gtest/gtest.h>

#include <chrono>

#include <openssl/ssl.h>

#include "support/loopback_peer.h"
#include "support/tls_test_pool.h"

namespace {

using std::chrono::milliseconds;

TEST(PoolSocketTest, SendThatThePoolNeverReadsFailsAfterTheTimeout) {
    LoopbackListener listener;
    PoolSocket socket;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(socket.connect("127.0.0.1", listener.port(), milliseconds(200)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[StratumClient] Opened TCP socket to mining pool!\n");
    // Accepted and held open but never read, so the buffers fill and sending stalls.
    LoopbackPeer stalled(listener.accept_one());

    // Far more than the kernel buffers on both ends hold.
    const std::string flood(64 << 20, 'x');
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.send_all(flood));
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

    // Nothing has been sent yet: a silent pool gives timed_out with 0 bytes, which the caller must
    // keep apart from closed.
    const PoolSocket::Received silent = socket.receive(buffer, sizeof buffer);
    EXPECT_TRUE(silent.timed_out);
    EXPECT_EQ(silent.bytes, 0u);

    pool.send_text("hello\n");
    const PoolSocket::Received data = socket.receive(buffer, sizeof buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), data.bytes), "hello\n");
    EXPECT_TRUE(socket.send_all("{\"id\":0}\n"));
    EXPECT_EQ(pool.read_line(), "{\"id\":0}");

    pool.close_now();
    const PoolSocket::Received closed = socket.receive(buffer, sizeof buffer);
    EXPECT_TRUE(closed.closed);
    socket.close();
    EXPECT_FALSE(socket.is_open());
    EXPECT_FALSE(socket.send_all("x"));
}

TEST(PoolSocketTest, UnreachablePoolsAreReportedInOneOrTwoLines) {
    uint16_t closed_port;
    {
        // The listener lives just for this block, which yields a port number where nobody listens
        // afterwards and the connection is refused.
        LoopbackListener gone;
        closed_port = gone.port();
    }
    const std::string port = std::to_string(closed_port);
    const struct {
        std::string host;
        uint16_t port;
        std::string err;
    } cases[] = {
        {"127.0.0.1", closed_port,
         "[StratumClient] Cannot connect to 127.0.0.1:" + port + ": 127.0.0.1:" + port + " connection refused\n"
         "[StratumClient] Error opening TCP socket!\n"},
        {"no-such-host.invalid", 3333,
         "[StratumClient] Cannot resolve no-such-host.invalid: Name or service not known\n"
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

// A TLS record can bring more than one read takes: what is left waits inside
// the stream, where poll on the socket does not see it.
TEST(PoolSocketTest, TlsBytesLeftInTheStreamAreReceivedWithoutNewOnesOnTheSocket) {
    // Declared outside the block so that it can still be read once the pool is gone.
    TlsPoolRecord record;
    const std::string lines = "{\"id\":1,\"result\":true}\n{\"id\":2,\"result\":true}\n";
    {
        TlsTestPool pool("pool", record, [&lines](SSL* ssl) {
            EXPECT_EQ(tls_pool_read_line(ssl), "{\"id\":0}");
            // Both lines, 46 bytes, go out in one write and so fit one TLS record. The read after
            // it keeps the connection open until the client says bye.
            SSL_write(ssl, lines.data(), int(lines.size()));
            tls_pool_read_line(ssl);
        });
        ConnectionSettings settings;
        settings.tls.ca_file = test_certificate_path("ca.pem");
        PoolSocket socket;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(socket.connect(PoolUrl{"stratum+ssl", "localhost", pool.port(), true}, settings,
                                   milliseconds(2000)));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "[StratumClient] Opened TCP socket to mining pool!\n");
        ASSERT_TRUE(socket.send_all("{\"id\":0}\n"));

        std::string received;
        uint8_t buffer[8];
        // At most 8 of the 46 bytes fit the buffer; the rest is already in the stream and must be
        // announced by has_buffered_input().
        const PoolSocket::Received first = socket.receive(buffer, sizeof buffer);
        received.append(reinterpret_cast<char*>(buffer), first.bytes);
        EXPECT_TRUE(socket.has_buffered_input());
        while (received.size() < lines.size()) {
            const PoolSocket::Received more = socket.receive(buffer, sizeof buffer);
            // Stops the loop if a read brings nothing; otherwise it could go on for ever.
            ASSERT_GT(more.bytes, 0u) << received;
            received.append(reinterpret_cast<char*>(buffer), more.bytes);
        }
        EXPECT_EQ(received, lines);
        EXPECT_FALSE(socket.has_buffered_input());
        EXPECT_TRUE(socket.send_all("bye\n"));
    }
    EXPECT_TRUE(record.handshake_done);
}

}  // namespace

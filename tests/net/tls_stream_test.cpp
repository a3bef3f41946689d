#include "net/tls_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "net/poll_set.h"
#include "support/loopback_peer.h"
#include "support/loopback_stream.h"
#include "support/tls_test_pool.h"

namespace {

using std::chrono::milliseconds;

// The handshake over a loopback connection, run by passes of the network
// loop; it fails as "timed out" after 5 s. Nothing, with its line in error,
// when it failed.
std::unique_ptr<TlsStream> connect_tls(uint16_t port, const std::string& host, const std::string& ca_file,
                                       std::string& error) {
    TlsHandshake handshake(connect_to_loopback(port), host, TlsSettings{ca_file});
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
    while (handshake.advance() != TlsHandshake::Status::failed && handshake.status() != TlsHandshake::Status::done) {
        PollSet set;
        set.watch(handshake.fd(), handshake.wait_events());
        set.wait_until(deadline);
        if (set.revents(handshake.fd()) == 0 && std::chrono::steady_clock::now() >= deadline)
            handshake.fail("timed out");
    }
    if (handshake.status() == TlsHandshake::Status::failed) {
        error = handshake.error();
        return nullptr;
    }
    return handshake.take_stream();
}

// One receive as a poll-based loop does it: poll only when the stream holds
// nothing already decrypted.
IoResult receive_when_ready(Stream& stream, std::span<char> buffer) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const IoResult result = stream.receive(buffer);
        if (result.status != IoStatus::would_block)
            return result;
        EXPECT_FALSE(stream.has_buffered_input());
        pollfd ready{stream.fd(), result.wait_events, 0};
        poll(&ready, 1, 5000);
    }
    return {};
}

}  // namespace

// The host given is what the certificate must match: "::1" is checked
// against its IPv6 entry while the bytes go over 127.0.0.1.
TEST(TlsStream, TrustedPoolCarriesLinesBothWaysForNamesAndAddresses) {
    const struct {
        std::string host;
        std::string server_name;
    } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}, {"::1", ""}};
    for (const auto& c : cases) {
        TlsPoolRecord record;
        std::string received;
        {
            TlsTestPool pool("pool", record, [](SSL* ssl) {
                const std::string reply = "echo " + tls_pool_read_line(ssl) + "\n";
                SSL_write(ssl, reply.data(), int(reply.size()));
                tls_pool_read_line(ssl);
            });
            std::string error;
            const std::unique_ptr<TlsStream> stream =
                connect_tls(pool.port(), c.host, test_certificate_path("ca.pem"), error);
            ASSERT_TRUE(stream) << error;
            send_all(*stream, "{\"id\":1}\n");
            char buffer[64];
            while (received.find('\n') == std::string::npos) {
                const IoResult result = receive_when_ready(*stream, buffer);
                ASSERT_EQ(result.status, IoStatus::transferred) << result.error;
                received.append(buffer, result.bytes);
            }
            send_all(*stream, "bye\n");
        }
        EXPECT_EQ(received, "echo {\"id\":1}\n") << c.host;
        EXPECT_TRUE(record.handshake_done) << c.host;
        EXPECT_EQ(record.server_name, c.server_name) << c.host;
    }
}

// A certificate that does not verify ends the handshake before any byte of
// the session: the pool never completes it, so it receives no request.
TEST(TlsStream, UnverifiedPoolsAreRefusedWithOpenSslsReason) {
    const struct {
        std::string certificate;
        std::string ca_file;
        std::string host;
        std::string reason;
    } cases[] = {
        {"self", "ca.pem", "localhost", "self-signed certificate"},
        {"pool", "", "localhost", "unable to get local issuer certificate"},
        {"pool", "ca.pem", "pool.example.org", "hostname mismatch"},
        {"pool", "ca.pem", "127.0.0.2", "IP address mismatch"},
    };
    for (const auto& c : cases) {
        TlsPoolRecord record;
        std::string error;
        {
            TlsTestPool pool(c.certificate, record, nullptr);
            const std::string ca_file = c.ca_file.empty() ? "" : test_certificate_path(c.ca_file);
            EXPECT_FALSE(connect_tls(pool.port(), c.host, ca_file, error));
        }
        EXPECT_EQ(error, "TLS handshake with " + c.host + " failed: certificate not accepted: " + c.reason);
        EXPECT_FALSE(record.handshake_done) << c.reason;
    }
}

// Closing with the client's hello read ends in FIN, unread in a reset.
TEST(TlsStream, PoolClosingMidHandshakeIsOneLine) {
    const struct {
        bool read_hello;
        std::string reason;
    } cases[] = {
        {true, "the pool closed the connection during the handshake"},
        {false, "connection reset by peer"},
    };
    for (const auto& c : cases) {
        LoopbackListener listener;
        std::thread pool([&listener, &c] {
            const UniqueFd fd(listener.accept_one());
            char hello[4096];
            pollfd ready{fd.get(), POLLIN, 0};
            poll(&ready, 1, 5000);
            if (c.read_hello)
                while (poll(&ready, 1, 100) > 0 && recv(fd.get(), hello, sizeof hello, 0) > 0) {
                }
        });
        std::string error;
        EXPECT_FALSE(connect_tls(listener.port(), "localhost", test_certificate_path("ca.pem"), error));
        pool.join();
        EXPECT_EQ(error, "TLS handshake with localhost failed: " + c.reason);
    }
}

TEST(TlsStream, UnreadableCaFileIsOneLine) {
    LoopbackListener unused;
    std::string error;
    const std::string missing = test_certificate_path("missing.pem");
    EXPECT_FALSE(connect_tls(unused.port(), "localhost", missing, error));
    EXPECT_TRUE(error.starts_with("Cannot load TLS certificates from " + missing + ": ")) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

// Records decrypted into OpenSSL's buffer are invisible to poll: the stream
// must say they are there.
TEST(TlsStream, BufferedBytesAreReportedAndTheEndIsClosed) {
    for (const bool close_notify : {true, false}) {
        TlsPoolRecord record;
        TlsTestPool pool("pool", record, [close_notify](SSL* ssl) {
            SSL_write(ssl, "first line\n", 11);
            SSL_write(ssl, "second line\n", 12);
            tls_pool_read_line(ssl);
            if (close_notify)
                SSL_shutdown(ssl);
        });
        std::string error;
        const std::unique_ptr<TlsStream> stream = connect_tls(pool.port(), "localhost", test_certificate_path("ca.pem"), error);
        ASSERT_TRUE(stream) << error;
        char small[4];
        IoResult result = receive_when_ready(*stream, small);
        ASSERT_EQ(result.status, IoStatus::transferred) << result.error;
        EXPECT_EQ(std::string(small, result.bytes), "firs");
        EXPECT_TRUE(stream->has_buffered_input());
        std::string received = "firs";
        while (received.size() < 23) {
            char buffer[64];
            result = receive_when_ready(*stream, buffer);
            ASSERT_EQ(result.status, IoStatus::transferred) << result.error;
            received.append(buffer, result.bytes);
        }
        EXPECT_EQ(received, "first line\nsecond line\n");
        EXPECT_FALSE(stream->has_buffered_input());
        result = stream->receive(small);
        EXPECT_EQ(result.status, IoStatus::would_block);
        EXPECT_EQ(result.wait_events, POLLIN);

        send_all(*stream, "bye\n");
        EXPECT_EQ(receive_when_ready(*stream, small).status, IoStatus::closed) << close_notify;
    }
}

// A pool that stops reading: sending must stop with would_block and POLLOUT
// instead of blocking the network thread.
TEST(TlsStream, PoolThatStopsReadingIsWouldBlock) {
    TlsPoolRecord record;
    std::promise<void> checked;
    std::shared_future<void> done = checked.get_future().share();
    IoResult result;
    {
        TlsTestPool pool("pool", record, [done](SSL*) { done.wait(); });
        std::string error;
        const std::unique_ptr<TlsStream> stream =
            connect_tls(pool.port(), "localhost", test_certificate_path("ca.pem"), error);
        EXPECT_TRUE(stream) << error;
        const std::string chunk(16384, 'x');
        for (int sends = 0; stream && sends < 10000 && (result = stream->send(chunk)).status == IoStatus::transferred;
             ++sends)
            EXPECT_GT(result.bytes, 0u);
        // The pool waits for this whatever happened above, so it always ends.
        checked.set_value();
    }
    EXPECT_EQ(result.status, IoStatus::would_block) << result.error;
    EXPECT_EQ(result.wait_events, POLLOUT);
}

// The handshake as the network loop runs it: begun on the socket, advanced
// each time poll says the socket is ready for what it wants.
TEST(TlsHandshake, RunsOnReadinessAndGivesTheStream) {
    TlsPoolRecord record;
    std::string received;
    {
        TlsTestPool pool("pool", record, [](SSL* ssl) {
            const std::string reply = "echo " + tls_pool_read_line(ssl) + "\n";
            SSL_write(ssl, reply.data(), int(reply.size()));
        });
        TlsHandshake handshake(connect_to_loopback(pool.port()), "localhost",
                               TlsSettings{test_certificate_path("ca.pem")});
        int passes = 0;
        while (handshake.advance() != TlsHandshake::Status::done && passes < 100) {
            ASSERT_NE(handshake.status(), TlsHandshake::Status::failed) << handshake.error();
            pollfd ready{handshake.fd(), handshake.wait_events(), 0};
            ASSERT_EQ(poll(&ready, 1, 5000), 1);
            ++passes;
        }
        ASSERT_EQ(handshake.status(), TlsHandshake::Status::done);
        EXPECT_EQ(handshake.wait_events(), 0);
        const std::unique_ptr<TlsStream> stream = handshake.take_stream();
        send_all(*stream, "hello\n");
        char buffer[64];
        while (received.find('\n') == std::string::npos) {
            const IoResult result = receive_when_ready(*stream, buffer);
            ASSERT_EQ(result.status, IoStatus::transferred) << result.error;
            received.append(buffer, result.bytes);
        }
    }
    EXPECT_EQ(received, "echo hello\n");
    EXPECT_EQ(record.server_name, "localhost");
}

// A pool that never answers: the handshake wants to read, and ends as the
// caller says when its deadline passes.
TEST(TlsHandshake, SilentPoolWaitsToReadUntilFailed) {
    LoopbackListener silent;
    TlsHandshake handshake(connect_to_loopback(silent.port()), "pool.example", TlsSettings{});
    EXPECT_EQ(handshake.advance(), TlsHandshake::Status::want_read);
    EXPECT_EQ(handshake.wait_events(), POLLIN);
    EXPECT_GE(handshake.fd(), 0);
    handshake.fail("timed out");
    EXPECT_EQ(handshake.status(), TlsHandshake::Status::failed);
    EXPECT_EQ(handshake.error(), "TLS handshake with pool.example failed: timed out");
    EXPECT_EQ(handshake.fd(), -1);
    EXPECT_EQ(handshake.advance(), TlsHandshake::Status::failed);
}

/*
 * Checks the blocking way to a pool: open_pool_stream connects directly or through a SOCKS5 proxy,
 * does the TLS handshake if asked, and returns a ready stream, or none and a one-line error. The
 * successful tests send a line each way for three routes and compare what the proxy printed with
 * the expected request. The failing ones compare the whole error text, since it has to name the
 * step and the address that failed.
 */
#include "net/pool_connector.h"

#include <poll.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/loopback_peer.h"
#include "support/loopback_stream.h"
#include "support/socks5_proxy_process.h"
#include "support/tls_test_pool.h"

namespace {

using std::chrono::milliseconds;

// The proxied routes differ in who looks up localhost: the proxy, which is then asked for a name,
// or this side, which then asks for 127.0.0.1.
enum class Route { direct, proxy_resolves, resolved_here };

struct RouteCase {
    Route route;
    std::string proxy_line;
};

const RouteCase routes[] = {
    {Route::direct, ""},
    {Route::proxy_resolves, "CONNECT name localhost "},
    {Route::resolved_here, "CONNECT ipv4 127.0.0.1 "},
};

ConnectionSettings settings_for(Route route, uint16_t proxy_port) {
    ConnectionSettings settings;
    settings.connect_timeout = milliseconds(5000);
    settings.tls.ca_file = test_certificate_path("ca.pem");
    // The direct route ignores proxy_port, which is why callers without a proxy pass 0.
    if (route != Route::direct)
        settings.proxy = ProxyUrl{"127.0.0.1", proxy_port, route == Route::proxy_resolves};
    return settings;
}

// Returns what has come so far when the stream closes, fails or stays silent for 5 s, so the
// caller's comparison shows how far it got. Bytes read along with the line feed are returned too,
// so a peer must send one line at a time.
std::string receive_line(Stream& stream) {
    std::string received;
    char buffer[64];
    while (received.find('\n') == std::string::npos) {
        const IoResult result = stream.receive(buffer);
        if (result.status == IoStatus::transferred) {
            received.append(buffer, result.bytes);
        } else if (result.status == IoStatus::would_block) {
            // Polls for the event the stream asks for, not simply for input: a TLS stream may have
            // to write before it can read on.
            pollfd ready{stream.fd(), result.wait_events, 0};
            if (poll(&ready, 1, 5000) != 1)
                break;
        } else {
            break;
        }
    }
    return received;
}

}  // namespace

TEST(PoolConnector, PlainPoolDirectAndThroughTheProxy) {
    Socks5ProxyProcess proxy;
    for (const RouteCase& c : routes) {
        LoopbackListener listener;
        std::string error;
        const std::unique_ptr<Stream> stream =
            open_pool_stream({"stratum+tcp", "localhost", listener.port(), false}, settings_for(c.route, proxy.port()),
                             error);
        ASSERT_TRUE(stream) << error;
        // The stream is already connected when open_pool_stream returns, so the connection waits
        // in the listen queue and one thread can play both ends.
        LoopbackPeer pool(listener.accept_one());
        send_all(*stream, "subscribe\n");
        EXPECT_EQ(pool.read_line(), "subscribe");
        pool.send_text("notify\n");
        EXPECT_EQ(receive_line(*stream), "notify\n");
        EXPECT_TRUE(c.proxy_line.empty() || proxy.printed(c.proxy_line + std::to_string(listener.port())));
    }
}

TEST(PoolConnector, TlsPoolDirectAndInsideTheProxiedStream) {
    Socks5ProxyProcess proxy;
    for (const RouteCase& c : routes) {
        // Declared outside the block, so that record is read only after the pool has been
        // destroyed.
        TlsPoolRecord record;
        std::string received;
        {
            TlsTestPool pool("pool", record, [](SSL* ssl) {
                const std::string reply = "got " + tls_pool_read_line(ssl) + "\n";
                SSL_write(ssl, reply.data(), int(reply.size()));
                // Holds the session open until "bye" arrives, so the reply can be read before the
                // pool ends it.
                tls_pool_read_line(ssl);
            });
            std::string error;
            const std::unique_ptr<Stream> stream = open_pool_stream(
                {"stratum+ssl", "localhost", pool.port(), true}, settings_for(c.route, proxy.port()), error);
            ASSERT_TRUE(stream) << error;
            send_all(*stream, "subscribe\n");
            received = receive_line(*stream);
            send_all(*stream, "bye\n");
            EXPECT_TRUE(c.proxy_line.empty() || proxy.printed(c.proxy_line + std::to_string(pool.port())));
        }
        EXPECT_EQ(received, "got subscribe\n");
        // Behind the proxy the handshake still names the pool's host, as it runs inside the
        // proxied stream.
        EXPECT_EQ(record.server_name, "localhost");
    }
}

TEST(PoolConnector, EachFailingStepIsOneLine) {
    // The temporary listener is gone after this line, so the port refuses. It serves first as a
    // closed pool, then as a closed proxy.
    const uint16_t closed = LoopbackListener().port();
    const std::string closed_text = std::to_string(closed);
    {
        std::string error;
        EXPECT_FALSE(open_pool_stream({"stratum+tcp", "localhost", closed, false}, settings_for(Route::direct, 0),
                                      error));
        EXPECT_EQ(error, "Cannot connect to localhost:" + closed_text + ": 127.0.0.1:" + closed_text +
                             " connection refused");
    }
    {
        std::string error;
        EXPECT_FALSE(open_pool_stream({"stratum+tcp", "localhost", 3333, false},
                                      settings_for(Route::proxy_resolves, closed), error));
        EXPECT_EQ(error, "Cannot connect to SOCKS5 proxy 127.0.0.1:" + closed_text + ": 127.0.0.1:" + closed_text +
                             " connection refused");
    }
    Socks5ProxyProcess unreachable({"--fail-with", "host-unreachable"});
    for (const Route route : {Route::proxy_resolves, Route::resolved_here}) {
        std::string error;
        EXPECT_FALSE(open_pool_stream({"stratum+tcp", "localhost", 3333, false},
                                      settings_for(route, unreachable.port()), error));
        // The error quotes what the proxy was asked for: the name if it resolves, otherwise the
        // address found on this side.
        const std::string destination = route == Route::proxy_resolves ? "localhost:3333" : "127.0.0.1:3333";
        EXPECT_EQ(error, "SOCKS5 proxy cannot connect to " + destination + ": host unreachable");
    }
}

// Without the pool's CA, the handshake fails and the pool never gets to
// read a byte of the session.
TEST(PoolConnector, UntrustedTlsPoolGetsNothing) {
    TlsPoolRecord record;
    std::string error;
    {
        TlsTestPool pool("pool", record, nullptr);
        ConnectionSettings settings = settings_for(Route::direct, 0);
        // Removes the test CA that settings_for put in, the one setting that differs from the
        // direct TLS case that succeeds, so only trust can make this handshake fail.
        settings.tls.ca_file.clear();
        EXPECT_FALSE(open_pool_stream({"stratum+ssl", "localhost", pool.port(), true}, settings, error));
    }
    EXPECT_EQ(error, "TLS handshake with localhost failed: certificate not accepted: unable to get local issuer "
                     "certificate");
    EXPECT_FALSE(record.handshake_done);
}

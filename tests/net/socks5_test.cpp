/*
 * Tests the SOCKS5 client at two levels: the functions that build requests and judge replies are
 * compared byte for byte, and socks5::Exchange is run through greeting, method reply, CONNECT
 * request and CONNECT reply. An Exchange is driven either over a loopback socket, where step does
 * the I/O and returns the poll events to wait for, or by hand through output, sent, wanted and
 * received. The far end of a socket is a ScriptedProxy thread with fixed answers or a
 * Socks5ProxyProcess. A failed exchange reports one line built from the destination text given to
 * its constructor, not from the request bytes.
 */
#include "net/socks5.h"

#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "net/poll_set.h"
#include "support/loopback_peer.h"
#include "support/loopback_stream.h"
#include "support/socks5_proxy_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Lets a row write header, name and port as separate pieces: 5 header bytes, the 16 of
// "pool.example.org" and 2 port bytes give a 23-byte request.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Passes of the network loop over the proxy connection until the exchange
// is done or failed; it fails as "timed out" after 5 s.
void run_exchange(socks5::Exchange& exchange, int fd) {
    // One deadline covers the whole exchange, so a proxy that trickles bytes cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
    // A result of 0 means the exchange has ended, whether done or failed. That is also how the
    // loop stops after fail below: the next step returns 0.
    for (short events = exchange.step(fd); events != 0; events = exchange.step(fd)) {
        PollSet set;
        set.watch(fd, events);
        set.wait_until(deadline);
        // Both conditions matter. A socket that became ready right at the deadline still gets its
        // step, and a wake-up without events before the deadline just polls again.
        if (set.revents(fd) == 0 && std::chrono::steady_clock::now() >= deadline)
            exchange.fail("timed out");
    }
}

// A proxy that answers with fixed bytes. With no CONNECT reply it hangs up
// after the method reply; else it stays until the client hangs up, or
// hangs up at once after the reply when told to.
class ScriptedProxy {
public:
    // The replies are captured by copy because the thread goes on using them after the
    // constructor's parameters are gone.
    ScriptedProxy(Bytes method_reply, Bytes connect_reply, bool hang_up = false)
        : _thread([this, method_reply, connect_reply, hang_up] { play(method_reply, connect_reply, hang_up); }) {}
    // Unless told to hang up, play waits for the client to close, so this join does too. A test
    // must therefore declare the proxy before its client descriptor: destruction runs in reverse,
    // closing the client first. The other order would deadlock.
    ~ScriptedProxy() { _thread.join(); }
    uint16_t port() const { return _listener.port(); }

private:
    void play(const Bytes& method_reply, const Bytes& connect_reply, bool hang_up) {
        const UniqueFd peer(_listener.accept_one());
        uint8_t buffer[300];
        // The conditions run in protocol order and stop at the first failure: the 3-byte greeting,
        // the method reply, the CONNECT request, the CONNECT reply. The request is read but not
        // inspected; reading it also matters for hanging up, since closing a TCP socket with
        // unread input can reset the connection instead of ending it normally. The buffer holds
        // the longest request, 4 + 1 + 255 + 2 = 262 bytes.
        if (recv(peer.get(), buffer, 3, MSG_WAITALL) != 3 || !send_bytes(peer.get(), method_reply) ||
            connect_reply.empty() || recv(peer.get(), buffer, sizeof buffer, 0) <= 0 ||
            !send_bytes(peer.get(), connect_reply) || hang_up)
            return;
        while (recv(peer.get(), buffer, sizeof buffer, 0) > 0) {
        }
    }
    static bool send_bytes(int fd, const Bytes& bytes) {
        // MSG_NOSIGNAL turns a client that has already gone into a failed send instead of a
        // SIGPIPE that would kill the test program. A partial send counts as failure too.
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    // Must stay declared before _thread: members are initialized in this order, and the thread
    // uses the listener as soon as it starts.
    LoopbackListener _listener;
    std::thread _thread;
};

}  // namespace

TEST(Socks5, GreetingOffersNoAuthenticationOnly) { EXPECT_EQ(socks5::greeting(), (Bytes{5, 1, 0})); }

// Method 0 is the only one offered, so any other choice is an error, with its own wording for
// 0xff, the reply that no offered method is acceptable. A wrong version byte is reported even when
// the method byte is 0.
TEST(Socks5, MethodReplies) {
    const struct {
        Bytes reply;
        std::string error;
    } cases[] = {
        {{5, 0}, ""},
        {{5, 0xff}, "the proxy requires authentication"},
        {{5, 2}, "the proxy chose an authentication method not offered (0x02)"},
        {{4, 0}, "not a SOCKS5 proxy (version byte 0x04)"},
        {{0x48, 0x54}, "not a SOCKS5 proxy (version byte 0x48)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(socks5::method_reply_error(c.reply), c.error) << int(c.reply[1]);
}

// After version 5, command 1 and a reserved 0 comes the address type: 1 for IPv4, 3 for a name, 4
// for IPv6. Literal addresses are sent as raw bytes, and only a name has a length byte in front.
// The port goes high byte first: 3333 is 0x0d05 and 443 is 0x01bb.
TEST(Socks5, ConnectRequestsCarryNameOrAddressAndPort) {
    const struct {
        std::string host;
        uint16_t port;
        Bytes request;
    } cases[] = {
        {"pool.example.org", 3333, concat({{5, 1, 0, 3, 16}, bytes_of("pool.example.org"), {0x0d, 0x05}})},
        {"127.0.0.1", 443, {5, 1, 0, 1, 127, 0, 0, 1, 0x01, 0xbb}},
        {"::1", 65535, concat({{5, 1, 0, 4}, Bytes(15, 0), {1, 0xff, 0xff}})},
        {std::string(255, 'a'), 1, concat({{5, 1, 0, 3, 255}, Bytes(255, 'a'), {0, 1}})},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::optional<Bytes> request = socks5::connect_request_for_host(c.host, c.port, error);
        ASSERT_TRUE(request) << c.host;
        EXPECT_EQ(*request, c.request) << c.host;
    }
    // The length of a name travels in one byte, so 255 is the longest that fits. 256 and the empty
    // name are refused on either side of that range.
    for (const std::string& bad : {std::string(256, 'a'), std::string()}) {
        std::string error;
        EXPECT_FALSE(socks5::connect_request_for_host(bad, 3333, error));
        EXPECT_EQ(error, "Host name of " + std::to_string(bad.size()) + " bytes cannot be sent to a SOCKS5 proxy");
    }
}

TEST(Socks5, ConnectRequestsForResolvedAddresses) {
    const std::optional<SocketAddress> ipv4 = literal_stream_address("192.0.2.7", 3333);
    const std::optional<SocketAddress> ipv6 = literal_stream_address("2001:db8::1", 443);
    // Both are dereferenced below, so the test must stop here if either literal did not parse.
    ASSERT_TRUE(ipv4 && ipv6);
    EXPECT_EQ(socks5::connect_request_for_address(*ipv4), (Bytes{5, 1, 0, 1, 192, 0, 2, 7, 0x0d, 0x05}));
    EXPECT_EQ(socks5::connect_request_for_address(*ipv6),
              concat({{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8}, Bytes(11, 0), {1, 0x01, 0xbb}}));
}

// Five bytes are enough to know the full length, because for a name the fifth is its length. IPv4
// gives 4 + 4 + 2 = 10, IPv6 4 + 16 + 2 = 22, and a 9-byte name 4 + 1 + 9 + 2 = 16. A length of 0
// means failure, with the reason in error.
TEST(Socks5, ReplyHeadGivesLengthOrReason) {
    const struct {
        Bytes head;
        size_t length;
        std::string error;
    } cases[] = {
        {{5, 0, 0, 1, 127}, 10, ""},
        {{5, 0, 0, 4, 0}, 22, ""},
        {{5, 0, 0, 3, 9}, 16, ""},
        {{5, 1, 0, 1, 0}, 0, "general SOCKS server failure"},
        {{5, 2, 0, 1, 0}, 0, "connection not allowed by ruleset"},
        {{5, 3, 0, 1, 0}, 0, "network unreachable"},
        {{5, 4, 0, 1, 0}, 0, "host unreachable"},
        {{5, 5, 0, 1, 0}, 0, "connection refused"},
        {{5, 6, 0, 1, 0}, 0, "TTL expired"},
        {{5, 7, 0, 1, 0}, 0, "command not supported"},
        {{5, 8, 0, 1, 0}, 0, "address type not supported"},
        {{5, 9, 0, 1, 0}, 0, "unknown reply 0x09"},
        {{4, 0, 0, 1, 0}, 0, "not a SOCKS5 reply (version byte 0x04)"},
        {{5, 0, 0, 2, 0}, 0, "reply with unknown address type 0x02"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(socks5::connect_reply_length(c.head, error), c.length) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

TEST(Socks5, ProxyFailuresAreOneLineNamingTheDestination) {
    // The listener goes out of scope when the lambda returns, which leaves a port number that was
    // just in use here and now has no listener, so a connection to it is refused.
    const uint16_t closed_port = [] {
        LoopbackListener listener;
        return listener.port();
    }();
    const struct {
        std::vector<std::string> options;
        uint16_t port;
        std::string error;
    } cases[] = {
        {{}, closed_port, "connection refused"},
        {{"--fail-with", "host-unreachable"}, 3333, "host unreachable"},
        {{"--fail-with", "not-allowed"}, 3333, "connection not allowed by ruleset"},
    };
    for (const auto& c : cases) {
        const Socks5ProxyProcess proxy(c.options);
        std::string error;
        // The request names localhost while the exchange is given "pool.example:3333", so the
        // expected text proves that the message uses the label and not the request.
        const std::optional<Bytes> request = socks5::connect_request_for_host("localhost", c.port, error);
        const UniqueFd fd = connect_to_loopback(proxy.port());
        socks5::Exchange exchange(*request, "pool.example:3333");
        run_exchange(exchange, fd.get());
        EXPECT_TRUE(exchange.failed());
        EXPECT_EQ(exchange.error(), "SOCKS5 proxy cannot connect to pool.example:3333: " + c.error);
    }
}

// The pool's first bytes may arrive in the same segment as the reply: they
// must stay unread for the stream that follows.
TEST(Socks5, ExchangeLeavesBytesAfterTheReplyUnread) {
    // The reply proper is 4 + 1 + 4 + 2 = 11 bytes; the 11 bytes of "pool bytes\n" follow in the
    // same send.
    const Bytes reply = concat({{5, 0, 0, 3, 4}, bytes_of("host"), {0x0d, 0x05}, bytes_of("pool bytes\n")});
    ScriptedProxy proxy({5, 0}, reply);
    const UniqueFd fd = connect_to_loopback(proxy.port());
    socks5::Exchange exchange({5, 1, 0, 1, 127, 0, 0, 1, 0x0d, 0x05}, "pool");
    run_exchange(exchange, fd.get());
    ASSERT_TRUE(exchange.done()) << exchange.error();
    char received[11];
    // An exchange that had read past the reply would leave fewer than 11 bytes for this call.
    ASSERT_EQ(recv(fd.get(), received, sizeof received, MSG_WAITALL), 11);
    EXPECT_EQ(std::string(received, sizeof received), "pool bytes\n");
}

// Three bytes are less than the head that gives the reply's length, so the end of the connection
// must count as a failure and not as a short reply.
TEST(Socks5, ProxyThatHangsUpMidReply) {
    ScriptedProxy proxy({5, 0}, {5, 0, 0}, true);
    const UniqueFd fd = connect_to_loopback(proxy.port());
    socks5::Exchange exchange({5, 1, 0, 1, 127, 0, 0, 1, 0, 1}, "pool");
    run_exchange(exchange, fd.get());
    EXPECT_TRUE(exchange.failed());
    EXPECT_EQ(exchange.error(), "SOCKS5 proxy cannot connect to pool: the proxy closed the connection");
}

// The exchange without I/O: what it sends at each stage, and that it never
// asks for a byte past the proxy's reply, however the reply is split.
TEST(Socks5Exchange, SendsInTurnAndWantsNothingPastTheReply) {
    const Bytes request = {5, 1, 0, 1, 127, 0, 0, 1, 0x0d, 0x05};
    const Bytes reply = concat({{5, 0, 0, 3, 4}, bytes_of("host"), {0x0d, 0x05}});
    // The piece size is only an upper limit. Even when the whole reply is on offer, no more than
    // wanted() is handed over at a time.
    for (const size_t piece : {size_t(1), size_t(3), reply.size()}) {
        socks5::Exchange exchange(request, "pool");
        EXPECT_EQ(Bytes(exchange.output().begin(), exchange.output().end()), socks5::greeting());
        EXPECT_EQ(exchange.wanted(), 0u);
        // The 3-byte greeting goes out as 1 + 2 bytes, as after a partial send. The exchange asks
        // for the 2-byte method reply once all of it is sent.
        exchange.sent(1);
        exchange.sent(2);
        EXPECT_TRUE(exchange.output().empty());
        EXPECT_EQ(exchange.wanted(), 2u);
        exchange.received(Bytes{5, 0});
        EXPECT_EQ(Bytes(exchange.output().begin(), exchange.output().end()), request);
        exchange.sent(request.size());
        size_t fed = 0;
        while (!exchange.done() && !exchange.failed()) {
            // This check and the one on count keep the loop finite: the first fails if the
            // exchange wants bytes beyond the reply, the second if it wants none without having
            // ended.
            ASSERT_LT(fed, reply.size());
            const size_t count = std::min({piece, exchange.wanted(), reply.size() - fed});
            ASSERT_GT(count, 0u);
            exchange.received(std::span(reply).subspan(fed, count));
            fed += count;
        }
        EXPECT_TRUE(exchange.done()) << exchange.error();
        EXPECT_EQ(fed, reply.size());
        EXPECT_EQ(exchange.wanted(), 0u);
        EXPECT_TRUE(exchange.output().empty());
    }
}

// Covers a failure at each point it can enter: the method reply, the CONNECT reply and the
// caller's own fail.
TEST(Socks5Exchange, FailuresNameTheDestination) {
    const Bytes request = {5, 1, 0, 1, 127, 0, 0, 1, 0x0d, 0x05};
    {
        socks5::Exchange exchange(request, "pool.example:3333");
        exchange.sent(3);
        exchange.received(Bytes{5, 0xff});
        EXPECT_TRUE(exchange.failed());
        EXPECT_EQ(exchange.error(), "SOCKS5 proxy cannot connect to pool.example:3333: the proxy requires authentication");
        // After a refused method nothing is left to send, so the CONNECT request does not go out.
        EXPECT_TRUE(exchange.output().empty());
    }
    {
        socks5::Exchange exchange(request, "pool.example:3333");
        exchange.sent(3);
        exchange.received(Bytes{5, 0});
        exchange.sent(request.size());
        // The first five bytes already carry the refusal, so the exchange fails without the rest
        // of the address and port.
        exchange.received(Bytes{5, 4, 0, 1, 0});
        EXPECT_EQ(exchange.error(), "SOCKS5 proxy cannot connect to pool.example:3333: host unreachable");
    }
    {
        socks5::Exchange exchange(request, "pool.example:3333");
        exchange.fail("timed out");
        EXPECT_TRUE(exchange.failed());
        EXPECT_EQ(exchange.error(), "SOCKS5 proxy cannot connect to pool.example:3333: timed out");
        // A failed exchange returns 0 without needing a valid descriptor, which is what ends the
        // loop in run_exchange after a timeout.
        EXPECT_EQ(exchange.step(-1), 0);
    }
}

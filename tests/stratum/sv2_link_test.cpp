#include "stratum/sv2_link.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "support/loopback_peer.h"
#include "support/noise_responder.h"

namespace {

using stratum_v1::SessionEvent;
using stratum_v2::Sv2Link;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A key in its published form; the pools below sign with other keys.
constexpr const char* published_key = "9bXiEd8boQVhq7WddEcERUL5tyyJVFYdU8th3HfbNXK3Yw6GRXh";

// One turn of the loop for this link alone.
void turn(Sv2Link& link) {
    PollSet set;
    link.watch(set);
    const Clock::time_point began = Clock::now();
    set.wait_until(std::min(link.deadline(), began + std::chrono::seconds(3)));
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(3)) << "a turn waited for nothing";
    link.advance(set, Clock::now());
}

// What arrives at the pool's end within the wait.
std::string read_some(int fd, milliseconds wait) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, int(wait.count())) != 1)
        return {};
    char buffer[4096];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, size_t(got)) : std::string();
}

std::string read_exactly(int fd, size_t size) {
    std::string bytes;
    while (bytes.size() < size) {
        const std::string more = read_some(fd, milliseconds(5000));
        if (more.empty())
            break;
        bytes += more;
    }
    return bytes;
}

PoolIdentity identity_signed_by(uint8_t authority) {
    PoolIdentity identity;
    identity.static_secret.fill(0x21);
    identity.authority_secret.fill(authority);
    identity.valid_from = 0;
    identity.not_valid_after = 0xffffffff;
    return identity;
}

std::vector<uint8_t> reply_to(const std::string& request, const PoolIdentity& identity) {
    NoiseResponder responder(identity, sv2::system_random_bytes);
    return responder.respond(sv2::ByteView(reinterpret_cast<const uint8_t*>(request.data()), request.size()))
        .value_or(std::vector<uint8_t>());
}

void send_bytes(int fd, const std::vector<uint8_t>& bytes, size_t count) {
    ASSERT_EQ(send(fd, bytes.data(), count, MSG_NOSIGNAL), ssize_t(count));
}

// Each way a pool can fail the handshake: one line, the link ended, nothing
// sent after the miner's 64-byte request; only a pool that answered in full
// and failed the check is untrusted (the next pool is tried at once).
TEST(Sv2LinkHandshake, APoolThatFailsItEndsTheLinkWithOneLineBeforeAnyMessage) {
    const struct {
        const char* name;
        // What the pool does with the miner's request, on its end.
        std::function<void(int fd, const std::string& request)> pool;
        std::string line;
        bool untrusted;
    } cases[] = {
        {"signed by another key",
         [](int fd, const std::string& request) {
             const std::vector<uint8_t> reply = reply_to(request, identity_signed_by(0x33));
             send_bytes(fd, reply, reply.size());
         },
         ": the pool's certificate is not signed by the authority key in its URL", true},
        {"closes halfway",
         [](int fd, const std::string& request) {
             const std::vector<uint8_t> reply = reply_to(request, identity_signed_by(0x33));
             send_bytes(fd, reply, 100);
             shutdown(fd, SHUT_RDWR);
         },
         " failed: the pool closed the connection after 100 of the 234 bytes of its handshake reply", false},
        {"silent", [](int, const std::string&) {}, " within 0.4 s", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackListener pool;
        std::ostringstream out;
        std::ostringstream err;
        const Console console{out, err, false, false};
        MinerStats stats{"generic", 1};
        ConnectionSettings connection;
        connection.connect_timeout = milliseconds(400);
        stratum_v1::SessionSettings session;
        session.worker_name = "account.worker1";
        session.worker_password = "never-sent";
        session.host = "127.0.0.1";
        session.port = pool.port();
        const PoolUrl url{"stratum2+tcp", "127.0.0.1", pool.port(), false, published_key};
        Sv2Link link(url, session, connection, std::chrono::seconds(20), console, stats, Clock::now());

        const int fd = pool.accept_one();
        for (int i = 0; i < 10 && out.str().find("Noise handshake started") == std::string::npos; ++i)
            turn(link);
        const std::string request = read_exactly(fd, sv2::handshake_request_size);
        ASSERT_EQ(request.size(), sv2::handshake_request_size);
        c.pool(fd, request);
        for (int i = 0; i < 20 && !link.ended(); ++i)
            turn(link);

        ASSERT_TRUE(link.ended()) << err.str();
        const std::vector<SessionEvent> events = link.take_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, SessionEvent::Kind::ended);
        EXPECT_FALSE(link.ready());
        EXPECT_EQ(link.summary().untrusted, c.untrusted);
        const std::string errors = err.str();
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_EQ(errors.rfind("[StratumV2] ", 0), 0u) << errors;
        EXPECT_NE(errors.find(c.line + "\n"), std::string::npos) << errors;
        EXPECT_EQ(read_some(fd, milliseconds(100)), "") << "the miner sent more than its request";
        close(fd);
    }
}

}  // namespace

#include "stratum/sv2_link.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "support/loopback_peer.h"
#include "support/noise_responder.h"
#include "support/schnorr_signer.h"
#include "sv2/authority_key.h"
#include "sv2/frame.h"
#include "sv2/mining_messages.h"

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

// A link to a pool listening on loopback, with the authority key in its URL.
struct MinerAtPool {
    MinerAtPool(const char* authority_key, const ConnectionSettings& connection)
        : link(PoolUrl{"stratum2+tcp", "127.0.0.1", pool.port(), false, authority_key}, settings(pool.port()),
               connection, std::chrono::seconds(20), console, stats, Clock::now()),
          fd(pool.accept_one()) {}
    ~MinerAtPool() { close(fd); }

    static stratum_v1::SessionSettings settings(uint16_t port) {
        stratum_v1::SessionSettings session;
        session.worker_name = "account.worker1";
        session.worker_password = "never-sent";
        session.host = "127.0.0.1";
        session.port = port;
        return session;
    }

    // The miner's 64-byte handshake request, as it reaches the pool.
    std::string handshake_request() {
        for (int i = 0; i < 10 && out.str().find("Noise handshake started") == std::string::npos; ++i)
            turn(link);
        return read_exactly(fd, sv2::handshake_request_size);
    }

    LoopbackListener pool;
    std::ostringstream out;
    std::ostringstream err;
    const Console console{out, err, false, false};
    MinerStats stats{"generic", 1};
    Sv2Link link;
    const int fd;
};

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
        ConnectionSettings connection;
        connection.connect_timeout = milliseconds(400);
        MinerAtPool miner(published_key, connection);
        Sv2Link& link = miner.link;
        const int fd = miner.fd;
        const std::string request = miner.handshake_request();
        ASSERT_EQ(request.size(), sv2::handshake_request_size);
        c.pool(fd, request);
        for (int i = 0; i < 20 && !link.ended(); ++i)
            turn(link);

        ASSERT_TRUE(link.ended()) << miner.err.str();
        const std::vector<SessionEvent> events = link.take_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, SessionEvent::Kind::ended);
        EXPECT_FALSE(link.ready());
        EXPECT_EQ(link.summary().untrusted, c.untrusted);
        const std::string errors = miner.err.str();
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_EQ(errors.rfind("[StratumV2] ", 0), 0u) << errors;
        EXPECT_NE(errors.find(c.line + "\n"), std::string::npos) << errors;
        EXPECT_EQ(read_some(fd, milliseconds(100)), "") << "the miner sent more than its request";
    }
}

// The pool's end of an open channel: the handshake answered as a pool
// certified by the authority whose key is in the URL, then the messages.
class PoolEnd {
public:
    PoolEnd(int fd, const std::string& request, const PoolIdentity& identity)
        : _fd(fd), _responder(identity, sv2::system_random_bytes) {
        const std::optional<std::vector<uint8_t>> reply =
            _responder.respond(sv2::ByteView(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
        EXPECT_TRUE(reply);
        if (reply)
            send_bytes(fd, *reply, reply->size());
        _transport.emplace(_responder.transport());
        _opener.emplace(_transport->receive);
    }

    void send(const sv2::Message& message) {
        const std::vector<uint8_t> sealed = sv2::seal_frame(_transport->send, sv2::encode_message(message));
        send_bytes(_fd, sealed, sealed.size());
    }

    // The next message from the miner, turning its link until it comes.
    std::optional<sv2::Message> next(const std::function<void()>& turn_miner) {
        for (int i = 0; i < 40; ++i) {
            if (std::optional<sv2::Frame> frame = _opener->next())
                return sv2::decode_message(*frame).message;
            turn_miner();
            const std::string bytes = read_some(_fd, milliseconds(50));
            _opener->push(sv2::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        }
        return std::nullopt;
    }

private:
    int _fd;
    NoiseResponder _responder;
    std::optional<sv2::NoiseTransport> _transport;
    std::optional<sv2::FrameOpener> _opener;
};

// The published form of the x-only key of the secret 0x44…44, which the
// test checks before it relies on it.
constexpr const char* key_of_secret_44 = "9axyEG5bASfivgHzqZTvGPnforoki8Z1qXvSAe6CbAK3wFAVETn";

// A miner leaving an open channel (it stops, or fails back to another pool)
// says so with CloseChannel, and reports nothing more: no "Session ended"
// line, no ended event for the supervisor.
TEST(Sv2LinkLeave, AnOpenChannelIsClosedWithItsMessageAndNothingMoreIsReported) {
    const sv2::AuthorityKey published = sv2::parse_authority_key(key_of_secret_44);
    sv2::Bytes32 secret;
    secret.fill(0x44);
    ASSERT_TRUE(published.key) << published.error;
    ASSERT_EQ(*published.key, schnorr_public_key(secret));

    MinerAtPool miner(key_of_secret_44, ConnectionSettings{});
    Sv2Link& link = miner.link;
    const std::ostringstream& err = miner.err;
    PoolEnd pool_end(miner.fd, miner.handshake_request(), identity_signed_by(0x44));
    const auto turn_miner = [&link] { turn(link); };

    std::optional<sv2::Message> setup = pool_end.next(turn_miner);
    ASSERT_TRUE(setup && std::holds_alternative<sv2::SetupConnection>(*setup)) << err.str();
    pool_end.send(sv2::SetupConnectionSuccess{sv2::protocol_version, 0});
    std::optional<sv2::Message> open = pool_end.next(turn_miner);
    ASSERT_TRUE(open && std::holds_alternative<sv2::OpenStandardMiningChannel>(*open)) << err.str();
    sv2::OpenStandardMiningChannelSuccess opened;
    opened.request_id = std::get<sv2::OpenStandardMiningChannel>(*open).request_id;
    opened.channel_id = 7;
    opened.target.fill(0xff);
    opened.extranonce_prefix = {1, 2, 3, 4};
    pool_end.send(opened);
    for (int i = 0; i < 20 && !link.ready(); ++i)
        turn(link);
    ASSERT_TRUE(link.ready()) << err.str();
    link.take_events();
    const std::string errors_before = err.str();

    link.leave(Clock::now());

    EXPECT_TRUE(link.ended());
    EXPECT_FALSE(link.ready());
    EXPECT_TRUE(link.take_events().empty());
    EXPECT_EQ(err.str(), errors_before);
    const std::optional<sv2::Message> goodbye = pool_end.next([] {});
    ASSERT_TRUE(goodbye && std::holds_alternative<sv2::CloseChannel>(*goodbye));
    EXPECT_EQ(std::get<sv2::CloseChannel>(*goodbye), (sv2::CloseChannel{7, "miner-leaving"}));
}

}  // namespace

#include "stratum/pool_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/loopback_peer.h"

namespace {

using stratum_v1::PoolLink;
using stratum_v1::SessionEvent;
using stratum_v1::SessionSettings;
using Clock = std::chrono::steady_clock;

// One turn of the loop for this link alone. A turn that waits its whole
// fallback means the link had something to do and gave the loop nothing to
// wake it for.
void turn(PoolLink& link) {
    PollSet set;
    link.watch(set);
    const Clock::time_point began = Clock::now();
    set.wait_until(std::min(link.deadline(), began + std::chrono::seconds(3)));
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(3)) << "a turn waited for nothing";
    link.advance(set, Clock::now());
}

class PoolLinkTest : public testing::Test {
protected:
    PoolLink link_to(uint16_t port, std::chrono::milliseconds pool_timeout) {
        SessionSettings settings;
        settings.host = "127.0.0.1";
        settings.port = port;
        return PoolLink({"stratum+tcp", "127.0.0.1", port, false}, settings, ConnectionSettings{}, pool_timeout,
                        console, stats, Clock::now());
    }

    std::ostringstream out;
    std::ostringstream err;
    const Console console{out, err, false, false};
    MinerStats stats{"generic", 1};
    LoopbackListener pool;
};

TEST_F(PoolLinkTest, TheHandshakeStartsAsSoonAsTheConnectionOpens) {
    PoolLink link = link_to(pool.port(), std::chrono::seconds(20));
    for (int i = 0; i < 10 && !link.opened(); ++i)
        turn(link);
    ASSERT_TRUE(link.opened()) << err.str();
    EXPECT_NE(out.str().find("[StratumClient] Opened TCP socket to mining pool!"), std::string::npos);
    LoopbackPeer peer(pool.accept_one());
    EXPECT_NE(peer.read_line().find(R"("method":"mining.subscribe")"), std::string::npos);
}

// A pool that says nothing for the pool time-out is dead, whatever the
// session was waiting for.
TEST_F(PoolLinkTest, SilenceEndsTheLinkWithItsOwnLine) {
    PoolLink link = link_to(pool.port(), std::chrono::milliseconds(300));
    LoopbackPeer peer(pool.accept_one());
    for (int i = 0; i < 20 && !link.ended(); ++i)
        turn(link);
    ASSERT_TRUE(link.ended());
    const std::vector<SessionEvent> events = link.take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, SessionEvent::Kind::ended);
    EXPECT_NE(err.str().find("No data from the pool for 0.3 s; the connection is dead"), std::string::npos)
        << err.str();
    EXPECT_EQ(err.str().find("No response to the subscription"), std::string::npos) << err.str();
}

}  // namespace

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
        return PoolLink({"stratum+tcp", "127.0.0.1", port, false, {}}, settings, ConnectionSettings{}, pool_timeout,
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

// Pools send client.reconnect and hang up at once: what the session made of
// the last bytes still reaches the loop, though the connection is gone.
TEST_F(PoolLinkTest, WhatCameWithTheHangUpIsNotLost) {
    PoolLink link = link_to(pool.port(), std::chrono::seconds(20));
    for (int i = 0; i < 10 && !link.opened(); ++i)
        turn(link);
    ASSERT_TRUE(link.opened()) << err.str();
    LoopbackPeer peer(pool.accept_one());
    peer.read_line();
    peer.send_text(R"({"id":0,"result":[[["mining.notify","s"]],"0a0b0c0d",4],"error":null})" "\n");
    turn(link);
    ASSERT_NE(peer.read_line().find("mining.authorize"), std::string::npos);
    peer.send_text(R"({"id":1,"result":true,"error":null})" "\n"
                   R"({"id":null,"method":"client.reconnect","params":["127.0.0.1",4444,0]})" "\n");
    peer.close_now();
    for (int i = 0; i < 20 && !link.ended(); ++i)
        turn(link);
    std::vector<SessionEvent::Kind> kinds;
    ASSERT_TRUE(link.ended());
    uint16_t port = 0;
    for (const SessionEvent& event : link.take_events()) {
        kinds.push_back(event.kind);
        if (event.kind == SessionEvent::Kind::reconnect)
            port = event.port;
    }
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), SessionEvent::Kind::ready), kinds.end());
    EXPECT_EQ(port, 4444) << err.str();
    EXPECT_TRUE(link.summary().ready_since.has_value());
}

}  // namespace

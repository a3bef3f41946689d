#include "net/http_clients.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Clock = HttpClients::Clock;
using std::chrono::milliseconds;

const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Answers with the head's state and method, so a test sees what was parsed.
std::string echo(const HttpRequestHead& head) {
    return "state " + std::to_string(int(head.state())) + " " + head.method();
}

class HttpClientsTest : public testing::Test {
protected:
    HttpClients clients(size_t max_clients = 3) {
        return HttpClients({max_clients, milliseconds(5000), milliseconds(10000), milliseconds(1000)}, echo);
    }

    Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
};

TEST_F(HttpClientsTest, ReadsOneHeadAnswersAndDrains) {
    HttpClients table = clients();
    EXPECT_EQ(table.admit(7, t0), std::nullopt);
    EXPECT_TRUE(table.wants_read(7));
    EXPECT_FALSE(table.wants_write(7));
    table.received(7, request.substr(0, 10), t0);
    EXPECT_EQ(table.output(7), "");
    table.received(7, request.substr(10) + "trailing body", t0);
    EXPECT_EQ(table.output(7), "state 1 GET");
    EXPECT_FALSE(table.wants_read(7)) << "nothing more is read until the answer is out";
    EXPECT_TRUE(table.wants_write(7));

    EXPECT_FALSE(table.sent(7, 3, t0));
    EXPECT_EQ(table.output(7), "te 1 GET");
    EXPECT_TRUE(table.sent(7, 8, t0 + milliseconds(100)));
    EXPECT_TRUE(table.wants_read(7)) << "what the client still sends is read and dropped";
    table.received(7, "ignored", t0 + milliseconds(200));
    EXPECT_EQ(table.output(7), "");
    EXPECT_EQ(table.next_deadline(), t0 + milliseconds(1100));
    EXPECT_TRUE(table.take_expired(t0 + milliseconds(1099)).empty());
    EXPECT_EQ(table.take_expired(t0 + milliseconds(1100)), std::vector<int>{7});
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(HttpClientsTest, RefusedHeadsAreAnsweredToo) {
    HttpClients table = clients();
    table.admit(1, t0);
    table.admit(2, t0);
    table.received(1, "BAD\r\n", t0);
    table.received(2, "GET / HTTP/1.1\r\nX: " + std::string(HttpRequestHead::max_bytes, 'a'), t0);
    EXPECT_EQ(table.output(1), "state 2 ");
    EXPECT_EQ(table.output(2), "state 3 GET");
}

// Full: of the connections still waiting for a request the one idle longest
// makes room (admitted in the same instant: the first), one being answered
// only when no other is left; the newcomer is always let in, so a fresh
// client is never locked out.
TEST_F(HttpClientsTest, OverTheLimitTheIdlestGoesFirst) {
    HttpClients table = clients(3);
    table.admit(10, t0);
    table.received(10, request, t0);  // being answered, and idle longest
    table.admit(11, t0 + milliseconds(1));
    table.admit(12, t0 + milliseconds(1));
    EXPECT_EQ(table.admit(13, t0 + milliseconds(2)), 11);
    table.received(12, "G", t0 + milliseconds(3));
    EXPECT_EQ(table.admit(14, t0 + milliseconds(4)), 13);
    EXPECT_EQ(table.admit(15, t0 + milliseconds(4)), 12);
    EXPECT_EQ(table.admit(16, t0 + milliseconds(4)), 14);
    table.received(15, request, t0 + milliseconds(5));
    table.received(16, request, t0 + milliseconds(5));
    EXPECT_EQ(table.admit(17, t0 + milliseconds(6)), 10) << "all being answered: the one idle longest";
    EXPECT_EQ(table.size(), 3u);
    std::vector<int> left = table.ids();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<int>{15, 16, 17}));
}

TEST_F(HttpClientsTest, IdleAndWholeRequestDeadlines) {
    HttpClients table = clients();
    EXPECT_EQ(table.next_deadline(), Clock::time_point::max());
    table.admit(1, t0);  // silent
    table.admit(2, t0);  // a byte every 4 s: never idle 5 s, but slower than 10 s in all
    table.admit(3, t0);  // answered, then does not read
    table.received(3, request, t0);
    EXPECT_EQ(table.next_deadline(), t0 + milliseconds(5000));

    table.received(2, "G", t0 + milliseconds(4000));
    table.sent(3, 1, t0 + milliseconds(4000));
    EXPECT_EQ(table.take_expired(t0 + milliseconds(4999)), std::vector<int>{});
    EXPECT_EQ(table.take_expired(t0 + milliseconds(5000)), std::vector<int>{1});
    table.received(2, "E", t0 + milliseconds(8000));
    EXPECT_EQ(table.next_deadline(), t0 + milliseconds(9000));
    EXPECT_EQ(table.take_expired(t0 + milliseconds(9000)), std::vector<int>{3});
    EXPECT_EQ(table.next_deadline(), t0 + milliseconds(10000));
    EXPECT_EQ(table.take_expired(t0 + milliseconds(10000)), std::vector<int>{2});
}

}  // namespace

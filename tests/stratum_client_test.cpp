/*
 * Runs a StratumClient against real TCP connections on the loopback interface, with the test
 * playing the pool. Text sent from the pool's end is read by recv_once, which splits it into
 * lines, settles responses and queues the other messages; dispatch_messages then acts on the
 * queue. Test and client mostly share one thread, so a reply has to be sent before the client call
 * that waits for it. Log texts are checked along with results, so rewording a message can break a
 * test.
 */
#include "stratum_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "loopback_peer.h"

namespace {

using nlohmann::json;
using stratum_v1::MiningWork;
using stratum_v1::StratumClient;

struct Output {
    bool result;
    std::string out;
    std::string err;
};

// Runs the action with both output streams redirected and returns its bool with the two texts.
// GoogleTest allows one capture per stream at a time, so an action must not call captured itself,
// nor dispatch or receive, which use it.
template <typename F>
Output captured(F&& action) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool result = action();
    std::string err = testing::internal::GetCapturedStderr();
    return {result, testing::internal::GetCapturedStdout(), std::move(err)};
}

// The null id marks a notification, which gets no reply. The JSON library makes an object of a
// braced list only if each element is a pair starting with a string, so the outer list becomes an
// object and the params list an array.
std::string notify_line(const std::string& job_id, bool clean) {
    return json({{"id", nullptr},
                 {"method", "mining.notify"},
                 {"params", {job_id, std::string(64, '0'), "aabb", "ccdd", json::array(), "20000000", "1d00ffff",
                             "5ba350df", clean}}})
               .dump() +
           "\n";
}

class StratumClientTest : public testing::Test {
protected:
    void SetUp() override {
        const Output connected = captured([&] { return client.connect("127.0.0.1", listener.port()); });
        ASSERT_TRUE(connected.result);
        EXPECT_EQ(connected.out, "[StratumClient] Opened TCP socket to mining pool!\n");
        // Accepting after connect on the same thread works because the kernel completes the
        // connection while it waits in the listen backlog.
        pool = std::make_unique<LoopbackPeer>(listener.accept_one());
    }

    Output dispatch() {
        return captured([&] {
            client.dispatch_messages();
            return true;
        });
    }

    // The text goes out first, because recv_once blocks until the pool sends something, closes or
    // stays silent past the timeout.
    Output receive(const std::string& text) {
        pool->send_text(text);
        return captured([&] { return client.recv_once(); });
    }

    // Subscribes and authorizes with the replies already on their way.
    void handshake() {
        pool->send_text(R"({"id":0,"result":[[["mining.notify","s1"]],"0a0b0c0d",4],"error":null})" "\n");
        captured([&] { return client.mining_subscribe(); });
        pool->send_text(R"({"id":1,"result":true,"error":null})" "\n");
        captured([&] { return client.mining_authorize(); });
        // Takes both requests off the pool's end, so that a test's first read_line gets a request
        // of its own. Ids 0 and 1 are used by now; the next is 2.
        pool->read_line();
        pool->read_line();
    }

    LoopbackListener listener;
    // The name holds a non-ASCII letter, a quote and a backslash, so requests that carry it also
    // check the JSON escaping. The password is distinctive enough to be searched for in the logs.
    StratumClient client{"wörker\"\\1", "hunter2-secret"};
    std::unique_ptr<LoopbackPeer> pool;
};

// The steps share one client, so the queue count in the logs runs on from step to step, up to 5
// messages. The second step sends half a message, which has to stay buffered without any output
// until the third completes it.
TEST_F(StratumClientTest, FramesLinesAcrossReceives) {
    const struct {
        std::string sent;
        std::string expected_out;
        std::string expected_err;
    } steps[] = {
        {"{\"method\":\"a\"}\n{\"method\":\"b\"}\n",
         "[StratumClient::recv_once] Received server->client message: {\"method\":\"a\"} (0 messages in queue)\n"
         "[StratumClient::recv_once] Received server->client message: {\"method\":\"b\"} (1 messages in queue)\n",
         ""},
        {"{\"method\":", "", ""},
        {"\"c\",\"id\":null}\r\n",
         "[StratumClient::recv_once] Received server->client message: {\"id\":null,\"method\":\"c\"} (2 messages in "
         "queue)\n",
         ""},
        {"\n[1,2]\n7\n",
         "[StratumClient::recv_once] Received server->client message: [1,2] (3 messages in queue)\n"
         "[StratumClient::recv_once] Received server->client message: 7 (4 messages in queue)\n",
         "[StratumClient::recv_once] JSON exception: "},
    };
    for (const auto& step : steps) {
        const Output o = receive(step.sent);
        EXPECT_TRUE(o.result);
        EXPECT_EQ(o.out, step.expected_out) << step.sent;
        // The library's own text sits between the tag and the dropped line.
        EXPECT_EQ(o.err.substr(0, step.expected_err.size()), step.expected_err) << step.sent;
        // The dropped line in this step is the empty one. The report is the error text, a newline,
        // a tab, the line and another newline, so here nothing stands between the tab and the last
        // newline.
        if (!step.expected_err.empty()) {
            EXPECT_EQ(o.err.substr(o.err.size() - 3), "\n\t\n") << o.err;
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
        }
    }
    EXPECT_EQ(client.queued_messages(), 5u);
}

// Only 5 has the form of an id the client hands out, hence its different message; 1099511627776 is
// 2^40 and does not fit in 32 bits. None of these responses may stay in the queue.
TEST_F(StratumClientTest, ResponsesNobodyWaitsForAreReportedAndDropped) {
    const struct {
        std::string sent;
        std::string expected_err;
    } cases[] = {
        {R"({"id":5,"result":true})", "No request is waiting for response 5; dropped"},
        {R"({"id":"5","result":true})", "Response id \"5\" is not one of ours; dropped"},
        {R"({"id":1099511627776,"result":true})", "Response id 1099511627776 is not one of ours; dropped"},
        {R"({"id":-1,"result":true})", "Response id -1 is not one of ours; dropped"},
        {R"({"id":1.5,"result":true})", "Response id 1.5 is not one of ours; dropped"},
    };
    for (const auto& c : cases) {
        const Output o = receive(c.sent + "\n");
        EXPECT_NE(o.out.find("Received server->client response"), std::string::npos) << c.sent;
        EXPECT_NE(o.err.find(c.expected_err), std::string::npos) << o.err;
        EXPECT_EQ(client.queued_messages(), 0u);
    }
}

// A pool's bytes must not reach the terminal raw, even in error reports.
TEST_F(StratumClientTest, UnparsableLinesAreReportedEscaped) {
    // The length is given because the text contains a zero byte, where a plain C string would end.
    // It counts all 21 bytes, newline included.
    const Output o = receive(std::string("{\"method\":\"a\x1b[2J\xff\x00\"}\n", 21));
    EXPECT_TRUE(o.result);
    EXPECT_NE(o.err.find("\t{\"method\":\"a\\x1b[2J\\xff\\x00\"}\n"), std::string::npos) << o.err;
    for (char c : o.err)
        EXPECT_TRUE(c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f)) << int(c);
}

TEST_F(StratumClientTest, LongestLineFitsAndLongerLinesAreSkipped) {
    std::string longest(15999, 'x');  // a JSON string of 15999 bytes
    longest.front() = longest.back() = '"';
    pool->send_text(longest + "\n");
    Output o{};
    // A line this long may arrive in pieces, so recv_once is repeated until the message is queued.
    while (client.queued_messages() == 0)
        o = captured([&] { return client.recv_once(); });
    EXPECT_EQ(o.err, "");

    // The rest of the overlong line has to be thrown away up to its newline, after which the short
    // message is framed as usual. A tail parsed as a line of its own would show up as a JSON
    // exception.
    pool->send_text(std::string(20000, 'y') + "\n{\"method\":\"after\"}\n");
    std::string err;
    while (client.queued_messages() == 1)
        err += captured([&] { return client.recv_once(); }).err;
    EXPECT_NE(err.find("Receive buffer full: skipping a line longer than 15999 bytes"), std::string::npos);
    EXPECT_EQ(err.find("JSON exception"), std::string::npos) << err;
    EXPECT_EQ(client.queued_messages(), 2u);
}

TEST_F(StratumClientTest, ClosedConnectionIsReportedAndForgotten) {
    pool->send_text("{\"method\":");
    // Adds no text but makes the client read the half line, so that the close comes in the middle
    // of a message.
    receive("");
    pool->close_now();
    const Output o = captured([&] { return client.recv_once(); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, "[StratumClient::recv_once] Connection closed\n");
    EXPECT_FALSE(client.is_connected());

    const Output submit = captured([&] { return client.mining_submit("j", "00", "00000000", "00000000"); });
    EXPECT_FALSE(submit.result);
    EXPECT_EQ(submit.err, "[StratumClient::mining_submit] _sock not valid\n");
}

TEST_F(StratumClientTest, SubscribeAndAuthorizeSendExactRequestsAndKeepThePasswordOutOfLogs) {
    pool->send_text(R"({"id":0,"result":[[["mining.set_difficulty","s1"],["mining.notify","s2"]],"0a0b0c0d",4],"error":null})"
                    "\n");
    const Output subscribed = captured([&] { return client.mining_subscribe(); });
    EXPECT_TRUE(subscribed.result);
    EXPECT_EQ(pool->read_line(), R"({"id":0,"method":"mining.subscribe","params":["Palvoren/1.0.0"]})");
    EXPECT_NE(subscribed.out.find("[StratumClient::mining_subscribe] Subscribed to channels \"mining.set_difficulty\" "
                                  "\"mining.notify\" \n"),
              std::string::npos)
        << subscribed.out;
    EXPECT_EQ(client.xnonce1(), "0a0b0c0d");
    EXPECT_EQ(client.xnonce2_size(), 4u);
    EXPECT_FALSE(client.has_response(0));

    pool->send_text(R"({"id":1,"result":false,"error":[24,"unauthorized worker",null]})" "\n");
    // The refusal is already waiting when the request goes out. The wire has to carry the real
    // password, while the logged copy of the same request shows asterisks.
    const Output authorized = captured([&] { return client.mining_authorize(); });
    EXPECT_EQ(pool->read_line(), "{\"id\":1,\"method\":\"mining.authorize\",\"params\":[\"wörker\\\"\\\\1\","
                                 "\"hunter2-secret\"]}");
    EXPECT_NE(authorized.out.find("[StratumClient::transmit] Sending: {\"id\":1,\"method\":\"mining.authorize\","
                                  "\"params\":[\"wörker\\\"\\\\1\",\"********\"]}\n\n"),
              std::string::npos)
        << authorized.out;
    EXPECT_NE(authorized.err.find("Authorization refused or unanswered"), std::string::npos);
    EXPECT_EQ((authorized.out + authorized.err + subscribed.out + subscribed.err).find("hunter2"), std::string::npos);
    EXPECT_FALSE(client.has_response(1));
}

TEST_F(StratumClientTest, UnusableSubscriptionsDropTheConnection) {
    // After the plain refusal, each row spoils one thing: the size is missing, the hex has an odd
    // length, is not hex or is a number, then the size is negative, fractional, a string or 2^40,
    // and last the hex runs to 10000 digits.
    const std::string results[] = {
        R"({"id":0,"result":null,"error":[20,"no",null]})",
        R"({"id":0,"result":[[],"0a0b"]})",
        R"({"id":0,"result":[[],"0a0",4]})",
        R"({"id":0,"result":[[],"zz",4]})",
        R"({"id":0,"result":[[],12,4]})",
        R"({"id":0,"result":[[],"0a0b",-1]})",
        R"({"id":0,"result":[[],"0a0b",1.5]})",
        R"({"id":0,"result":[[],"0a0b","4"]})",
        R"({"id":0,"result":[[],"0a0b",1099511627776]})",
        R"({"id":0,"result":[[],")" + std::string(10000, 'a') + R"(",4]})",
    };
    for (const std::string& result : results) {
        // A refused subscription leaves its client disconnected, so each row takes a new one.
        // SetUp has already accepted the fixture's connection, so accept_one returns this
        // client's.
        StratumClient fresh("w", "p");
        captured([&] { return fresh.connect("127.0.0.1", listener.port()); });
        LoopbackPeer peer(listener.accept_one());
        peer.send_text(result + "\n");
        const Output o = captured([&] { return fresh.mining_subscribe(); });
        EXPECT_FALSE(o.result) << result;
        EXPECT_NE(o.err.find("[StratumClient::mining_subscribe] Unusable subscription"), std::string::npos) << o.err;
        EXPECT_FALSE(fresh.is_connected());
    }
}

TEST_F(StratumClientTest, SubmitsCarryIncreasingIdsAndVerdictsAreCounted) {
    handshake();
    const uint32_t nonces[] = {0, 1, 0x12345678};
    const char* texts[] = {"00000000", "00000001", "12345678"};
    receive(notify_line("j7", true));
    dispatch();
    uint64_t session = 0;
    // get_work also fills in the session the job belongs to, and mining_submit needs it back to
    // recognise a job from an earlier connection.
    const MiningWork job = client.get_work(&session);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(captured([&] { return client.mining_submit(job, nonces[i], session); }).result);
        // The handshake used ids 0 and 1, so the submits get 2, 3 and 4. The eight zeros fit the
        // size of 4 bytes agreed there, "5ba350df" comes back from notify_line, and the nonce is
        // written as eight hex digits: 1 becomes "00000001".
        EXPECT_EQ(pool->read_line(), "{\"id\":" + std::to_string(2 + i) +
                                         ",\"method\":\"mining.submit\",\"params\":[\"wörker\\\"\\\\1\",\"j7\","
                                         "\"00000000\",\"5ba350df\",\"" + texts[i] + "\"]}");
    }
    // Request 4 stays unanswered and must not count either way. Receiving alone updates the
    // counters; no dispatch is needed.
    const Output verdicts = receive(R"({"id":2,"result":true,"error":null})" "\n"
                                    R"({"id":3,"result":null,"error":[23,"low difficulty share",null]})" "\n");
    EXPECT_EQ(client.accepted_shares(), 1u);
    EXPECT_EQ(client.rejected_shares(), 1u);
    EXPECT_NE(verdicts.err.find("Share rejected (request 3): [23,\"low difficulty share\",null]"), std::string::npos);
}

// A job's extranonce1 belongs to the connection it came with: its shares
// must not go out on the next one.
TEST_F(StratumClientTest, SharesOfAnEarlierConnectionAreNotSent) {
    handshake();
    receive(notify_line("old", true));
    dispatch();
    uint64_t session = 0;
    const MiningWork job = client.get_work(&session);

    pool->close_now();
    // The client learns of the close only by reading, so this has to come before the reconnect.
    captured([&] { return client.recv_once(); });
    captured([&] { return client.reconnect(); });
    LoopbackPeer next(listener.accept_one());
    const Output o = captured([&] { return client.mining_submit(job, 42, session); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, "[StratumClient::mining_submit] Share of a job from an earlier connection not sent\n");
    EXPECT_EQ(o.out, "");

    // Whatever the new connection sends first must not be that share.
    captured([&] { return client.mining_submit("probe", "", "00000000", "00000000"); });
    // The overload that takes texts is given no session, so the probe goes out. Had the old share
    // been sent after all, it would be read here first.
    EXPECT_NE(next.read_line().find("\"probe\""), std::string::npos);
}

TEST_F(StratumClientTest, NotificationsQueueJobsAndSetTheDifficulty) {
    handshake();
    std::vector<bool> callbacks;
    std::vector<double> difficulties;
    client.new_work_callback = [&](bool clean) { callbacks.push_back(clean); };
    client.new_difficulty_callback = [&](double d) { difficulties.push_back(d); };

    receive(notify_line("a", false) + notify_line("b", false) + notify_line("c", true) + notify_line("d", false));
    Output o = dispatch();
    // "c" is clean and throws out "a" and "b", the 2 jobs this log line counts; "d" then queues
    // behind "c".
    EXPECT_NE(o.out.find("Received mining.notify (2 work already in queue)"), std::string::npos);
    EXPECT_EQ(callbacks, (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(client.get_work().get_job_id(), "c");
    EXPECT_EQ(client.get_work().get_job_id(), "d");
    EXPECT_FALSE(client.work_available());

    receive(R"({"method":"mining.set_difficulty","params":[1]})" "\n"
            R"({"method":"mining.set_difficulty","params":[0.5]})" "\n"
            R"({"method":"mining.set_difficulty","params":["8"]})" "\n"
            R"({"method":"mining.set_difficulty","params":[-2]})" "\n"
            R"({"method":"mining.set_difficulty","params":[0]})" "\n"
            R"({"method":"mining.set_difficulty"})" "\n"
            R"({"method":"client.unknown","params":[]})" "\n"
            R"({"method":"mining.notify","params":[1,2]})" "\n");
    o = dispatch();
    EXPECT_NE(o.out.find("updated to 1\n"), std::string::npos);
    EXPECT_NE(o.out.find("updated to 0.5\n"), std::string::npos);
    EXPECT_EQ(difficulties, (std::vector<double>{1.0, 0.5}));
    EXPECT_EQ(client.get_difficulty(), 0.5);
    // Six of the eight messages are bad and cost one line each: the difficulties "8", -2 and 0,
    // the one without params, the unknown method and the malformed notify. The bad difficulties
    // leave 0.5 in force and call no callback.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 6) << o.err;
    EXPECT_NE(o.err.find("Unexpected message from server: {\"method\":\"client.unknown\",\"params\":[]}"),
              std::string::npos);
    EXPECT_NE(o.err.find("Unexpected input JSON!"), std::string::npos);
    EXPECT_EQ(client.queued_messages(), 0u);
    EXPECT_FALSE(client.work_available());
}

TEST_F(StratumClientTest, GetWorkBlocksUntilAJobIsQueued) {
    handshake();
    std::string taken;
    // If get_work were never woken, join would not return, so that failure shows as a hang.
    // Reading taken only after join keeps the two threads from touching it at once.
    std::thread miner([&] { taken = client.get_work().get_job_id(); });
    receive(notify_line("late", false));
    dispatch();
    miner.join();
    EXPECT_EQ(taken, "late");
}

}  // namespace

namespace {

TEST_F(StratumClientTest, RequestsFromThePoolAreAnswered) {
    handshake();
    // The JSON library sorts object keys by default, which fixes the order in the replies. Each
    // reply repeats the request's id with its type, number or string.
    const struct {
        std::string request;
        std::string reply;
        std::string out;
        std::string err;
    } cases[] = {
        {R"({"id":7,"method":"client.get_version","params":[]})", R"({"error":null,"id":7,"result":"Palvoren/1.0.0"})",
         "", ""},
        {R"({"id":"p","method":"mining.ping"})", R"({"error":null,"id":"p","result":"pong"})", "", ""},
        {R"({"id":8,"method":"client.show_message","params":["hi\u001b[2J\nthere"]})",
         R"({"error":null,"id":8,"result":true})",
         "[StratumClient::spin_forever] Message from pool: \"hi\\x1b[2J\\x0athere\"\n", ""},
        {R"({"id":9,"method":"client.exec","params":["rm -rf /"]})",
         R"({"error":[20,"unsupported method",null],"id":9,"result":null})", "",
         "Unsupported request from pool: "},
        {R"({"id":10,"method":"client.reconnect","params":[")" + std::string(10000, 'h') + R"(",3333,0]})",
         R"({"error":[20,"reconnect to another host refused",null],"id":10,"result":null})", "",
         "Refused client.reconnect to another host: \"hhhh"},
    };
    for (const auto& c : cases) {
        receive(c.request + "\n");
        const Output o = dispatch();
        EXPECT_EQ(pool->read_line(), c.reply) << c.request;
        EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        // The host in the last row has 10000 characters, so its report has to be cut to stay below
        // this.
        EXPECT_LT(o.err.size(), 400u);
        EXPECT_TRUE(client.is_connected());
    }
}

TEST_F(StratumClientTest, ReconnectRequestToTheSameHostMovesToTheNewPort) {
    handshake();
    LoopbackListener second;
    receive(R"({"id":11,"method":"client.reconnect","params":["127.0.0.1",)" + std::to_string(second.port()) +
            ",0]}\n");
    const Output o = dispatch();
    EXPECT_EQ(pool->read_line(), R"({"error":null,"id":11,"result":true})");
    EXPECT_NE(o.err.find("Pool asked to reconnect to 127.0.0.1:" + std::to_string(second.port()) + " in 0 s"),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(client.is_connected());

    // The pool's request only closes the connection; it takes this call to connect again, and
    // accepting on second shows that it uses the new port.
    EXPECT_TRUE(captured([&] { return client.reconnect(); }).result);
    LoopbackPeer moved(second.accept_one());
    EXPECT_TRUE(client.is_connected());
}

TEST_F(StratumClientTest, SilentPoolCountsAsDeadConnection) {
    client.set_pool_timeout(std::chrono::milliseconds(200));
    captured([&] { return client.reconnect(); });
    // This end stays open and sends nothing, so only the 200 ms timeout can end recv_once.
    LoopbackPeer silent(listener.accept_one());
    const Output o = captured([&] { return client.recv_once(); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, "[StratumClient::recv_once] No data from the pool for 0.2 s; the connection is dead\n");
    EXPECT_FALSE(client.is_connected());
}

}  // namespace

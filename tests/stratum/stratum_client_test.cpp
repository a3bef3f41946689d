#include "stratum/stratum_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <thread>

#include "stratum/pool_rotation.h"
#include "support/loopback_peer.h"
#include "work/current_work.h"
#include "work/share_outbox.h"

namespace {

using nlohmann::json;
using stratum_v1::SessionExtensions;
using stratum_v1::StratumClient;

struct Output {
    bool result;
    std::string out;
    std::string err;
};

template <typename F>
Output captured(F&& action) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool result = action();
    std::string err = testing::internal::GetCapturedStderr();
    return {result, testing::internal::GetCapturedStdout(), std::move(err)};
}

PoolUrl loopback_pool(uint16_t port) { return PoolUrl{"stratum+tcp", "127.0.0.1", port, false}; }

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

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
        const Output connected = captured([&] { return client.connect_to(loopback_pool(listener.port())); });
        ASSERT_TRUE(connected.result);
        EXPECT_EQ(connected.out, "[StratumClient] Opened TCP socket to mining pool!\n");
        pool = std::make_unique<LoopbackPeer>(listener.accept_one());
    }

    Output dispatch() {
        return captured([&] {
            client.dispatch_messages();
            return true;
        });
    }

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
        pool->read_line();
        pool->read_line();
    }

    Output send_shares() {
        return captured([&] {
            client.send_shares();
            return true;
        });
    }

    Share share_for(uint64_t connection, const std::string& nonce) {
        Share share;
        share.connection = connection;
        share.job_id = "j7";
        share.extranonce2 = "00000000";
        share.ntime = "5ba350df";
        share.nonce = nonce;
        return share;
    }

    LoopbackListener listener;
    CurrentWork work;
    ShareOutbox outbox;
    StratumClient client{"wörker\"\\1", "hunter2-secret", work, outbox};
    std::unique_ptr<LoopbackPeer> pool;
};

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
        if (!step.expected_err.empty()) {
            EXPECT_EQ(o.err.substr(o.err.size() - 3), "\n\t\n") << o.err;
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
        }
    }
    EXPECT_EQ(client.queued_messages(), 5u);
}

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
    while (client.queued_messages() == 0)
        o = captured([&] { return client.recv_once(); });
    EXPECT_EQ(o.err, "");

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
    receive("");
    pool->close_now();
    const Output o = captured([&] { return client.recv_once(); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, "[StratumClient::recv_once] Connection closed\n");
    EXPECT_FALSE(client.is_connected());

    outbox.push(share_for(client.connection(), "00000000"));
    EXPECT_EQ(send_shares().err, "[StratumClient::mining_submit] _sock not valid\n");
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
        StratumClient fresh("w", "p", work, outbox);
        captured([&] { return fresh.connect_to(loopback_pool(listener.port())); });
        LoopbackPeer peer(listener.accept_one());
        peer.send_text(result + "\n");
        const Output o = captured([&] { return fresh.mining_subscribe(); });
        EXPECT_FALSE(o.result) << result;
        EXPECT_NE(o.err.find("[StratumClient::mining_subscribe] Unusable subscription"), std::string::npos) << o.err;
        EXPECT_FALSE(fresh.is_connected());
    }
}

TEST_F(StratumClientTest, SubmitsCarryIncreasingIdsAndVerdictsAreCounted) {
    MinerStats stats("generic", 1);
    StopRequest stop;
    client.report_to(Console::unquiet(), stats, stop);
    handshake();
    const char* nonces[] = {"00000000", "00000001", "12345678"};
    for (const char* nonce : nonces)
        outbox.push(share_for(client.connection(), nonce));
    Share rolled = share_for(client.connection(), "0000abcd");
    rolled.version_bits = "00002000";
    outbox.push(rolled);
    EXPECT_EQ(occurrences(send_shares().out, "Submitted share"), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pool->read_line(), "{\"id\":" + std::to_string(2 + i) +
                                         ",\"method\":\"mining.submit\",\"params\":[\"wörker\\\"\\\\1\",\"j7\","
                                         "\"00000000\",\"5ba350df\",\"" + nonces[i] + "\"]}");
    EXPECT_EQ(pool->read_line(), "{\"id\":5,\"method\":\"mining.submit\",\"params\":[\"wörker\\\"\\\\1\",\"j7\","
                                 "\"00000000\",\"5ba350df\",\"0000abcd\",\"00002000\"]}");
    const Output verdicts = receive(R"({"id":2,"result":true,"error":null})" "\n"
                                    R"({"id":3,"result":null,"error":[23,"low difficulty share",null]})" "\n");
    const MinerStatsSnapshot counted = stats.snapshot();
    EXPECT_EQ(counted.shares_accepted, 1u);
    EXPECT_EQ(counted.shares_rejected, 1u);
    EXPECT_NE(verdicts.out.find("Share accepted (request 2)"), std::string::npos);
    EXPECT_NE(verdicts.err.find("Share rejected (request 3): [23,\"low difficulty share\",null]"), std::string::npos);
}

// Quiet: one "[share]" line per verdict with the pool's reason, nothing of
// the protocol; the figures follow the session.
TEST_F(StratumClientTest, QuietSessionReportsVerdictsAndFeedsTheStatistics) {
    std::ostringstream out;
    std::ostringstream err;
    const Console console(out, err, true, false);
    MinerStats stats("generic", 1);
    const StopRequest stop;
    client.report_to(console, stats, stop);
    std::thread answers([&] {
        pool->read_line();
        pool->send_text(R"({"id":0,"result":[[["mining.notify","s1"]],"0a0b0c0d",4],"error":null})" "\n");
        pool->read_line();
        pool->send_text(R"({"id":1,"result":true,"error":null})" "\n");
    });
    const bool started = client.start_session();
    answers.join();
    ASSERT_TRUE(started);
    receive(notify_line("j7", true) + R"({"id":null,"method":"mining.set_difficulty","params":[0.5]})" "\n");
    dispatch();
    for (const char* nonce : {"00000000", "00000001", "00000002"}) {
        Share share = share_for(client.connection(), nonce);
        share.difficulty = 0.5;
        outbox.push(share);
    }
    send_shares();
    receive(R"({"id":2,"result":true,"error":null})" "\n"
            R"({"id":3,"result":null,"error":[23,"low difficulty share",null]})" "\n");
    EXPECT_EQ(out.str(), "[StratumClient] Connected to the pool at 127.0.0.1:" + std::to_string(listener.port()) +
                             "\n[share] accepted 1/1, difficulty 0.5, job j7\n"
                             "[share] rejected 1/2, difficulty 0.5, job j7: low difficulty share\n");
    EXPECT_EQ(err.str(), "");

    // The third verdict is the one a stop waits for.
    pool->send_text(R"({"id":4,"result":true,"error":null})" "\n");
    client.send_last_shares(std::chrono::seconds(5));
    const MinerStatsSnapshot figures = stats.snapshot();
    EXPECT_EQ(figures.shares_sent, 3u);
    EXPECT_EQ(figures.shares_accepted, 2u);
    EXPECT_EQ(figures.shares_rejected, 1u);
    EXPECT_EQ(figures.pool_difficulty, 0.5);
    EXPECT_EQ(figures.job_id, "j7");
    EXPECT_TRUE(figures.pool_connected);
    EXPECT_NE(out.str().find("[share] accepted 2/3"), std::string::npos);
}

// A job's extranonce1 belongs to the connection it came with: its shares
// must not go out on the next one.
TEST_F(StratumClientTest, SharesOfAnEarlierConnectionAreNotSent) {
    handshake();
    const uint64_t first = client.connection();
    pool->close_now();
    captured([&] { return client.recv_once(); });
    captured([&] { return client.reconnect(); });
    LoopbackPeer next(listener.accept_one());
    outbox.push(share_for(first, "0000002a"));
    const Output o = send_shares();
    EXPECT_EQ(o.err, "[StratumClient::mining_submit] Share of a job from an earlier connection not sent\n");
    EXPECT_EQ(o.out, "");

    // Whatever the new connection sends first must not be that share.
    outbox.push(share_for(client.connection(), "0000002b"));
    send_shares();
    EXPECT_NE(next.read_line().find("\"0000002b\""), std::string::npos);
}

// The newest job replaces the current one whatever clean_jobs says; a clean
// one is announced as a restart.
TEST_F(StratumClientTest, NotificationsPublishTheNewestJobAndTheDifficulty) {
    handshake();
    receive(notify_line("a", false) + notify_line("b", false));
    Output o = dispatch();
    EXPECT_NE(o.out.find("Received mining.notify (0 work already in queue)"), std::string::npos);
    EXPECT_NE(o.out.find("Received mining.notify (1 work already in queue)"), std::string::npos);
    EXPECT_EQ(o.out.find("Sending signal to restart miner"), std::string::npos);
    WorkSnapshot now = work.snapshot();
    ASSERT_TRUE(now.job);
    EXPECT_EQ(now.job->get_job_id(), "b");
    EXPECT_EQ(now.connection, client.connection());
    EXPECT_EQ(now.generation, 2u);

    receive(notify_line("c", true));
    o = dispatch();
    EXPECT_NE(o.out.find("[on_new_work] Sending signal to restart miner\n"), std::string::npos);
    EXPECT_EQ(work.snapshot().job->get_job_id(), "c");

    receive(R"({"method":"mining.set_difficulty","params":[1]})" "\n"
            R"({"method":"mining.set_difficulty","params":[0.5]})" "\n"
            R"({"method":"mining.set_difficulty","params":["8"]})" "\n"
            R"({"method":"mining.set_difficulty","params":[-2]})" "\n"
            R"({"method":"mining.set_difficulty","params":[0]})" "\n"
            R"({"method":"mining.set_difficulty","params":[1e-300]})" "\n"
            R"({"method":"mining.set_difficulty","params":[2.3e-10]})" "\n"
            R"({"method":"mining.set_difficulty"})" "\n"
            R"({"method":"client.unknown","params":[]})" "\n"
            R"({"method":"mining.notify","params":[1,2]})" "\n");
    o = dispatch();
    EXPECT_NE(o.out.find("updated to 1\n"), std::string::npos);
    EXPECT_NE(o.out.find("updated to 0.5\n"), std::string::npos);
    EXPECT_EQ(work.snapshot().difficulty, 0.5);
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 8) << o.err;
    EXPECT_EQ(occurrences(o.err, "Ignoring mining.set_difficulty below 2^-32"), 2) << o.err;
    EXPECT_NE(o.err.find("Unexpected message from server: {\"method\":\"client.unknown\",\"params\":[]}"),
              std::string::npos);
    EXPECT_NE(o.err.find("Unexpected input JSON!"), std::string::npos);
    EXPECT_EQ(client.queued_messages(), 0u);
    EXPECT_EQ(work.snapshot().job->get_job_id(), "c");
}

TEST_F(StratumClientTest, DroppedConnectionClearsTheJob) {
    handshake();
    receive(notify_line("a", true));
    dispatch();
    ASSERT_TRUE(work.snapshot().job);
    pool->close_now();
    captured([&] { return client.recv_once(); });
    EXPECT_FALSE(work.snapshot().job);
}

}  // namespace

namespace {

TEST_F(StratumClientTest, RequestsFromThePoolAreAnswered) {
    handshake();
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

    EXPECT_TRUE(captured([&] { return client.reconnect(); }).result);
    LoopbackPeer moved(second.accept_one());
    EXPECT_TRUE(client.is_connected());
}

TEST_F(StratumClientTest, SilentPoolCountsAsDeadConnection) {
    client.set_pool_timeout(std::chrono::milliseconds(200));
    captured([&] { return client.reconnect(); });
    LoopbackPeer silent(listener.accept_one());
    const Output o = captured([&] { return client.recv_once(); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, "[StratumClient::recv_once] No data from the pool for 0.2 s; the connection is dead\n");
    EXPECT_FALSE(client.is_connected());
}

}  // namespace

namespace {

// A pool's end that answers the handshake, byte by byte when asked.
class ScriptedPool {
public:
    explicit ScriptedPool(int fd) : _peer(fd) {}
    std::string expect_line() { return _peer.read_line(); }
    void send(const std::string& text, bool byte_at_a_time = false) {
        if (!byte_at_a_time)
            return _peer.send_text(text);
        for (char c : text) {
            _peer.send_text(std::string(1, c));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    void close_now() { _peer.close_now(); }

private:
    LoopbackPeer _peer;
};

std::string subscribe_reply(int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"result":[[["mining.notify","ab12"]],"0a0b0c0d",4],"error":null})" "\n";
}

class StratumSessionTest : public testing::Test {
protected:
    std::unique_ptr<StratumClient> client_with(SessionExtensions extensions) {
        auto made = std::make_unique<StratumClient>("w", "p", work, outbox, extensions);
        made->set_pool_timeout(std::chrono::seconds(5));
        return made;
    }

    // Runs start_session on a thread while the test plays the pool.
    template <typename Pool>
    Output start(StratumClient& client, Pool&& play) {
        EXPECT_TRUE(captured([&] { return client.connect_to(loopback_pool(listener.port())); }).result);
        pool = std::make_unique<ScriptedPool>(listener.accept_one());
        Output o{};
        std::thread session([&] { o = captured([&] { return client.start_session(); }); });
        play(*pool);
        session.join();
        return o;
    }

    Share share_of_connection(uint64_t connection) {
        Share share;
        share.connection = connection;
        share.job_id = "j7";
        share.extranonce2 = "00000000";
        share.ntime = "5ba350df";
        share.nonce = "00000001";
        return share;
    }

    std::unique_ptr<ScriptedPool> pool;

    LoopbackListener listener;
    CurrentWork work;
    ShareOutbox outbox;
};

TEST_F(StratumSessionTest, ExtensionsComeInOrderAndOnlyConfigureIsAwaited) {
    auto client = client_with({0.001, true, true});
    const Output o = start(*client, [&](ScriptedPool& pool) {
        EXPECT_EQ(pool.expect_line(), R"({"id":0,"method":"mining.configure","params":[["version-rolling"],)"
                                      R"({"version-rolling.mask":"1fffe000","version-rolling.min-bit-count":2}]})");
        pool.send(R"({"id":0,"result":{"version-rolling":true,"version-rolling.mask":"ffffffff"},"error":null})" "\n",
                  true);
        EXPECT_EQ(pool.expect_line(), R"({"id":1,"method":"mining.subscribe","params":["Palvoren/1.0.0"]})");
        pool.send(subscribe_reply(1), true);
        EXPECT_EQ(pool.expect_line(), R"({"id":2,"method":"mining.suggest_difficulty","params":[0.001]})");
        EXPECT_EQ(pool.expect_line(), R"({"id":3,"method":"mining.extranonce.subscribe","params":[]})");
        EXPECT_EQ(pool.expect_line(), R"({"id":4,"method":"mining.authorize","params":["w","p"]})");
        pool.send(R"({"id":3,"result":null,"error":[20,"Not supported.",null]})" "\n"
                  R"({"id":4,"result":true,"error":null})" "\n");
    });
    EXPECT_TRUE(o.result) << o.err;
    EXPECT_NE(o.out.find("Version rolling granted with mask 1fffe000"), std::string::npos) << o.out;
    EXPECT_EQ(work.snapshot().version_mask, 0x1fffe000u);
    EXPECT_EQ(client->session_id(), "ab12");
    EXPECT_EQ(o.err, "[StratumClient::recv_once] The pool refused mining.extranonce.subscribe: "
                     "[20,\"Not supported.\",null]\n");
}

TEST_F(StratumSessionTest, RefusedOrUnreadableConfigureMeansNoRolling) {
    const std::string answers[] = {
        R"({"id":0,"result":null,"error":[20,"unknown method",null]})",
        R"({"id":0,"result":{"version-rolling":false},"error":null})",
        R"({"id":0,"result":{"version-rolling":true,"version-rolling.mask":"zz"},"error":null})",
        R"({"id":0,"result":{"version-rolling":true,"version-rolling.mask":"0000001f"},"error":null})",
    };
    for (const std::string& answer : answers) {
        auto client = client_with({std::nullopt, true, false});
        const Output o = start(*client, [&](ScriptedPool& pool) {
            pool.expect_line();
            pool.send(answer + "\n");
            EXPECT_EQ(pool.expect_line(), R"({"id":1,"method":"mining.subscribe","params":["Palvoren/1.0.0"]})");
            pool.send(subscribe_reply(1));
            pool.expect_line();
            pool.send(R"({"id":2,"result":true,"error":null})" "\n");
        });
        EXPECT_TRUE(o.result) << answer;
        EXPECT_NE(o.err.find("[StratumClient::mining_configure] No version rolling: "), std::string::npos) << o.err;
        EXPECT_EQ(work.snapshot().version_mask, 0u);
    }
}

TEST_F(StratumSessionTest, PoolThatHangsUpOnConfigureIsJoinedAgainWithoutIt) {
    auto client = client_with({std::nullopt, true, false});
    Output o = start(*client, [&](ScriptedPool& pool) {
        pool.expect_line();
        pool.close_now();
    });
    EXPECT_FALSE(o.result);
    EXPECT_NE(o.err.find("The pool closed the connection on mining.configure; reconnecting without version "
                         "rolling"),
              std::string::npos)
        << o.err;
    // Ids go on across connections.
    o = start(*client, [&](ScriptedPool& pool) {
        EXPECT_EQ(pool.expect_line(), R"({"id":1,"method":"mining.subscribe","params":["Palvoren/1.0.0"]})");
        pool.send(subscribe_reply(1));
        EXPECT_EQ(pool.expect_line(), R"({"id":2,"method":"mining.authorize","params":["w","p"]})");
        pool.send(R"({"id":2,"result":true,"error":null})" "\n");
    });
    EXPECT_TRUE(o.result) << o.err;
}

// The old client counted ten receives: a reply in more pieces was never read.
TEST_F(StratumSessionTest, RepliesInManyPiecesAreAwaitedByTimeAndTheSessionIsResumed) {
    auto client = client_with({});
    Output o = start(*client, [&](ScriptedPool& pool) {
        pool.expect_line();
        pool.send(R"({"method":"mining.set_difficulty","params":[2]})" "\n"
                  R"({"id":0,"result":[[["mining.notify","5e55"]],"0a0b0c0d",4],"error":null})" "\n",
                  true);
        pool.expect_line();
        pool.send(R"({"id":1,"result":true,"error":null})" "\n", true);
    });
    EXPECT_TRUE(o.result);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(client->xnonce1(), "0a0b0c0d");
    EXPECT_EQ(client->queued_messages(), 1u);

    o = start(*client, [&](ScriptedPool& pool) {
        EXPECT_EQ(pool.expect_line(), R"({"id":2,"method":"mining.subscribe","params":["Palvoren/1.0.0","5e55"]})");
        pool.send(R"({"id":2,"result":[[["mining.notify","5e55"]],"0a0b0c0d",4],"error":null})" "\n");
        pool.expect_line();
        pool.send(R"({"id":3,"result":true,"error":null})" "\n");
    });
    EXPECT_NE(o.out.find("Session 5e55 resumed with the same extranonce1"), std::string::npos) << o.out;
}

// A share that would make a block outlives the connection that lost its
// verdict, but goes out again only where the pool can still take it.
TEST_F(StratumSessionTest, BlockCandidateIsSentAgainOnceOnAResumedSessionWithItsJob) {
    const struct {
        std::string xnonce1_after;
        std::string job_after;
        bool sent_again;
        std::string line;
    } cases[] = {
        {"0a0b0c0d", "j7", true, "Block candidate 00000000000000000000000000000000000000000000000000000000000000ab "
                                 "sent again on the resumed session"},
        {"0a0b0c0d", "j8", false, "not sent again: its job is no longer the newest"},
        {"99999999", "j7", false, "not sent again: the pool gave another extranonce1"},
    };
    const std::string block_hash = std::string(62, '0') + "ab";
    for (const auto& c : cases) {
        std::ostringstream out;
        std::ostringstream err;
        const Console console(out, err, true, false);
        MinerStats stats("generic", 1);
        const StopRequest stop;
        auto client = client_with({});
        client->report_to(console, stats, stop);
        start(*client, [&](ScriptedPool& pool) {
            pool.expect_line();
            pool.send(R"({"id":0,"result":[[["mining.notify","5e55"]],"0a0b0c0d",4],"error":null})" "\n");
            pool.expect_line();
            pool.send(R"({"id":1,"result":true,"error":null})" "\n");
        });
        pool->send(notify_line("j7", true));
        client->recv_once();
        client->dispatch_messages();
        Share candidate;
        candidate.connection = client->connection();
        candidate.job_id = "j7";
        candidate.extranonce2 = "00000000";
        candidate.ntime = "5ba350df";
        candidate.nonce = "0000002a";
        candidate.block_hash = block_hash;
        outbox.push(candidate);
        outbox.push(share_of_connection(client->connection()));
        client->send_shares();
        const std::string submitted = pool->expect_line();
        EXPECT_NE(submitted.find("\"0000002a\""), std::string::npos) << submitted;
        EXPECT_NE(out.str().find("Block candidate " + block_hash + " in job \"j7\""), std::string::npos) << out.str();
        pool->expect_line();

        pool->close_now();
        client->recv_once();
        EXPECT_NE(err.str().find("Block candidate " + block_hash + " kept"), std::string::npos) << err.str();
        start(*client, [&](ScriptedPool& pool) {
            pool.expect_line();
            pool.send(R"({"id":4,"result":[[["mining.notify","5e55"]],")" + c.xnonce1_after +
                      R"(",4],"error":null})" "\n");
            pool.expect_line();
            pool.send(R"({"id":5,"result":true,"error":null})" "\n");
        });
        pool->send(notify_line(c.job_after, true) + notify_line(c.job_after, false));
        client->recv_once();
        client->dispatch_messages();
        EXPECT_NE((out.str() + err.str()).find(c.line), std::string::npos) << out.str() << err.str();
        // Sent once at most, whatever follows; only the candidate, not the plain share.
        outbox.push(share_of_connection(client->connection()));
        client->send_shares();
        const std::string first = pool->expect_line();
        EXPECT_EQ(first.find("\"0000002a\"") != std::string::npos, c.sent_again) << first;
        if (c.sent_again) {
            EXPECT_NE(pool->expect_line().find("\"00000001\""), std::string::npos);
        }
        BlockCounts blocks = stats.snapshot().blocks;
        EXPECT_EQ(blocks.found, 1u);
        EXPECT_EQ(blocks.submitted, 1u);
        EXPECT_EQ(blocks.stale, c.sent_again ? 0u : 1u);
        if (!c.sent_again)
            continue;
        // Unanswered again: the pool had its chance.
        pool->close_now();
        client->recv_once();
        EXPECT_NE(err.str().find("Block candidate " + block_hash + " unanswered twice; not sent again"),
                  std::string::npos)
            << err.str();
        blocks = stats.snapshot().blocks;
        EXPECT_EQ(blocks.stale, 1u);
    }
}

TEST_F(StratumSessionTest, NewExtranonceAndVersionMaskApplyToWhatFollows) {
    auto client = client_with({std::nullopt, true, true});
    start(*client, [&](ScriptedPool& pool) {
        pool.expect_line();
        pool.send(R"({"id":0,"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"},"error":null})" "\n");
        pool.expect_line();
        pool.send(subscribe_reply(1));
        pool.expect_line();
        pool.expect_line();
        pool.send(R"({"id":3,"result":true,"error":null})" "\n");
    });
    const auto feed = [&](const std::string& text) {
        client->receive_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        return captured([&] {
            client->dispatch_messages();
            return true;
        });
    };
    Output o = feed(R"({"id":null,"method":"mining.set_extranonce","params":["f00d",2]})" "\n" + notify_line("x", true));
    EXPECT_NE(o.out.find("Received mining.set_extranonce: extranonce1 f00d, extranonce2 size 2"), std::string::npos);
    EXPECT_EQ(work.snapshot().job->xnonce1(), "f00d");
    EXPECT_EQ(work.snapshot().job->xnonce2_hex(), "0000");
    EXPECT_EQ(work.snapshot().job->coinbase(), (std::vector<uint8_t>{0xaa, 0xbb, 0xf0, 0x0d, 0, 0, 0xcc, 0xdd}));

    const std::string refused[] = {
        R"({"method":"mining.set_extranonce","params":["f0f",2]})",
        R"({"method":"mining.set_extranonce","params":["f00d"]})",
        R"({"method":"mining.set_extranonce","params":["f00d",-1]})",
        R"({"method":"mining.set_extranonce","params":["f00d",1000]})",
    };
    for (const std::string& message : refused) {
        o = feed(message + "\n");
        EXPECT_NE(o.err.find("Refused mining.set_extranonce: "), std::string::npos) << message;
        EXPECT_EQ(client->xnonce1(), "f00d");
        EXPECT_EQ(client->xnonce2_size(), 2u);
    }

    o = feed(R"({"method":"mining.set_version_mask","params":["ffffff00"]})" "\n"
             R"({"method":"mining.set_version_mask","params":[7]})" "\n");
    EXPECT_NE(o.out.find("Received mining.set_version_mask updated to 1fffe000"), std::string::npos);
    EXPECT_NE(o.err.find("Ignoring mining.set_version_mask without a hex mask"), std::string::npos);
    feed(R"({"method":"mining.set_version_mask","params":["00e000"]})" "\n");
    EXPECT_EQ(work.snapshot().version_mask, 0x0000e000u);
}

TEST_F(StratumSessionTest, SharesOverFiftyASecondAreHeldBackAndReported) {
    auto client = client_with({});
    start(*client, [&](ScriptedPool& pool) {
        pool.expect_line();
        pool.send(subscribe_reply(0));
        pool.expect_line();
        pool.send(R"({"id":1,"result":true,"error":null})" "\n");
    });
    for (int i = 0; i < 150; ++i) {
        Share share;
        share.connection = client->connection();
        share.job_id = "j";
        share.nonce = "00000000";
        outbox.push(share);
    }
    const Output o = captured([&] {
        client->send_shares();
        return true;
    });
    // The burst, and whatever the bucket refilled while they went out.
    const size_t sent = occurrences(o.out, "Submitted share");
    EXPECT_GE(sent, 100u);
    EXPECT_LE(sent, 105u);
    EXPECT_EQ(o.err, "[StratumClient::mining_submit] " + std::to_string(150 - sent) +
                         " shares not sent: over 50 a second\n");
}

// The pool's side of one session: subscribe and authorize answered, the two
// requests kept.
std::vector<std::string> answer_session(LoopbackPeer& peer, const std::string& xnonce1) {
    std::vector<std::string> lines;
    for (const std::string& result : {R"([[["mining.notify","s-)" + xnonce1 + R"("]],")" + xnonce1 + R"(",4])",
                                      std::string("true")}) {
        lines.push_back(peer.read_line());
        const json request = json::parse(lines.back(), nullptr, false);
        const std::string id = request.is_object() ? request.value("id", json()).dump() : "null";
        peer.send_text(R"({"id":)" + id + R"(,"result":)" + result + R"(,"error":null})" "\n");
    }
    return lines;
}

std::vector<std::string> serve_session(LoopbackListener& listener) {
    LoopbackPeer peer(listener.accept_one());
    return answer_session(peer, "0a0b0c0d");
}

PoolEntry loopback_pool(uint16_t port, const std::string& user, const std::string& password) {
    return {"stratum+tcp://127.0.0.1:" + std::to_string(port), {"stratum+tcp", "127.0.0.1", port, false}, user,
            password};
}

// Pool 1 fails once and moves the session to pool 2; pool 1 then takes a
// trial session and gets the real one back, each pool with its credentials.
TEST(StratumClientPoolsTest, FailsOverToTheBackupAndBackWithEachPoolsCredentials) {
    LoopbackListener first, backup;
    std::vector<std::string> first_trial, first_real, backup_lines;
    bool backup_dropped = false;
    std::thread first_pool([&] {
        LoopbackPeer(first.accept_one()).close_now();
        first_trial = serve_session(first);
        LoopbackPeer peer(first.accept_one());
        first_real = answer_session(peer, "0a0b0c0d");
        peer.read_line();
    });
    std::thread backup_pool([&] {
        LoopbackPeer peer(backup.accept_one());
        backup_lines = answer_session(peer, "01020304");
        backup_dropped = peer.read_line().empty();
    });
    PoolRotation rotation({loopback_pool(first.port(), "w1", "p1"), loopback_pool(backup.port(), "w2", "p2")}, 1,
                          std::chrono::seconds(0));
    CurrentWork work;
    ShareOutbox outbox;
    auto client = std::make_unique<StratumClient>("", "", work, outbox);
    client->set_pool_timeout(std::chrono::seconds(5));
    client->use_pools(rotation, ConnectionSettings{});

    const Output failed = captured([&] { return client->open_session(); });
    EXPECT_FALSE(failed.result);
    EXPECT_NE(failed.out.find("Switching to pool 2: stratum+tcp://127.0.0.1:" + std::to_string(backup.port())),
              std::string::npos);
    EXPECT_TRUE(captured([&] { return client->open_session(); }).result);
    EXPECT_TRUE(client->is_authorized());
    EXPECT_EQ(client->xnonce1(), "01020304");

    const Output back = captured([&] {
        client->run_once(std::chrono::milliseconds(0));
        return client->is_authorized();
    });
    EXPECT_TRUE(back.result) << back.out << back.err;
    EXPECT_NE(back.out.find("Switching to pool 1: stratum+tcp://127.0.0.1:" + std::to_string(first.port())),
              std::string::npos);
    EXPECT_EQ(client->xnonce1(), "0a0b0c0d");
    client.reset();
    first_pool.join();
    backup_pool.join();
    EXPECT_EQ(rotation.current(), 0u);
    ASSERT_EQ(backup_lines.size(), 2u);
    EXPECT_NE(backup_lines[1].find(R"("params":["w2","p2"])"), std::string::npos) << backup_lines[1];
    EXPECT_TRUE(backup_dropped);
    for (const std::vector<std::string>* lines : {&first_trial, &first_real}) {
        ASSERT_EQ(lines->size(), 2u);
        // A session id of the backup pool is never offered to this one.
        EXPECT_NE((*lines)[0].find(R"("method":"mining.subscribe")"), std::string::npos);
        EXPECT_EQ((*lines)[0].find("s-01020304"), std::string::npos) << (*lines)[0];
        EXPECT_NE((*lines)[1].find(R"("params":["w1","p1"])"), std::string::npos) << (*lines)[1];
    }
}

}  // namespace

#include "stratum/stratum_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "stratum/pool_rotation.h"
#include "support/loopback_peer.h"
#include "support/stratum_lines.h"
#include "work/current_work.h"
#include "work/share_outbox.h"

namespace {

using nlohmann::json;
using stratum_v1::StratumClient;
using Clock = std::chrono::steady_clock;

// The pool's side of a handshake: subscribe and authorize answered, the two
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

PoolEntry loopback_pool(uint16_t port, const std::string& user, const std::string& password) {
    return {"stratum+tcp://127.0.0.1:" + std::to_string(port), {"stratum+tcp", "127.0.0.1", port, false}, user,
            password};
}

template <typename Condition>
bool eventually(Condition condition) {
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(15);
    while (!condition()) {
        if (Clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The network loop on its own thread, as the miner runs it.
class StratumClientTest : public testing::Test {
protected:
    void run(PoolRotation& rotation) {
        client.set_pool_timeout(std::chrono::seconds(20));
        client.report_to(console, stats, stop);
        client.use_pools(rotation, ConnectionSettings{});
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        _loop = std::thread([this] { client.run(); });
    }

    void stop_loop() {
        stop.request();
        _loop.join();
        printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr() + out.str() +
                  err.str();
    }

    bool job_is(const std::string& id) {
        const WorkSnapshot snapshot = work.snapshot();
        return snapshot.job && snapshot.job->get_job_id() == id;
    }

    std::ostringstream out;
    std::ostringstream err;
    const Console console{out, err, false, false};
    MinerStats stats{"generic", 1};
    StopRequest stop;
    CurrentWork work;
    ShareOutbox outbox;
    StratumClient client{work, outbox};
    std::string printed;

private:
    std::thread _loop;
};

// Pool 1 fails once and the loop moves to pool 2; pool 1 then takes a trial
// session, sends a job and gets the miner back, each pool with its
// credentials and never the other's session id.
TEST_F(StratumClientTest, FailsOverToTheBackupAndBackWithEachPoolsCredentials) {
    LoopbackListener first, backup;
    std::vector<std::string> first_trial, backup_lines;
    std::atomic<bool> backup_dropped = false;
    std::thread first_pool([&] {
        LoopbackPeer(first.accept_one()).close_now();
        LoopbackPeer peer(first.accept_one());
        first_trial = answer_session(peer, "0a0b0c0d");
        peer.send_text(notify_line("from-first"));
        peer.read_line();
    });
    std::thread backup_pool([&] {
        LoopbackPeer peer(backup.accept_one());
        backup_lines = answer_session(peer, "01020304");
        peer.send_text(notify_line("from-backup"));
        backup_dropped = peer.read_line().empty();
    });
    PoolRotation rotation({loopback_pool(first.port(), "w1", "p1"), loopback_pool(backup.port(), "w2", "p2")}, 1,
                          std::chrono::seconds(0));
    run(rotation);
    EXPECT_TRUE(eventually([&] { return job_is("from-first"); }));
    stop_loop();
    first_pool.join();
    backup_pool.join();

    EXPECT_EQ(rotation.current(), 0u);
    EXPECT_NE(printed.find("Switching to pool 2: stratum+tcp://127.0.0.1:" + std::to_string(backup.port())),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Switching to pool 1: stratum+tcp://127.0.0.1:" + std::to_string(first.port())),
              std::string::npos)
        << printed;
    ASSERT_EQ(backup_lines.size(), 2u);
    EXPECT_NE(backup_lines[1].find(R"("params":["w2","p2"])"), std::string::npos) << backup_lines[1];
    EXPECT_TRUE(backup_dropped);
    ASSERT_EQ(first_trial.size(), 2u);
    EXPECT_NE(first_trial[0].find(R"("method":"mining.subscribe")"), std::string::npos);
    EXPECT_EQ(first_trial[0].find("s-01020304"), std::string::npos) << first_trial[0];
    EXPECT_NE(first_trial[1].find(R"("params":["w1","p1"])"), std::string::npos) << first_trial[1];
}

// A failback period tries every preferred pool in turn: the first being
// down does not keep the miner off the second.
TEST_F(StratumClientTest, EachPreferredPoolIsTriedInTurn) {
    LoopbackListener first, second, third;
    std::thread first_pool([&] {
        for (int i = 0; i < 2; ++i)
            LoopbackPeer(first.accept_one()).close_now();
    });
    std::thread second_pool([&] {
        LoopbackPeer(second.accept_one()).close_now();
        LoopbackPeer peer(second.accept_one());
        answer_session(peer, "0a0b0c0d");
        peer.send_text(notify_line("from-second"));
        peer.read_line();
    });
    std::thread third_pool([&] {
        LoopbackPeer peer(third.accept_one());
        answer_session(peer, "01020304");
        peer.send_text(notify_line("from-third"));
        peer.read_line();
    });
    PoolRotation rotation({loopback_pool(first.port(), "w1", "p1"), loopback_pool(second.port(), "w2", "p2"),
                           loopback_pool(third.port(), "w3", "p3")},
                          1, std::chrono::seconds(0));
    run(rotation);
    EXPECT_TRUE(eventually([&] { return job_is("from-second"); }));
    stop_loop();
    first_pool.join();
    second_pool.join();
    third_pool.join();
    EXPECT_EQ(rotation.current(), 1u);
    EXPECT_NE(printed.find("Pool 1 is not back yet"), std::string::npos) << printed;
}

// A preferred pool that takes the connection and never answers holds
// nothing: the backup's shares still go out, and a stop ends the loop.
TEST_F(StratumClientTest, BackupSendsSharesWhileATrialOfTheFirstPoolHangs) {
    LoopbackListener first, backup;
    std::atomic<bool> trial_connected = false;
    std::atomic<bool> test_over = false;
    std::string submitted;
    std::thread first_pool([&] {
        LoopbackPeer(first.accept_one()).close_now();
        LoopbackPeer silent(first.accept_one());
        trial_connected = true;
        while (!test_over)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    std::thread backup_pool([&] {
        LoopbackPeer peer(backup.accept_one());
        answer_session(peer, "01020304");
        peer.send_text(notify_line("b1"));
        submitted = peer.read_line();
    });
    PoolRotation rotation({loopback_pool(first.port(), "w1", "p1"), loopback_pool(backup.port(), "w2", "p2")}, 1,
                          std::chrono::seconds(0));
    run(rotation);
    ASSERT_TRUE(eventually([&] { return trial_connected && job_is("b1"); }));
    Share share;
    share.connection = work.snapshot().connection;
    share.job_id = "b1";
    share.extranonce2 = {0, 0, 0, 0};
    share.ntime = 0x5ba350df;
    share.nonce = 0x2a;
    outbox.push(share);
    backup_pool.join();
    stop_loop();
    EXPECT_TRUE(client.trying_failback()) << "the trial was still waiting";
    test_over = true;
    first_pool.join();
    EXPECT_NE(submitted.find(R"("method":"mining.submit")"), std::string::npos) << submitted;
    EXPECT_NE(submitted.find("0000002a"), std::string::npos) << submitted;
    EXPECT_EQ(rotation.current(), 1u);
}

// client.reconnect with no wait, on every connection: obeyed at once the
// first time, then only after a doubling back-off.
TEST_F(StratumClientTest, ReconnectRequestsArePacedByAGrowingBackOff) {
    LoopbackListener pool;
    std::vector<Clock::time_point> connected;
    std::thread pool_side([&] {
        for (int i = 0; i < 4; ++i) {
            LoopbackPeer peer(pool.accept_one());
            connected.push_back(Clock::now());
            answer_session(peer, "01020304");
            peer.send_text(R"({"id":9,"method":"client.reconnect","params":[]})" "\n");
            peer.read_line();
        }
    });
    PoolRotation rotation({loopback_pool(pool.port(), "w", "p")}, 1, std::chrono::seconds(0));
    run(rotation);
    pool_side.join();
    stop_loop();
    ASSERT_EQ(connected.size(), 4u);
    const auto gap = [&](size_t i) { return connected[i + 1] - connected[i]; };
    EXPECT_LT(gap(0), std::chrono::milliseconds(900)) << printed;
    EXPECT_GE(gap(1), std::chrono::milliseconds(1000));
    EXPECT_GE(gap(2), std::chrono::milliseconds(2000));
    EXPECT_NE(printed.find("Pool asked to reconnect to 127.0.0.1:" + std::to_string(pool.port()) + " in 0 s"),
              std::string::npos);
}

}  // namespace

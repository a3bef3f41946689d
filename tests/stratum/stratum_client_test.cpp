/*
 * Runs the client's network loop against loopback sockets: threads play the pools, the fixture
 * runs the loop on its own thread, and the test body waits for a job, pushes a share into the
 * outbox and checks what the backup pool read. The work, the outbox, the stop request and the
 * rotation are shared with the loop thread. The loop must be joined before its output is read, and
 * the pool threads before the locals they capture go out of scope.
 */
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

// The pool's side of a handshake: subscribe and authorize answered.
void answer_session(LoopbackPeer& peer, const std::string& xnonce1) {
    // The subscription result has to come first, as each result answers one request line. For
    // "01020304" it carries session id "s-01020304", extranonce1 "01020304" and an extranonce2
    // size of 4.
    for (const std::string& result : {R"([[["mining.notify","s-)" + xnonce1 + R"("]],")" + xnonce1 + R"(",4])",
                                      std::string("true")}) {
        // Parsing without exceptions turns a bad line into a discarded value, which is no object,
        // so the reply goes out with id null. A throw here would escape the pool's thread and end
        // the process.
        const json request = json::parse(peer.read_line(), nullptr, false);
        const std::string id = request.is_object() ? request.value("id", json()).dump() : "null";
        peer.send_text(R"({"id":)" + id + R"(,"result":)" + result + R"(,"error":null})" "\n");
    }
}

PoolEntry loopback_pool(uint16_t port, const std::string& user, const std::string& password) {
    return {"stratum+tcp://127.0.0.1:" + std::to_string(port), {"stratum+tcp", "127.0.0.1", port, false, {}}, user,
            password};
}

// Polls on the calling thread, so what the condition reads must allow for changes by other threads
// meanwhile, as an atomic or a work snapshot does.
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

// The client on the network loop on its own thread, as the miner runs it,
// against real sockets. The policy itself (failover, trials, back-offs, the
// share queue) is tested on the pure supervisor in pool_supervisor_test.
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
    // stop_loop() must have joined this before the fixture goes: destroying a joinable thread
    // terminates the process.
    std::thread _loop;
};

// A preferred pool that takes the connection and never answers holds
// nothing: the backup's shares still go out, and a stop ends the loop.
TEST_F(StratumClientTest, BackupSendsSharesWhileATrialOfTheFirstPoolHangs) {
    LoopbackListener first, backup;
    std::atomic<bool> trial_connected = false;
    std::atomic<bool> test_over = false;
    std::string submitted;
    std::thread first_pool([&] {
        // The first connection is dropped at once, which sends the client on to the backup. The
        // second is the later trial, held open without a reply until the test is over.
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
    // Waits until the backup has read a line after its handshake, so the loop is not stopped
    // before the share is out. The join also makes submitted readable from this thread.
    backup_pool.join();
    stop_loop();
    EXPECT_TRUE(client.trying_failback()) << "the trial was still waiting";
    test_over = true;
    first_pool.join();
    EXPECT_NE(submitted.find(R"("method":"mining.submit")"), std::string::npos) << submitted;
    EXPECT_NE(submitted.find("0000002a"), std::string::npos) << submitted;
    // Index 1 is the backup: a trial that hangs does not change the pool in use.
    EXPECT_EQ(rotation.current(), 1u);
}

}  // namespace

/*
 * Runs the long poll against loopback peers that stay silent, hold the request, answer with an
 * error or are gone. watch() starts a call in the background, the wake descriptor turns readable
 * when there is news, and take() hands that news over. stop() must cut the call short at any stage
 * without reporting a failure.
 */
#include "node/template_long_poll.h"

#include <poll.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback_peer.h"

namespace {

using namespace std::chrono_literals;

const NodeCredentials credentials{"miner", "hunter2-secret", ""};

NodeEndpoint loopback(uint16_t port) { return {"127.0.0.1", port}; }

// poll() returns 1 when the descriptor is ready, 0 on timeout and -1 on error, so the last two
// both read as not woken.
bool woken_within(const TemplateLongPoll& poll_thread, std::chrono::milliseconds wait) {
    pollfd ready{poll_thread.wake_fd(), POLLIN, 0};
    return poll(&ready, 1, int(wait.count())) == 1;
}

// True when stop() returned within the wait; a long poll it failed to cut
// would hold it for the full read timeout of ten minutes.
bool stops_within(TemplateLongPoll& poll_thread, std::chrono::seconds wait) {
    // A future from std::async waits for its task when destroyed. If stop() hangs, the function
    // still returns only after it ends, so the lambda's reference stays valid and the failure
    // shows up late.
    std::future<void> stopped = std::async(std::launch::async, [&poll_thread] { poll_thread.stop(); });
    return stopped.wait_for(wait) == std::future_status::ready;
}

// Reads one HTTP request's head; the long poll's body is not needed.
void read_request_head(LoopbackPeer& node) {
    // The head ends at a blank line, which is accepted with or without its carriage return.
    for (std::string line = node.read_line(); !line.empty() && line != "\r"; line = node.read_line()) {
    }
}

TEST(TemplateLongPoll, StopCutsALongPollWhateverItsStage) {
    // Before the request leaves, while it connects, and while the node holds it.
    for (const int delay_ms : {0, 1, 5}) {
        // Nothing accepts here, but the kernel can complete the connection from the listen
        // backlog, so the call may get as far as waiting for a reply.
        LoopbackListener silent_node;
        TemplateLongPoll long_poll(loopback(silent_node.port()), credentials);
        long_poll.watch("tip-1");
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ASSERT_TRUE(stops_within(long_poll, 10s)) << "stop after " << delay_ms << " ms";
    }
    LoopbackListener holding_node;
    TemplateLongPoll long_poll(loopback(holding_node.port()), credentials);
    long_poll.watch("tip-1");
    LoopbackPeer node(holding_node.accept_one());
    // Once the head has been read, the call is known to have reached the node and to be waiting
    // for an answer, so stop() meets it in that stage rather than by chance of timing.
    read_request_head(node);
    ASSERT_TRUE(stops_within(long_poll, 10s));
    EXPECT_FALSE(long_poll.take().failure) << "a cut call is not the node's failure";
}

TEST(TemplateLongPoll, FailuresReachTheSessionAsNews) {
    // The Content-Length of 71 is the exact size of the JSON body in the second row; a change to
    // the body needs a new count.
    const struct {
        const char* reply;
        RpcOutcome outcome;
        const char* message;
    } cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", RpcOutcome::unauthorized,
         "RPC authentication failed"},
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 71\r\n\r\n"
         R"({"result":null,"error":{"code":-10,"message":"in initial sync"},"id":1})",
         RpcOutcome::rpc_error, "node error: in initial sync (code -10)"},
    };
    for (const auto& c : cases) {
        LoopbackListener listener;
        TemplateLongPoll long_poll(loopback(listener.port()), credentials);
        long_poll.watch("tip-1");
        LoopbackPeer node(listener.accept_one());
        read_request_head(node);
        node.send_text(c.reply);
        // The reply is handled in the background, so take() has to wait for the wake-up; calling
        // it right after send_text would race with the call.
        ASSERT_TRUE(woken_within(long_poll, 10s)) << c.message;
        const LongPollNews news = long_poll.take();
        EXPECT_FALSE(news.result);
        ASSERT_TRUE(news.failure) << c.message;
        EXPECT_EQ(news.failure->outcome, c.outcome);
        EXPECT_EQ(news.failure->message, c.message);
    }
}

TEST(TemplateLongPoll, AnUnreachableNodeIsReported) {
    uint16_t port = 0;
    {
        // The listener exists just to obtain a port number. It is closed at the end of the scope,
        // so the connection that follows finds nobody listening there.
        const LoopbackListener closed_again;
        port = closed_again.port();
    }
    TemplateLongPoll long_poll(loopback(port), credentials);
    long_poll.watch("tip-1");
    ASSERT_TRUE(woken_within(long_poll, 10s));
    const LongPollNews news = long_poll.take();
    ASSERT_TRUE(news.failure);
    EXPECT_EQ(news.failure->outcome, RpcOutcome::unreachable);
    EXPECT_NE(news.failure->message.find("unreachable"), std::string::npos) << news.failure->message;
}

}  // namespace

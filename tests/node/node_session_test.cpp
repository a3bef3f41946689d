#include "node/node_session.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = NodeSession::Clock;

const NodeEndpoint endpoint{"127.0.0.1", 18443};
const NodeCredentials login{"miner", "hunter2", ""};

std::string http_reply(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
}

TEST(NodeSession, ACallIsOnePostWithBasicAuthAndItsLength) {
    NodeSession session(endpoint);
    const std::string request =
        session.begin(login, "getbestblockhash", nlohmann::json::array(), Clock::time_point() + 60s);
    const size_t body_at = request.find("\r\n\r\n") + 4;
    const std::string body = request.substr(body_at);
    EXPECT_TRUE(request.starts_with("POST / HTTP/1.1\r\n"));
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1:18443\r\n"), std::string::npos);
    // base64("miner:hunter2")
    EXPECT_NE(request.find("\r\nAuthorization: Basic bWluZXI6aHVudGVyMg==\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(body)["method"], "getbestblockhash");
    EXPECT_TRUE(session.busy());
}

// Each reply, fed in two pieces, as the node's answers arrive.
TEST(NodeSession, RepliesBecomeOutcomesWithOneLine) {
    const struct {
        const char* name;
        std::string bytes;
        RpcOutcome outcome;
        std::string message;
        bool reusable;
    } rows[] = {
        {"result", http_reply(200, R"({"result":"00ff","error":null,"id":1})"), RpcOutcome::result, "", true},
        {"node error", http_reply(500, R"({"result":null,"error":{"code":-10,"message":"in IBD"},"id":1})"),
         RpcOutcome::rpc_error, "node error: in IBD (code -10)", true},
        {"401", http_reply(401, "", "WWW-Authenticate: Basic realm=\"jsonrpc\"\r\n"), RpcOutcome::unauthorized,
         "RPC authentication failed", true},
        {"not json-rpc", http_reply(200, "<html>"), RpcOutcome::bad_reply,
         "node replied HTTP 200 without a JSON-RPC answer: \"<html>\"", true},
        {"closing reply", http_reply(200, R"({"result":1,"error":null})", "Connection: close\r\n"),
         RpcOutcome::result, "", false},
        {"malformed", "HTTP/1.1 2xx OK\r\n\r\n", RpcOutcome::bad_reply,
         "node 127.0.0.1:18443 sent a malformed HTTP reply: the status line has no three-digit status", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NodeSession session(endpoint);
        session.begin(login, "getbestblockhash", nlohmann::json::array(), Clock::time_point() + 60s);
        const size_t half = row.bytes.size() / 2;
        std::optional<RpcReply> reply = session.receive(row.bytes.substr(0, half));
        if (!reply)
            reply = session.receive(row.bytes.substr(half));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->outcome, row.outcome);
        EXPECT_EQ(reply->message, row.message);
        EXPECT_EQ(session.reusable(), row.reusable);
        EXPECT_FALSE(session.busy());
    }
}

TEST(NodeSession, ACallEndsUnansweredAtItsDeadlineOrWhenTheConnectionGoes) {
    NodeSession session(endpoint);
    const Clock::time_point start = Clock::time_point() + 1h;
    session.begin(login, "getblocktemplate", nlohmann::json::array(), start + 60s);
    EXPECT_EQ(session.deadline(), start + 60s);
    EXPECT_FALSE(session.expire(start + 59s));
    const std::optional<RpcReply> late = session.expire(start + 60s);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->outcome, RpcOutcome::unreachable);
    EXPECT_EQ(late->message, "node 127.0.0.1:18443 unreachable: no answer in time");
    EXPECT_EQ(session.deadline(), Clock::time_point::max());

    session.begin(login, "getblocktemplate", nlohmann::json::array(), start + 60s);
    EXPECT_FALSE(session.receive("HTTP/1.1 200 OK\r\nContent-Le"));
    EXPECT_TRUE(session.answer_begun());
    const RpcReply cut = session.connection_lost("the node closed the connection");
    EXPECT_EQ(cut.outcome, RpcOutcome::unreachable);
    EXPECT_EQ(cut.message, "node 127.0.0.1:18443 unreachable: the node closed the connection");
    EXPECT_FALSE(session.reusable());
}

}  // namespace

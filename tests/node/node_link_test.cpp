#include "node/node_link.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "chain/bitcoin_address.h"
#include "chain/block_template.h"
#include "chain/solo_block.h"
#include "crypto/sha256.h"
#include "crypto/share_target.h"
#include "net/network_loop.h"
#include "support/child_process.h"
#include "support/loopback_peer.h"

namespace {

using namespace std::chrono_literals;

const std::string node_script = PALVOREN_SOURCE_DIR "/tools/test_node.py";

// A node link driven on a loop of its own until each call's reply: the
// calls of the old blocking client, for tests against a real node.
class NodeRpc : public LoopClient {
public:
    NodeRpc(const NodeEndpoint& endpoint, NodeCredentials credentials) : _link(endpoint, credentials, {}) {}

    RpcReply get_block_template(const std::string& longpoll_id = {}) {
        nlohmann::json request = {{"rules", {"segwit"}}};
        if (!longpoll_id.empty())
            request["longpollid"] = longpoll_id;
        return call("getblocktemplate", nlohmann::json::array({request}));
    }
    RpcReply get_best_block_hash() { return call("getbestblockhash", nlohmann::json::array()); }
    RpcReply submit_block(const std::string& hex) { return call("submitblock", nlohmann::json::array({hex})); }
    void limit_wait(std::chrono::milliseconds wait) { _timeout = wait; }

    void before_wait(Clock::time_point) override {}
    void watch(PollSet& set) const override { _link.watch(set); }
    Clock::time_point deadline() const override { return _link.deadline(); }
    void after_wait(const PollSet& set, Clock::time_point now) override {
        if (std::optional<RpcReply> reply = _link.advance(set, now))
            _reply = std::move(reply);
    }

private:
    RpcReply call(const std::string& method, const nlohmann::json& params) {
        _reply.reset();
        _link.call(method, params, _timeout, Clock::now());
        NetworkLoop(std::chrono::milliseconds(50)).run_until(*this, Clock::now() + _timeout + 10s,
                                                             [this] { return _reply.has_value(); });
        EXPECT_TRUE(_reply) << "no reply by the deadline";
        return _reply.value_or(RpcReply());
    }

    NodeLink _link;
    std::chrono::milliseconds _timeout = 60s;
    std::optional<RpcReply> _reply;
};

// tools/test_node.py on a free port (or the given one).
class TestNode {
public:
    explicit TestNode(std::vector<std::string> options, uint16_t port = 0) {
        // -S: no site packages, so the node proves it needs only the standard library.
        std::vector<std::string> argv = {PALVOREN_PYTHON, "-S", node_script, "--port", std::to_string(port)};
        argv.insert(argv.end(), options.begin(), options.end());
        process = std::make_unique<ChildProcess>(argv);
        const bool listening = process->wait_for_stdout("\n", 10s);
        const size_t colon = process->out().find("LISTENING 127.0.0.1:");
        if (!listening || colon == std::string::npos)
            ADD_FAILURE() << "the test node did not start: " << process->err();
        else
            this->port = uint16_t(std::stoi(process->out().substr(colon + 20)));
    }

    NodeEndpoint endpoint() const { return {"127.0.0.1", port}; }
    bool wait_for(const std::string& text) { return process->wait_for_stdout(text, 10s); }
    const std::string& out() const { return process->out(); }
    void stop() { process->stop(SIGTERM); }

    uint16_t port = 0;

private:
    std::unique_ptr<ChildProcess> process;
};

const NodeCredentials user_password{"miner", "hunter2-secret", ""};
const std::vector<std::string> user_password_options = {"--rpc-user", "miner", "--rpc-password", "hunter2-secret"};

std::vector<std::string> with_login(std::initializer_list<std::string> options) {
    std::vector<std::string> all = user_password_options;
    all.insert(all.end(), options);
    return all;
}

// Scans nonces until the header meets the block's own target.
BitcoinBlockHeader mine(const SoloBlock& block) {
    uint32_t target[8];
    bits_to_target(block.bits(), target);
    BitcoinBlockHeader header = block.header_template();
    for (uint32_t nonce = 0;; ++nonce) {
        header.set_nonce(nonce);
        uint8_t digest[32];
        uint32_t words[8];
        sha256_double(header.header_bytes(), 80, digest);
        digest_to_words(digest, words);
        if (fulltest(words, target))
            return header;
        assert(nonce != UINT32_MAX);
    }
}

ParsedTemplate fetch_template(NodeRpc& rpc) {
    const RpcReply reply = rpc.get_block_template();
    EXPECT_TRUE(reply.ok()) << reply.message;
    return parse_block_template(reply.result);
}

TEST(NodeEndpoint, ReadsHttpAddresses) {
    const struct {
        const char* url;
        const char* host;
        uint16_t port;
        bool tls = false;
    } good[] = {
        {"http://127.0.0.1:18443", "127.0.0.1", 18443}, {"http://localhost:8332/", "localhost", 8332},
        {"http://node.example", "node.example", 8332},   {"http://[::1]:38332", "::1", 38332},
        {"http://[::1]", "::1", 8332},
        {"https://node.example", "node.example", 443, true}, {"https://127.0.0.1:8443/", "127.0.0.1", 8443, true},
    };
    for (const auto& row : good) {
        std::string error;
        const auto endpoint = NodeEndpoint::from_url(row.url, error);
        ASSERT_TRUE(endpoint) << row.url << ": " << error;
        EXPECT_EQ(endpoint->host, row.host);
        EXPECT_EQ(endpoint->port, row.port);
        EXPECT_EQ(endpoint->tls, row.tls) << row.url;
    }
    EXPECT_EQ(NodeEndpoint({"::1", 8332}).to_string(), "[::1]:8332");

    const struct {
        const char* url;
        const char* reason;
    } bad[] = {
        {"stratum+tcp://pool:3333", "must start with http://"}, {"ftp://node:8332", "must start with http://"},
        {"http://:8332", "must be http://host:port"},           {"http://node:0", "not 1 to 65535"},
        {"http://node:65536", "not 1 to 65535"},                {"http://node:80a", "not 1 to 65535"},
        {"http://node:", "empty port"},                         {"http://[::1:8332", "unclosed"},
        {"http://user@node:8332", "must be http://host:port"},  {"http://node:8332/wallet/x", "not 1 to 65535"},
    };
    for (const auto& row : bad) {
        std::string error;
        EXPECT_FALSE(NodeEndpoint::from_url(row.url, error)) << row.url;
        EXPECT_NE(error.find(row.reason), std::string::npos) << row.url << ": " << error;
    }
}

// The whole path a solo block takes, checked by the node's own rules, once
// for each kind of payout address.
TEST(NodeRpc, BlocksBuiltFromTemplatesAreAcceptedAndPayTheAddress) {
    TestNode node(user_password_options);
    NodeRpc rpc(node.endpoint(), user_password);
    const char* addresses[] = {
        "mpXwg4jMtRhuSpVq4xS3HFHmCmWp9NyGKt",
        "2N2GDNJ4rEm6NxfMC9ck8VuRdheQzXWaNZv",
        "bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080",
        "tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7",
        "tb1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesf3hn0c",
    };
    for (const char* address : addresses) {
        const DecodedAddress payout = decode_bitcoin_address(address);
        ASSERT_TRUE(payout.ok()) << payout.error;
        const ParsedTemplate parsed = fetch_template(rpc);
        ASSERT_TRUE(parsed.ok()) << parsed.error;
        EXPECT_FALSE(parsed.block_template.witness_commitment_script.empty());
        EXPECT_FALSE(parsed.block_template.longpoll_id.empty());

        const SoloBlock block(parsed.block_template, payout.output_script, SoloBlock::default_tag);
        const BitcoinBlockHeader header = mine(block);
        const RpcReply verdict = rpc.submit_block(block.block_hex(header));
        ASSERT_TRUE(verdict.ok()) << verdict.message;
        EXPECT_TRUE(verdict.result.is_null()) << address << ": " << verdict.result;

        std::string script;
        for (uint8_t byte : payout.output_script) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", byte);
            script += pair;
        }
        EXPECT_TRUE(node.wait_for("height=" + std::to_string(block.height()) + " hash=" + header.hash() +
                                  " paid=" + script + "\n"))
            << address << "\n" << node.out();
        const RpcReply best = rpc.get_best_block_hash();
        ASSERT_TRUE(best.ok()) << best.message;
        EXPECT_EQ(best.result, header.hash());
    }
}

TEST(NodeRpc, ABlockOnAMovedTipIsRejectedWithTheNodesReason) {
    TestNode node(user_password_options);
    NodeRpc rpc(node.endpoint(), user_password);
    const ParsedTemplate parsed = fetch_template(rpc);
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    const std::vector<uint8_t> script = decode_bitcoin_address("BC1SW50QGDZ25J").output_script;
    SoloBlock first(parsed.block_template, script, "");
    SoloBlock second = first;
    second.next_extranonce();
    ASSERT_TRUE(rpc.submit_block(first.block_hex(mine(first))).result.is_null());
    const RpcReply stale = rpc.submit_block(second.block_hex(mine(second)));
    ASSERT_TRUE(stale.ok()) << stale.message;
    EXPECT_EQ(stale.result, "stale-prevblk");
}

TEST(NodeRpc, WrongPasswordIsAnAuthenticationFailureThatNeverShowsThePassword) {
    TestNode node(user_password_options);
    NodeRpc rpc(node.endpoint(), {"miner", "not-the-password", ""});
    const RpcReply reply = rpc.get_block_template();
    EXPECT_EQ(reply.outcome, RpcOutcome::unauthorized);
    EXPECT_EQ(reply.message, "RPC authentication failed");
}

TEST(NodeRpc, CookieIsReadAtStartAndAgainAfterTheNodeRestarts) {
    const std::string cookie = testing::TempDir() + "/palvoren_node_rpc_test.cookie";
    std::filesystem::remove(cookie);
    NodeRpc rpc({"127.0.0.1", 1}, {"", "", cookie});
    // No node yet, so no cookie: nothing to authenticate with.
    RpcReply reply = rpc.get_best_block_hash();
    EXPECT_EQ(reply.outcome, RpcOutcome::unauthorized);
    EXPECT_NE(reply.message.find("cannot read the RPC cookie file"), std::string::npos) << reply.message;

    auto first = std::make_unique<TestNode>(std::vector<std::string>{"--cookie-file", cookie});
    const uint16_t port = first->port;
    NodeRpc cookie_rpc(first->endpoint(), {"", "", cookie});
    reply = cookie_rpc.get_best_block_hash();
    ASSERT_TRUE(reply.ok()) << reply.message;
    first->stop();
    first.reset();

    // The restarted node has a new cookie; the call after its 401 reads it.
    TestNode second({"--cookie-file", cookie}, port);
    reply = cookie_rpc.get_best_block_hash();
    ASSERT_TRUE(reply.ok()) << reply.message;
    EXPECT_TRUE(reply.result.is_string());

    // A cookie that does not hold user:password.
    second.stop();
    {
        std::ofstream(cookie) << "no-colon-here\n";
    }
    NodeRpc broken({"127.0.0.1", port}, {"", "", cookie});
    reply = broken.get_best_block_hash();
    EXPECT_EQ(reply.outcome, RpcOutcome::unauthorized);
    EXPECT_NE(reply.message.find("does not hold user:password"), std::string::npos) << reply.message;
    EXPECT_EQ(reply.message.find("no-colon-here"), std::string::npos) << reply.message;
    std::filesystem::remove(cookie);
}

TEST(NodeRpc, NodeDownIsUnreachable) {
    // Port 1 on loopback: nothing listens there.
    NodeRpc rpc({"127.0.0.1", 1}, user_password);
    const RpcReply reply = rpc.get_block_template();
    EXPECT_EQ(reply.outcome, RpcOutcome::unreachable);
    EXPECT_NE(reply.message.find("node 127.0.0.1:1 unreachable"), std::string::npos) << reply.message;
    EXPECT_EQ(reply.message.find('\n'), std::string::npos);
}

// A node that answers with more than 64 MiB: the call fails with one line,
// and the reply is not kept as it comes.
TEST(NodeRpc, AReplyOverTheCapIsAFailedCall) {
    LoopbackListener listener;
    std::thread node([&listener] {
        const int fd = listener.accept_one();
        char request[4096];
        [[maybe_unused]] const ssize_t got = recv(fd, request, sizeof request, 0);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(size_t(100) << 20) + "\r\n\r\n";
        // Far past the cap, so the client gives up while bytes still flow;
        // each send may take only part of what it is given.
        std::string out = head + std::string(size_t(100) << 20, ' ');
        for (size_t sent = 0; sent < out.size();) {
            const ssize_t count = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (count <= 0)
                break;
            sent += size_t(count);
        }
        close(fd);
    });
    NodeRpc rpc({"127.0.0.1", listener.port()}, user_password);
    const RpcReply reply = rpc.get_best_block_hash();
    node.join();
    EXPECT_EQ(reply.outcome, RpcOutcome::bad_reply);
    EXPECT_EQ(reply.message, "node 127.0.0.1:" + std::to_string(listener.port()) + " sent a reply over 64 MiB; dropped");
}

TEST(NodeRpc, NodeErrorsComeBackWithTheirMessage) {
    TestNode node(with_login({"--rpc-error", "Bitcoin Core is in initial block download"}));
    NodeRpc rpc(node.endpoint(), user_password);
    const RpcReply reply = rpc.get_block_template();
    EXPECT_EQ(reply.outcome, RpcOutcome::rpc_error);
    EXPECT_EQ(reply.message, "node error: Bitcoin Core is in initial block download (code -10)");
    // The connection stays usable after an error reply.
    EXPECT_TRUE(rpc.get_best_block_hash().ok());
}

TEST(NodeRpc, LongPollAnswersWhenAnotherMinerMovesTheTip) {
    TestNode node(with_login({"--other-miner-every", "1", "--longpoll-timeout", "30"}));
    NodeRpc rpc(node.endpoint(), user_password);
    NodeRpc long_poll(node.endpoint(), user_password);
    const ParsedTemplate first = fetch_template(rpc);
    ASSERT_TRUE(first.ok()) << first.error;
    const auto started = std::chrono::steady_clock::now();
    const RpcReply next = long_poll.get_block_template(first.block_template.longpoll_id);
    ASSERT_TRUE(next.ok()) << next.message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const ParsedTemplate moved = parse_block_template(next.result);
    ASSERT_TRUE(moved.ok()) << moved.error;
    EXPECT_NE(moved.block_template.previous_block, first.block_template.previous_block);
    EXPECT_EQ(moved.block_template.height, first.block_template.height + 1);
}

// A node that holds every long poll for a minute, and the long poll id of its template.
class NodeRpcHeldCall : public ::testing::Test {
protected:
    void SetUp() override {
        const ParsedTemplate first = fetch_template(rpc);
        ASSERT_TRUE(first.ok()) << first.error;
        longpoll_id = first.block_template.longpoll_id;
    }

    TestNode node{with_login({"--longpoll-timeout", "60"})};
    NodeRpc rpc{node.endpoint(), user_password};
    std::string longpoll_id;
};

TEST_F(NodeRpcHeldCall, ALimitedWaitGivesUpOnACallTheNodeHolds) {
    rpc.limit_wait(300ms);
    const auto started = std::chrono::steady_clock::now();
    const RpcReply reply = rpc.get_block_template(longpoll_id);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(reply.outcome, RpcOutcome::unreachable);
}

}  // namespace

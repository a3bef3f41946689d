/*
 * Checks when a node failure is worth telling: note_failure answers true for a failure that
 * differs from the one before it, and note_success answers true once for the trouble it ends. The
 * answers depend on what was noted before, so each test and each table row starts from a new
 * NodeTrouble.
 */
#include "node/node_trouble.h"

#include <gtest/gtest.h>

namespace {

RpcReply failure(RpcOutcome outcome, std::string message) { return {outcome, nullptr, std::move(message)}; }

// refused and cut share an outcome but not a message, and going from one to the other is no news.
// syncing and warming share rpc_error, yet each switch between them is news, so there the message
// counts.
const RpcReply refused = failure(RpcOutcome::unreachable, "node 127.0.0.1:8332 unreachable: Connection");
const RpcReply cut = failure(RpcOutcome::unreachable, "node 127.0.0.1:8332 unreachable: Read");
const RpcReply login = failure(RpcOutcome::unauthorized, "RPC authentication failed");
const RpcReply syncing = failure(RpcOutcome::rpc_error, "node error: in initial sync (code -10)");
const RpcReply warming = failure(RpcOutcome::rpc_error, "node error: loading block index (code -28)");

TEST(NodeTrouble, EachFailureIsNewsOnlyWhenItDiffersFromTheLastOne) {
    const struct {
        const char* name;
        std::vector<RpcReply> failures;
        std::vector<bool> news;
    } cases[] = {
        {"the same failure again", {syncing, syncing, syncing}, {true, false, false}},
        {"unreachable in another way", {refused, cut, refused}, {true, false, false}},
        {"another node error", {syncing, warming, syncing}, {true, true, true}},
        {"unreachable, then the login", {refused, login, login, refused}, {true, true, false, true}},
    };
    for (const auto& c : cases) {
        NodeTrouble trouble;
        std::vector<bool> news;
        for (const RpcReply& f : c.failures)
            news.push_back(trouble.note_failure(f));
        EXPECT_EQ(news, c.news) << c.name;
    }
}

TEST(NodeTrouble, ASuccessEndsTheTroubleOnceAndTheSameFailureIsNewsAgain) {
    NodeTrouble trouble;
    // Nothing has failed yet, so this success ends no trouble.
    EXPECT_FALSE(trouble.note_success());
    EXPECT_TRUE(trouble.note_failure(refused));
    EXPECT_FALSE(trouble.note_failure(refused));
    EXPECT_TRUE(trouble.note_success());
    EXPECT_FALSE(trouble.note_success());
    EXPECT_TRUE(trouble.note_failure(refused));
}

}  // namespace

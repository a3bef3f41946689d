#include "node/node_supervisor.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "chain/solo_block.h"
#include "work/solo_work.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = NodeSupervisor::Clock;
using Kind = NodeEvent::Kind;

const std::string tip_a = "00000000000000000001a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7";
const std::string tip_b = "00000000000000000002b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708";
const std::vector<uint8_t> payout = {0x00, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// A regtest-easy template on a tip: every other hash is a block.
json template_on(const std::string& tip, const std::string& longpoll_id = "lp-1", uint32_t height = 201) {
    json result = {{"version", 536870912}, {"previousblockhash", tip}, {"transactions", json::array()},
                   {"coinbasevalue", 5000000000LL}, {"bits", "207fffff"}, {"curtime", 1700000100},
                   {"height", height}};
    if (!longpoll_id.empty())
        result["longpollid"] = longpoll_id;
    return result;
}

NodeSupervisorSettings test_settings() {
    NodeSupervisorSettings settings;
    settings.endpoint.host = "127.0.0.1";
    settings.endpoint.port = 8332;
    settings.payout_script = payout;
    settings.tag = "/t/";
    return settings;
}

RpcReply result(json value) { return {RpcOutcome::result, std::move(value), {}}; }
RpcReply unreachable() { return rpc_failure(RpcOutcome::unreachable, "node 127.0.0.1:8332 unreachable: refused"); }

// The supervisor with a fake clock, the calls it has out per link and
// everything it said.
class Supervised : public ::testing::Test {
protected:
    Clock::time_point now = Clock::time_point() + 1h;
    NodeSupervisor supervisor{test_settings(), now};
    std::vector<NodeEvent> events;
    std::optional<NodeCall> out[node_link_count];

    std::vector<NodeCall> step() {
        std::vector<NodeCall> made = supervisor.calls(now);
        for (const NodeCall& call : made) {
            EXPECT_FALSE(out[size_t(call.link)]) << "two calls at once on link " << int(call.link);
            out[size_t(call.link)] = call;
        }
        collect();
        return made;
    }
    void collect() {
        for (NodeEvent& event : supervisor.take_events())
            events.push_back(std::move(event));
    }
    // Answers the call out on a link; returns its method.
    std::string answer(NodeLinkId link, const RpcReply& reply) {
        EXPECT_TRUE(out[size_t(link)]) << "no call on link " << int(link);
        const std::string method = out[size_t(link)] ? out[size_t(link)]->method : "";
        out[size_t(link)].reset();
        supervisor.reply(link, reply, now);
        collect();
        return method;
    }
    const NodeCall* on(NodeLinkId link) const { return out[size_t(link)] ? &*out[size_t(link)] : nullptr; }
    std::vector<std::string> lines() const {
        std::vector<std::string> text;
        for (const NodeEvent& event : events)
            if (event.kind == Kind::line)
                text.push_back(event.text);
        return text;
    }
    size_t count(Kind kind) const {
        return size_t(std::count_if(events.begin(), events.end(), [kind](const NodeEvent& e) { return e.kind == kind; }));
    }
    bool said(const std::string& part) const {
        const std::vector<std::string> text = lines();
        return std::any_of(text.begin(), text.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
    }
    const NodeEvent* last_job() const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->kind == Kind::job)
                return &*it;
        return nullptr;
    }
    // Main asks for the best block every 2 s, and for a template once it moved.
    void watch_tip() {
        ASSERT_TRUE(on(NodeLinkId::main));
        EXPECT_EQ(answer(NodeLinkId::main, result(tip_a)), "getbestblockhash");
        EXPECT_EQ(wait_and_step(), 2s);
        EXPECT_EQ(answer(NodeLinkId::main, result(tip_b)), "getbestblockhash");
        step();
        ASSERT_TRUE(on(NodeLinkId::main));
        EXPECT_EQ(on(NodeLinkId::main)->method, "getblocktemplate");
        answer(NodeLinkId::main, result(template_on(tip_b, "", 202)));
        EXPECT_EQ(last_job()->height, 202u);
        EXPECT_FALSE(on(NodeLinkId::long_poll));
    }
    // Starts with a template on tip A (with a long poll unless told not to).
    void start(const std::string& longpoll_id = "lp-1") {
        step();
        ASSERT_TRUE(on(NodeLinkId::main));
        ASSERT_EQ(answer(NodeLinkId::main, result(template_on(tip_a, longpoll_id))), "getblocktemplate");
        ASSERT_TRUE(last_job());
    }
    // A share of the newest job that is a block.
    Share block_share() {
        const NodeEvent* job = last_job();
        SoloBlock block = *job->solo_block;
        Share share;
        share.job_id = job->job_id;
        share.extranonce2.assign(solo_xnonce2_size, 0);
        share.ntime = 1700000100;
        share.version = 0x20000000;
        for (share.nonce = 0;; ++share.nonce)
            if (meets_block_target(*solo_header_for_share(block, share)))
                return share;
    }
    // Finds a block and lets it be written down; returns its event.
    FoundBlock find_block() {
        supervisor.shares({block_share()}, now);
        collect();
        auto written = std::find_if(events.rbegin(), events.rend(), [](const NodeEvent& e) {
            return e.kind == Kind::write_block;
        });
        EXPECT_NE(written, events.rend());
        supervisor.block_written(written->block.hash, now);
        return written->block;
    }
    // Waits on the fake clock to the supervisor's deadline, then steps.
    Clock::duration wait_and_step() {
        const Clock::time_point deadline = std::max(supervisor.deadline(), now);
        const Clock::duration waited = deadline - now;
        now = deadline;
        step();
        return waited;
    }
};

TEST_F(Supervised, TemplatesComeOnMainAndTheLongPollOnItsOwnLink) {
    start();
    const NodeEvent* job = last_job();
    EXPECT_TRUE(job->new_tip);
    EXPECT_EQ(job->height, 201u);
    EXPECT_EQ(count(Kind::connected), 1u);
    step();
    ASSERT_TRUE(on(NodeLinkId::long_poll));
    EXPECT_EQ(on(NodeLinkId::long_poll)->params[0]["longpollid"], "lp-1");
    EXPECT_EQ(on(NodeLinkId::long_poll)->timeout, NodeSupervisor::long_poll_timeout);
    // With a long poll nothing else is asked until the 30 s refresh.
    EXPECT_FALSE(on(NodeLinkId::main));
    EXPECT_EQ(supervisor.deadline() - now, 30s);

    // The long poll brings the next tip a while later: a new job at once.
    now += 5s;
    answer(NodeLinkId::long_poll, result(template_on(tip_b, "lp-2", 202)));
    EXPECT_EQ(last_job()->height, 202u);
    EXPECT_TRUE(last_job()->new_tip);
    step();
    EXPECT_EQ(on(NodeLinkId::long_poll)->params[0]["longpollid"], "lp-2");
}

TEST_F(Supervised, WithoutALongPollIdTheTipIsAskedEvery2Seconds) {
    start("");
    EXPECT_EQ(wait_and_step(), 2s);
    EXPECT_FALSE(on(NodeLinkId::long_poll));
    watch_tip();
}

TEST_F(Supervised, ALongPollThatReturnsAtOnceIsGivenUpForTipChecks) {
    start("lp-1");
    step();
    // The same template back within a second: no long poll at all.
    now += 100ms;
    answer(NodeLinkId::long_poll, result(template_on(tip_a, "lp-1")));
    EXPECT_TRUE(said("The node's long poll returns at once; checking its best block every 2 s"));
    EXPECT_EQ(wait_and_step(), 1900ms);
    EXPECT_FALSE(on(NodeLinkId::long_poll));
    watch_tip();
}

TEST_F(Supervised, AnOutageIsRetriedWithBackoffAndTheNodesReturnIsSaid) {
    start();
    step();
    // The node goes: the long poll fails, the job goes and a template is asked at once.
    answer(NodeLinkId::long_poll, unreachable());
    EXPECT_TRUE(said("Long poll: node 127.0.0.1:8332 unreachable: refused"));
    step();
    std::vector<Clock::duration> spacing;
    for (int attempt = 0; attempt < 7; ++attempt) {
        ASSERT_TRUE(on(NodeLinkId::main));
        answer(NodeLinkId::main, unreachable());
        spacing.push_back(wait_and_step());
    }
    EXPECT_EQ(spacing, (std::vector<Clock::duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
    const std::vector<std::string> expected = {"; asking again in 1 s", "; asking again in 2 s", "; asking again in 4 s",
                                               "; asking again in 8 s", "; asking again in 16 s",
                                               "; asking again in 30 s", "; asking again in 30 s"};
    std::vector<std::string> retries;
    for (const NodeEvent& event : events)
        if (event.kind == Kind::line && event.text.find("asking again") != std::string::npos)
            retries.push_back(event.text.substr(event.text.find(';')));
    EXPECT_EQ(retries, expected);
    EXPECT_EQ(count(Kind::clear_job), 1u);
    EXPECT_EQ(count(Kind::disconnected), 1u);
    // Only the first line of the trouble is news for a quiet console.
    size_t news = 0;
    for (const NodeEvent& event : events)
        if (event.kind == Kind::line && event.text.find("asking again") != std::string::npos && !event.repeat)
            ++news;
    EXPECT_EQ(news, 0u) << "the long poll's line said it first";

    answer(NodeLinkId::main, result(template_on(tip_a)));
    EXPECT_TRUE(said("Node 127.0.0.1:8332 answers again"));
    EXPECT_EQ(count(Kind::connected), 2u);
    EXPECT_TRUE(last_job());
}

TEST_F(Supervised, AFoundBlockIsWrittenDownBeforeItsFirstSubmit) {
    start();
    step();
    supervisor.shares({block_share()}, now);
    collect();
    ASSERT_EQ(count(Kind::write_block), 1u);
    EXPECT_EQ(count(Kind::clear_job), 1u);
    // Until it is written, nothing sends it, however long that takes.
    for (int pass = 0; pass < 3; ++pass) {
        now += 20s;
        for (const NodeCall& call : step())
            EXPECT_NE(call.method, "submitblock");
    }
    for (const NodeEvent& event : events)
        if (event.kind == Kind::write_block)
            supervisor.block_written(event.block.hash, now);
    step();
    const NodeCall* submit = on(NodeLinkId::main) && on(NodeLinkId::main)->method == "submitblock"
                                 ? on(NodeLinkId::main)
                                 : on(NodeLinkId::submit);
    ASSERT_TRUE(submit);
    EXPECT_EQ(submit->method, "submitblock");
}

TEST_F(Supervised, ABlockGoesOutAtOnceEvenWhileMainWaitsOnATemplate) {
    start();
    step();
    // A template call on main that the node takes its time over.
    now += 30s;
    step();
    ASSERT_TRUE(on(NodeLinkId::main));
    ASSERT_EQ(on(NodeLinkId::main)->method, "getblocktemplate");
    const FoundBlock block = find_block();
    step();
    ASSERT_TRUE(on(NodeLinkId::submit));
    EXPECT_EQ(on(NodeLinkId::submit)->method, "submitblock");
    EXPECT_EQ(on(NodeLinkId::submit)->params[0], block.hex);
    answer(NodeLinkId::submit, result(nullptr));
    EXPECT_TRUE(said("Block accepted at height 201: " + block.hash_text));
    // The template asked for before the block was taken is on its parent:
    // not mined, and asked for again.
    const size_t jobs = count(Kind::job);
    answer(NodeLinkId::main, result(template_on(tip_a, "lp-1")));
    EXPECT_EQ(count(Kind::job), jobs);
    step();
    ASSERT_TRUE(on(NodeLinkId::main));
    EXPECT_EQ(on(NodeLinkId::main)->method, "getblocktemplate");
    // With main free, the next block takes main.
    answer(NodeLinkId::main, result(template_on(block.hash_text, "lp-2", 202)));
    EXPECT_EQ(count(Kind::job), jobs + 1);
    const FoundBlock second = find_block();
    step();
    ASSERT_TRUE(on(NodeLinkId::main));
    EXPECT_EQ(on(NodeLinkId::main)->params[0], second.hex);
    EXPECT_FALSE(on(NodeLinkId::submit));
}

TEST_F(Supervised, AnUnansweredBlockIsSentAgainWithBackoffEachAfterATipCheck) {
    start();
    step();
    const FoundBlock block = find_block();
    step();
    ASSERT_EQ(answer(NodeLinkId::main, unreachable()), "submitblock");
    EXPECT_TRUE(said("Block " + block.hash_text + " could not be submitted: node 127.0.0.1:8332 unreachable"));
    EXPECT_TRUE(said("Block " + block.hash_text + " kept; submitting it again in 1 s"));
    std::vector<Clock::duration> spacing;
    Clock::time_point last = now;
    for (int attempt = 0; attempt < 7; ++attempt) {
        // Wait for the tip check of the block's retry, ignoring template retries.
        for (;;) {
            wait_and_step();
            if (on(NodeLinkId::main) && on(NodeLinkId::main)->method == "getbestblockhash")
                break;
            if (on(NodeLinkId::main))
                answer(NodeLinkId::main, unreachable());
        }
        spacing.push_back(now - last);
        answer(NodeLinkId::main, result(tip_a));
        step();
        ASSERT_TRUE(on(NodeLinkId::main));
        ASSERT_EQ(answer(NodeLinkId::main, unreachable()), "submitblock");
        last = now;
    }
    const std::vector<Clock::duration> expected = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
    EXPECT_EQ(spacing, expected);
    // The tip on the block itself: an attempt got through after all.
    wait_and_step();
    while (on(NodeLinkId::main) && on(NodeLinkId::main)->method != "getbestblockhash") {
        answer(NodeLinkId::main, unreachable());
        wait_and_step();
    }
    answer(NodeLinkId::main, result(block.hash_text));
    EXPECT_TRUE(said("Block accepted at height 201: " + block.hash_text));
}

TEST_F(Supervised, ABlockTheTipMovedPastIsStaleAndNoLongerSent) {
    start();
    step();
    const FoundBlock block = find_block();
    step();
    ASSERT_EQ(answer(NodeLinkId::main, unreachable()), "submitblock");
    // The template after a block, on its parent again: not mined.
    step();
    ASSERT_EQ(answer(NodeLinkId::main, result(template_on(tip_a, "lp-1"))), "getblocktemplate");
    EXPECT_TRUE(said("Not mining a template that would compete with a block still being submitted"));
    EXPECT_EQ(wait_and_step(), 1s);
    ASSERT_EQ(on(NodeLinkId::main)->method, "getbestblockhash");
    answer(NodeLinkId::main, result(tip_b));
    EXPECT_TRUE(said("Block " + block.hash_text + " is stale: the node's best block moved past its parent"));
    EXPECT_EQ(count(Kind::block_stale), 1u);
    for (int pass = 0; pass < 20; ++pass) {
        wait_and_step();
        for (size_t link = 0; link < node_link_count; ++link)
            if (out[link]) {
                EXPECT_NE(out[link]->method, "submitblock");
                answer(NodeLinkId(link), out[link]->method == "getblocktemplate" ? result(template_on(tip_b, "lp-2"))
                                                                                : result(tip_b));
            }
    }
}

TEST_F(Supervised, AtTheStopEveryBlockWithoutAVerdictIsTriedOnceMore) {
    start();
    step();
    const FoundBlock first = find_block();
    step();
    answer(NodeLinkId::main, unreachable());
    // A template call out on main when the stop comes: dropped.
    now += 500ms;
    step();
    ASSERT_TRUE(on(NodeLinkId::main));
    ASSERT_EQ(on(NodeLinkId::main)->method, "getblocktemplate");
    supervisor.begin_last_round(now);
    EXPECT_FALSE(supervisor.all_answered());
    const std::vector<NodeLinkId> dropped = supervisor.drop_calls_but_blocks();
    for (NodeLinkId link : dropped)
        out[size_t(link)].reset();
    EXPECT_NE(std::find(dropped.begin(), dropped.end(), NodeLinkId::main), dropped.end());
    EXPECT_FALSE(supervisor.last_round_done());
    // Straight to submitblock, with no tip check, and nothing else.
    step();
    ASSERT_TRUE(on(NodeLinkId::main));
    EXPECT_EQ(on(NodeLinkId::main)->params[0], first.hex);
    EXPECT_FALSE(on(NodeLinkId::long_poll));
    answer(NodeLinkId::main, unreachable());
    EXPECT_TRUE(supervisor.last_round_done());
    supervisor.end_last_round();
    collect();
    EXPECT_TRUE(said("Block " + first.hash_text + " has no verdict from the node at the stop"));
}

}  // namespace

#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/backoff.h"
#include "chain/block_template.h"
#include "chain/solo_block.h"
#include "node/json_rpc.h"
#include "node/node_event.h"
#include "node/node_trouble.h"
#include "node/pending_blocks.h"
#include "work/share_outbox.h"

// The node's links: templates and the tip on main, the long poll alone on
// its own, and a short-lived one that takes a found block whenever main is
// busy, so a block never waits behind a slow template call.
enum class NodeLinkId { main, long_poll, submit };
constexpr size_t node_link_count = 3;

struct NodeCall {
    NodeLinkId link = NodeLinkId::main;
    std::string method;
    nlohmann::json params;
    std::chrono::milliseconds timeout{0};
};

struct NodeSupervisorSettings {
    NodeEndpoint endpoint;
    std::vector<uint8_t> payout_script;
    std::string tag;
    // found-blocks.txt, when blocks are written down: named at the stop.
    std::optional<std::filesystem::path> found_log;
};

// The solo side's policy, with no I/O and no clock: it is told the replies
// and the time, and says which calls to make on which link, until when to
// wait, and what happened (as NodeEvents).
//
// Templates come from the node at the start, every 30 s, after each found
// block and whenever the tip moves; the tip is learnt from the long poll
// when the node has one, else by asking for the best block every 2 s. A node
// that does not answer is asked again after 1 s, 2 s, 4 s ... 30 s, and its
// job is dropped meanwhile.
//
// A found block is first written down (write_block, then block_written),
// then submitted until the node gives its verdict or its tip moves past the
// block's parent: an attempt without an answer is repeated after 1 s, 2 s,
// 4 s ... 30 s, each after a look at the tip. A template on the parent of
// such a block is not mined: it could only compete with it.
class NodeSupervisor {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds call_timeout{60};
    // A node holds a long poll for a minute or more when nothing changes.
    static constexpr std::chrono::seconds long_poll_timeout{600};

    NodeSupervisor(NodeSupervisorSettings settings, Clock::time_point now);

    // The calls to make now, each on a link that is idle; the link is busy
    // until its reply is given back.
    std::vector<NodeCall> calls(Clock::time_point now);
    void reply(NodeLinkId link, const RpcReply& reply, Clock::time_point now);
    // The shares the miner found: each is a block of one of the jobs.
    void shares(const std::vector<Share>& found, Clock::time_point now);
    // The block is written down (or could not be): it may go to the node.
    void block_written(const Hash256& hash, Clock::time_point now);
    // When calls() may have something new, leaving replies and shares aside.
    Clock::time_point deadline() const;
    std::vector<NodeEvent> take_events() { return std::exchange(_events, {}); }

    // After the stop: no new templates or tip checks; each block without a
    // verdict gets one more attempt, at once.
    void begin_last_round(Clock::time_point now);
    // Forgets every call out but the blocks'; the links it returns are to be
    // closed.
    std::vector<NodeLinkId> drop_calls_but_blocks();
    // Every block has had its last attempt answered or failed.
    bool last_round_done() const;
    // That, and no other call is out either.
    bool all_answered() const;
    // The blocks still without a verdict, each said in a line.
    void end_last_round();

private:
    enum class CallKind { get_template, best_block, long_poll, block_tip_check, submit_block };
    struct InFlight {
        CallKind kind;
        Clock::time_point sent_at;
        Hash256 block{};
        std::string asked_id;
    };

    bool idle(NodeLinkId link) const { return !_in_flight[size_t(link)]; }
    void start(std::vector<NodeCall>& calls, NodeLinkId link, InFlight flight, std::string method,
               nlohmann::json params, std::chrono::milliseconds timeout);
    std::optional<NodeLinkId> block_link() const;
    const FoundBlock* due_block(Clock::time_point now) const;
    void add_block_call(std::vector<NodeCall>& calls, Clock::time_point now);
    void add_main_call(std::vector<NodeCall>& calls, Clock::time_point now);
    void add_long_poll(std::vector<NodeCall>& calls, Clock::time_point now);

    void template_reply(const RpcReply& reply, Clock::time_point now);
    void long_poll_reply(const InFlight& flight, const RpcReply& reply, Clock::time_point now);
    void tip_reply(const RpcReply& reply, Clock::time_point now);
    void block_tip_reply(const Hash256& hash, const RpcReply& reply, Clock::time_point now);
    void submit_reply(const Hash256& hash, const RpcReply& reply, Clock::time_point now);
    void install(const BlockTemplate& block_template, Clock::time_point now);
    std::optional<Hash256> best_block_from(const RpcReply& reply);
    bool same_as_mined(const BlockTemplate& block_template) const;
    bool outdated(const BlockTemplate& block_template) const;

    void take_share(SoloBlock& block, const Share& share, Clock::time_point now);
    void keep_unanswered(const FoundBlock& block, const RpcReply& reply, Clock::time_point now);
    void take_verdict(const FoundBlock& block, const RpcReply& reply, Clock::time_point now);
    void settle_by_tip(const Hash256& tip);
    void block_accepted(const FoundBlock& block);
    SoloBlock* block_for_job(const std::string& job_id);
    void node_answered(Clock::time_point now);
    void report_failure(const RpcReply& reply, Clock::time_point now);
    bool long_poll_active() const { return !_longpoll_id.empty() && !_long_poll_unsupported; }

    void line(NodeEvent::Level level, std::string text, bool repeat = false) {
        _events.push_back(NodeEvent::line(level, std::move(text), repeat));
    }
    void event(NodeEvent event) { _events.push_back(std::move(event)); }

    const NodeSupervisorSettings _settings;
    std::vector<NodeEvent> _events;
    std::array<std::optional<InFlight>, node_link_count> _in_flight;

    NodeTrouble _trouble;
    bool _node_connected = false;
    bool _have_template = false;
    Hash256 _tip{};
    std::string _longpoll_id;
    bool _long_poll_unsupported = false;
    Clock::time_point _long_poll_at{};
    // The blocks of the jobs on the current tip, newest last.
    std::deque<std::pair<std::string, SoloBlock>> _blocks;
    uint64_t _next_job = 1;

    std::deque<Hash256> _found;
    // Parents of the blocks the node took: tips that are gone.
    std::deque<Hash256> _passed_tips;
    PendingBlocks _pending;
    // Blocks not yet written down, and those with a call out: not due.
    std::set<Hash256> _unwritten;
    std::set<Hash256> _busy_blocks;
    // A block whose tip check found it still worth sending.
    std::optional<Hash256> _send_now;
    // The unanswered submits' trouble, apart from the other calls: a node
    // that drops every submit still answers the rest.
    NodeTrouble _submit_trouble;

    bool _template_wanted = true;
    Clock::time_point _retry_at;
    Backoff _retry_delay;
    Clock::time_point _failed_at{};
    Clock::time_point _refresh_at;
    Clock::time_point _tip_check_at;

    bool _last_round = false;
    std::set<Hash256> _last_tried;
};

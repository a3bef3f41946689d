#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/shutdown.h"
#include "chain/block_template.h"
#include "chain/solo_block.h"
#include "node/found_block_log.h"
#include "node/node_rpc.h"
#include "node/node_trouble.h"
#include "node/pending_blocks.h"
#include "node/template_long_poll.h"
#include "work/current_work.h"
#include "work/miner_stats.h"
#include "work/share_outbox.h"

struct SoloSettings {
    NodeEndpoint endpoint;
    NodeCredentials credentials;
    std::vector<uint8_t> payout_script;
    std::string tag;
    // Where found-blocks.txt goes; none: nowhere.
    std::optional<std::filesystem::path> state_folder;
};

// Where the session's lines (and the work's) and figures go, and the stop
// that ends it.
struct NodeSessionReports {
    const Console& console;
    MinerStats& stats;
    const StopRequest& stop;
};

// The network side of solo mining: takes block templates from the node,
// publishes each as a job, and submits the blocks the miner finds. New tips
// come from the long poll when the node has one, else from asking for the
// best block every 2 s; a fresh template is taken every 30 s regardless.
// The statistics see the node as the pool, each template as a job at the
// network difficulty and each block as a share.
//
// A found block is written down, then submitted until the node gives its
// verdict or its tip moves past the block's parent; the attempts are made
// from the session's loop, so templates keep coming meanwhile. A template on
// the parent of such a block is not mined: it could only compete with it.
class NodeSession {
public:
    NodeSession(const SoloSettings& settings, CurrentWork& work, ShareOutbox& outbox, NodeSessionReports reports);

    // The session's loop, until the stop is requested. A call the node has
    // not answered a second after the stop is cut short, as is the long poll.
    void run();
    // After the hashing has stopped: submits the blocks still in the outbox
    // and tries those without a verdict once more, waiting at most this long
    // for the node on each call.
    void submit_last_blocks(std::chrono::milliseconds wait);

private:
    using Clock = std::chrono::steady_clock;

    void run_once();
    void cut_calls_after_stop(const StopRequest& loop_ended);
    Clock::time_point next_deadline() const;
    void fetch_template();
    void take_long_poll();
    void take_long_poll_failure(const RpcReply& failure);
    void take_long_poll_result(const nlohmann::json& result, Clock::time_point answered_at);
    void install(const BlockTemplate& block_template);
    void check_tip();
    std::optional<Hash256> best_block_from(const RpcReply& reply);
    void submit_shares();
    void submit(SoloBlock& block, const Share& share);
    void write_down(const FoundBlock& block);
    void retry_due_block();
    void attempt_submit(const FoundBlock& block);
    void keep_unanswered(const FoundBlock& block, const RpcReply& reply);
    void take_verdict(const FoundBlock& block, const RpcReply& reply);
    void settle_by_tip(const Hash256& tip);
    void block_accepted(const FoundBlock& block);
    SoloBlock* block_for_job(const std::string& job_id);
    void node_answered();
    void report_failure(const RpcReply& reply);
    void show_trouble(const RpcReply& reply, const std::string& line);
    bool long_poll_active() const;

    const SoloSettings _settings;
    const std::string _node_url;
    CurrentWork& _work;
    ShareOutbox& _outbox;
    const Console& _console;
    MinerStats& _stats;
    const StopRequest& _stop;
    NodeRpc _rpc;
    TemplateLongPoll _long_poll;
    bool _long_poll_reported = false;
    NodeTrouble _trouble;
    bool _node_connected = false;

    bool _have_template = false;
    Hash256 _tip{};
    std::string _longpoll_id;
    // The blocks of the jobs on the current tip, newest last.
    std::deque<std::pair<std::string, SoloBlock>> _blocks;
    uint64_t _next_job = 1;

    const FoundBlockLog _found_log;
    PendingBlocks _pending;
    // The unanswered submits' trouble, apart from the session's own calls:
    // a node that drops every submit still answers the rest.
    NodeTrouble _submit_trouble;

    bool _template_wanted = true;
    Clock::time_point _retry_at = Clock::now();
    std::chrono::seconds _retry_delay{1};
    Clock::time_point _failed_at{};
    Clock::time_point _refresh_at = Clock::now();
    Clock::time_point _tip_check_at = Clock::now();
};

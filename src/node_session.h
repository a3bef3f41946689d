#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "block_template.h"
#include "current_work.h"
#include "node_rpc.h"
#include "share_outbox.h"
#include "solo_block.h"
#include "template_long_poll.h"

struct SoloSettings {
    NodeEndpoint endpoint;
    NodeCredentials credentials;
    std::vector<uint8_t> payout_script;
    std::string tag;
};

// The network side of solo mining: takes block templates from the node,
// publishes each as a job, and submits the blocks the miner finds. New tips
// come from the long poll when the node has one, else from asking for the
// best block every 2 s; a fresh template is taken every 30 s regardless.
class NodeSession {
public:
    NodeSession(const SoloSettings& settings, CurrentWork& work, ShareOutbox& outbox);

    [[noreturn]] void spin_forever();

private:
    using Clock = std::chrono::steady_clock;

    void run_once();
    Clock::time_point next_deadline() const;
    void fetch_template();
    void take_long_poll();
    void install(const BlockTemplate& block_template);
    void check_tip();
    void submit_shares();
    void submit(SoloBlock& block, const Share& share);
    SoloBlock* block_for_job(const std::string& job_id);
    void report_failure(const RpcReply& reply);
    bool long_poll_active() const;

    const SoloSettings _settings;
    CurrentWork& _work;
    ShareOutbox& _outbox;
    NodeRpc _rpc;
    TemplateLongPoll _long_poll;
    bool _long_poll_reported = false;

    bool _have_template = false;
    Hash256 _tip{};
    std::string _longpoll_id;
    // The blocks of the jobs on the current tip, newest last.
    std::deque<std::pair<std::string, SoloBlock>> _blocks;
    uint64_t _next_job = 1;

    bool _template_wanted = true;
    Clock::time_point _retry_at = Clock::now();
    std::chrono::seconds _retry_delay{1};
    Clock::time_point _refresh_at = Clock::now();
    Clock::time_point _tip_check_at = Clock::now();
};

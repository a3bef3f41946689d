#pragma once

#include <array>
#include <chrono>
#include <optional>

#include "net/connection_settings.h"
#include "net/network_loop.h"
#include "node/found_block_log.h"
#include "node/node_link.h"
#include "node/node_reporter.h"
#include "node/node_supervisor.h"
#include "work/share_outbox.h"

struct SoloSettings {
    NodeEndpoint endpoint;
    NodeCredentials credentials;
    ConnectionSettings connection;
    std::vector<uint8_t> payout_script;
    std::string tag;
    // Where found-blocks.txt goes; none: nowhere.
    std::optional<std::filesystem::path> state_folder;
};

// The solo side on the network loop: the supervisor's calls go out on the
// node links, their replies and the miner's blocks come back to it, and its
// events go to the reporter. found-blocks.txt is written here, before the
// supervisor may send the block.
class NodeNetwork : public LoopClient {
public:
    NodeNetwork(const SoloSettings& settings, ShareOutbox& outbox, NodeReporter& reporter, Clock::time_point now);

    void before_wait(Clock::time_point now) override;
    void watch(PollSet& set) const override;
    Clock::time_point deadline() const override;
    void after_wait(const PollSet& set, Clock::time_point now) override;

    // After the hashing has stopped: submits the blocks still in the outbox
    // and tries those without a verdict once more, on the loop, until each
    // has an answer or the wait is over.
    void submit_last_blocks(const NetworkLoop& loop, std::chrono::milliseconds wait);

private:
    NodeLink& link(NodeLinkId id) { return _links[size_t(id)]; }
    void dispatch(Clock::time_point now);
    void take_events(Clock::time_point now);

    ShareOutbox& _outbox;
    NodeReporter& _reporter;
    const FoundBlockLog _found_log;
    NodeSupervisor _supervisor;
    std::array<NodeLink, node_link_count> _links;
};

/*
 * Runs the solo side inside the network loop. Before a wait the supervisor's due calls go onto the
 * links; after it, new shares and then the links' replies go to the supervisor, and a second
 * dispatch sends what they led to. The supervisor only queues events, so take_events() has to
 * follow the steps that can add some. A write_block event must be handled and confirmed with
 * block_written() before the supervisor offers that block for sending.
 */
#include "node/node_network.h"

#include <cassert>

namespace {

constexpr std::chrono::seconds grace_after_stop(1);

NodeLink make_link(const SoloSettings& settings) {
    return NodeLink(settings.endpoint, settings.credentials, settings.connection);
}

NodeSupervisorSettings supervisor_settings(const SoloSettings& settings, const FoundBlockLog& log) {
    return {settings.endpoint, settings.payout_script, settings.tag, log.path()};
}

}  // namespace

// Members are built in the order the class declares them: the log has to stay ahead of the
// supervisor, whose settings read its path.
NodeNetwork::NodeNetwork(const SoloSettings& settings, ShareOutbox& outbox, NodeReporter& reporter,
                         Clock::time_point now)
    : _outbox(outbox),
      _reporter(reporter),
      _found_log(settings.state_folder),
      _supervisor(supervisor_settings(settings, _found_log), now),
      _links{make_link(settings), make_link(settings), make_link(settings)} {}

void NodeNetwork::before_wait(Clock::time_point now) { dispatch(now); }

void NodeNetwork::watch(PollSet& set) const {
    set.watch(_outbox.wake_fd(), POLLIN);
    for (const NodeLink& link : _links)
        link.watch(set);
}

NodeNetwork::Clock::time_point NodeNetwork::deadline() const {
    Clock::time_point deadline = _supervisor.deadline();
    for (const NodeLink& link : _links)
        deadline = std::min(deadline, link.deadline());
    return deadline;
}

void NodeNetwork::after_wait(const PollSet& set, Clock::time_point now) {
    if (set.revents(_outbox.wake_fd()) != 0) {
        _supervisor.shares(_outbox.take(), now);
        take_events(now);
    }
    for (size_t id = 0; id < node_link_count; ++id)
        if (std::optional<RpcReply> reply = _links[id].advance(set, now)) {
            _supervisor.reply(NodeLinkId(id), *reply, now);
            take_events(now);
        }
    // A block found goes out in this pass, not the next.
    dispatch(now);
}

// The submit link lives only while it carries a block.
void NodeNetwork::dispatch(Clock::time_point now) {
    for (const NodeCall& call : _supervisor.calls(now)) {
        NodeLink& target = link(call.link);
        target.call(call.method, call.params, call.timeout, now);
    }
    take_events(now);
    if (!link(NodeLinkId::submit).busy())
        link(NodeLinkId::submit).close();
}

void NodeNetwork::take_events(Clock::time_point now) {
    for (std::vector<NodeEvent> events = _supervisor.take_events(); !events.empty();
         events = _supervisor.take_events()) {
        for (const NodeEvent& event : events) {
            if (event.kind != NodeEvent::Kind::write_block) {
                _reporter.show(event);
                continue;
            }
            const std::string problem = _found_log.append(event.block, std::chrono::system_clock::now());
            // A failed write is only shown: block_written() follows either way, so a full disk
            // does not keep a block from the node.
            if (!problem.empty())
                _reporter.console().error(problem);
            _supervisor.block_written(event.block.hash, now);
        }
    }
}

// A healthy node answers at once: a call still out a second after the stop
// is dropped, unless it carries a block.
void NodeNetwork::submit_last_blocks(const NetworkLoop& loop, std::chrono::milliseconds wait) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point end = now + wait;
    _supervisor.begin_last_round(now);
    _supervisor.shares(_outbox.take(), now);
    take_events(now);
    // With a wait of 10 s this run ends after at most 1 s and the next may use the rest; with 500
    // ms both share the same end.
    loop.run_until(*this, std::min(end, now + grace_after_stop), [this] { return _supervisor.all_answered(); });
    // The supervisor has forgotten these calls, so their links must close: a late reply would find
    // no call in flight, and the link is needed for blocks.
    for (const NodeLinkId id : _supervisor.drop_calls_but_blocks())
        link(id).close();
    loop.run_until(*this, end, [this] { return _supervisor.last_round_done(); });
    _supervisor.end_last_round();
    take_events(Clock::now());
}

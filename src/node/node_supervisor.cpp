/*
 * Decides which calls the node gets and what their replies mean, without I/O of its own. calls()
 * fills idle links and records what it starts in _in_flight; reply() empties that slot and passes
 * the answer to the handler for its kind. Templates become jobs in install(), shares become blocks
 * in take_share(), and a block stays in _pending until a verdict or the tip settles it. What the
 * outside must know is queued as events. The owner has to send what calls() returns, hand back the
 * replies and confirm a write_block event with block_written(), or the block is held back.
 */
#include "node/node_supervisor.h"

#include <algorithm>
#include <cassert>

#include "base/hex.h"
#include "base/log_text.h"
#include "base/text_format.h"
#include "work/hash_rate_text.h"
#include "chain/difficulty.h"
#include "work/solo_work.h"

namespace {

using nlohmann::json;
using Level = NodeEvent::Level;
using Kind = NodeEvent::Kind;

// Even with a working long poll, a full template is asked for once the last one is this old.
constexpr std::chrono::seconds refresh_interval(30);
constexpr std::chrono::seconds tip_check_interval(2);
constexpr std::chrono::seconds longest_retry_delay(30);
// Faster than this with the same template is no long poll at all.
constexpr std::chrono::milliseconds long_poll_at_once(1000);
constexpr std::chrono::seconds long_poll_pause_after_failure(2);
// Older templates on the same tip still make valid blocks; a few suffice.
constexpr size_t kept_blocks = 4;
// Blocks found lately, so that none is sent twice.
constexpr size_t remembered_blocks = 64;

// An RPC error or a bad reply still shows something answering, so the job is kept; without a
// connection or a login no block could be handed in.
bool node_lost(const RpcReply& reply) {
    return reply.outcome == RpcOutcome::unreachable || reply.outcome == RpcOutcome::unauthorized;
}

// Copies what later attempts need, the whole block in hex included, so the block no longer depends
// on its template, which may be dropped at once.
FoundBlock found_block(const SoloBlock& block, const BitcoinBlockHeader& header, const std::string& job_id) {
    FoundBlock found;
    found.hash_text = header.hash();
    decode_display_hex(found.hash_text, found.hash.data());
    std::copy_n(header.header_bytes() + BitcoinBlockHeader::prev_block_at, found.parent.size(), found.parent.begin());
    found.height = block.height();
    found.hex = block.block_hex(header);
    found.job_id = job_id;
    found.network_difficulty = network_difficulty_from_nbits(block.bits());
    return found;
}

json template_request(const std::string& longpoll_id) {
    json request = {{"rules", {"segwit"}}};
    if (!longpoll_id.empty())
        request["longpollid"] = longpoll_id;
    return json::array({request});
}

std::string longpoll_id_of(const json& result) {
    if (!result.is_object())
        return {};
    const auto id = result.find("longpollid");
    return id != result.end() && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace

// With the times set to now, no timer holds back the first template request.
NodeSupervisor::NodeSupervisor(NodeSupervisorSettings settings, Clock::time_point now)
    : _settings(std::move(settings)),
      _retry_at(now),
      _retry_delay(std::chrono::seconds(1), longest_retry_delay),
      _refresh_at(now),
      _tip_check_at(now) {}

// ---- Which calls, on which link

std::vector<NodeCall> NodeSupervisor::calls(Clock::time_point now) {
    std::vector<NodeCall> calls;
    // Blocks come first, so they get main before a template call can take it.
    add_block_call(calls, now);
    if (!_last_round) {
        add_main_call(calls, now);
        add_long_poll(calls, now);
    }
    return calls;
}

void NodeSupervisor::start(std::vector<NodeCall>& calls, NodeLinkId link, InFlight flight, std::string method,
                           json params, std::chrono::milliseconds timeout) {
    assert(idle(link));
    // From here the link no longer counts as idle, which keeps later steps of the same pass off it
    // and helps end the loop in add_block_call().
    _in_flight[size_t(link)] = std::move(flight);
    calls.push_back({link, std::move(method), std::move(params), timeout});
}

// A block takes main when it is free, else the submit link: never a wait
// behind a template call.
std::optional<NodeLinkId> NodeSupervisor::block_link() const {
    if (idle(NodeLinkId::main))
        return NodeLinkId::main;
    if (idle(NodeLinkId::submit))
        return NodeLinkId::submit;
    return std::nullopt;
}

const FoundBlock* NodeSupervisor::due_block(Clock::time_point now) const {
    // Left out are blocks whose write is not confirmed, blocks with a call out and, in the last
    // round, those already tried in it.
    return _pending.due(now, [this](const FoundBlock& block) {
        return _unwritten.contains(block.hash) || _busy_blocks.contains(block.hash) ||
               (_last_round && _last_tried.contains(block.hash));
    });
}

void NodeSupervisor::add_block_call(std::vector<NodeCall>& calls, Clock::time_point now) {
    // Ends when no link is free or no block is due; with two links open to blocks, one pass starts
    // at most two calls.
    for (;;) {
        const std::optional<NodeLinkId> link = block_link();
        if (!link)
            return;
        const FoundBlock* block = nullptr;
        // Set by block_tip_reply() once the tip check passed. The block may have been settled
        // since; the search for a due one then goes on as usual.
        if (_send_now) {
            block = _pending.find_block(*_send_now);
            _send_now.reset();
        }
        const bool checked = block != nullptr;
        if (!block)
            block = due_block(now);
        if (!block)
            return;
        _busy_blocks.insert(block->hash);
        // Only while the tip is still the block's parent is another attempt
        // worth it; the first attempt, and the last at the stop, go at once.
        const bool first = _pending.failed_attempts(block->hash) == 0;
        // A first attempt without an answer leaves a count of 1. When due again, the block gets a
        // getbestblockhash call here; if its parent is still the tip, _send_now brings it back and
        // it goes out as attempt 2.
        if (!first && !checked && !_last_round) {
            start(calls, *link, {CallKind::block_tip_check, now, block->hash, {}}, "getbestblockhash", json::array(),
                  call_timeout);
            continue;
        }
        if (!first)
            line(Level::verbose, "Block " + block->hash_text + ": submitting again (attempt " +
                                     std::to_string(_pending.failed_attempts(block->hash) + 1) + ")");
        if (_last_round)
            _last_tried.insert(block->hash);
        start(calls, *link, {CallKind::submit_block, now, block->hash, {}}, "submitblock", json::array({block->hex}),
              call_timeout);
    }
}

void NodeSupervisor::add_main_call(std::vector<NodeCall>& calls, Clock::time_point now) {
    if (!idle(NodeLinkId::main))
        return;
    if (_have_template && now >= _refresh_at)
        _template_wanted = true;
    if (_template_wanted && now >= _retry_at) {
        start(calls, NodeLinkId::main, {CallKind::get_template, now, {}, {}}, "getblocktemplate",
              template_request({}), call_timeout);
        return;
    }
    if (_have_template && !_template_wanted && !long_poll_active() && now >= _tip_check_at) {
        _tip_check_at = now + tip_check_interval;
        start(calls, NodeLinkId::main, {CallKind::best_block, now, {}, {}}, "getbestblockhash", json::array(),
              call_timeout);
    }
}

void NodeSupervisor::add_long_poll(std::vector<NodeCall>& calls, Clock::time_point now) {
    // The poll carries the id of the installed template, so there is no poll before the first
    // template and none after the node was lost.
    if (!idle(NodeLinkId::long_poll) || !_have_template || !long_poll_active() || now < _long_poll_at)
        return;
    // The id asked with is kept in the call's record, since _longpoll_id may change before the
    // reply.
    start(calls, NodeLinkId::long_poll, {CallKind::long_poll, now, {}, _longpoll_id}, "getblocktemplate",
          template_request(_longpoll_id), long_poll_timeout);
}

NodeSupervisor::Clock::time_point NodeSupervisor::deadline() const {
    Clock::time_point deadline = Clock::time_point::max();
    if (!_last_round) {
        deadline = _template_wanted ? _retry_at : _refresh_at;
        if (!_template_wanted && !long_poll_active())
            deadline = std::min(deadline, _tip_check_at);
        if (_have_template && long_poll_active() && idle(NodeLinkId::long_poll))
            deadline = std::min(deadline, _long_poll_at);
    }
    // A time long past: the checked block must not wait for a timer.
    if (_send_now)
        return Clock::time_point();
    return std::min(deadline, _pending.next_attempt().value_or(deadline));
}

// ---- Replies

void NodeSupervisor::reply(NodeLinkId link, const RpcReply& reply, Clock::time_point now) {
    std::optional<InFlight> flight = std::exchange(_in_flight[size_t(link)], std::nullopt);
    assert(flight);
    switch (flight->kind) {
    case CallKind::get_template:
        return template_reply(reply, now);
    case CallKind::long_poll:
        return long_poll_reply(*flight, reply, now);
    case CallKind::best_block:
        return tip_reply(reply, now);
    case CallKind::block_tip_check:
        // Left in the set, the block would be skipped by due_block() from then on, and the last
        // round would not be done before its time ran out.
        _busy_blocks.erase(flight->block);
        return block_tip_reply(flight->block, reply, now);
    case CallKind::submit_block:
        _busy_blocks.erase(flight->block);
        return submit_reply(flight->block, reply, now);
    }
}

void NodeSupervisor::template_reply(const RpcReply& reply, Clock::time_point now) {
    if (_last_round)
        return;
    if (!reply.ok())
        return report_failure(reply, now);
    node_answered(now);
    const ParsedTemplate parsed = parse_block_template(reply.result);
    // The miner keeps its job: a new one with the same content would gain nothing, so only the
    // refresh moves on by 30 s.
    if (parsed.ok() && same_as_mined(parsed.block_template)) {
        _template_wanted = false;
        _refresh_at = now + refresh_interval;
        return;
    }
    if (!parsed.ok()) {
        const std::chrono::milliseconds delay = _retry_delay.take();
        _retry_at = now + delay;
        line(Level::error, parsed.error + "; asking again in " + seconds_text(delay));
        return;
    }
    install(parsed.block_template, now);
}

// An answer from before another call failed is no sign of the node and may be
// outdated: the retries get the current template.
void NodeSupervisor::long_poll_reply(const InFlight& flight, const RpcReply& reply, Clock::time_point now) {
    if (_last_round)
        return;
    if (!reply.ok()) {
        _long_poll_at = now + long_poll_pause_after_failure;
        if (_trouble.note_failure(reply))
            line(Level::error, "Long poll: " + reply.message);
        // Only a lost node makes main ask at once; if that call finds the node lost as well,
        // report_failure() takes the job away. After other errors the poll just pauses 2 s.
        if (node_lost(reply) && _have_template && !_template_wanted) {
            _template_wanted = true;
            _retry_at = now;
        }
        return;
    }
    // The id asked with, back after 200 ms, means the node did not wait; the same id after 40 s is
    // an ordinary answer and goes on below.
    if (longpoll_id_of(reply.result) == flight.asked_id && now - flight.sent_at < long_poll_at_once) {
        _long_poll_unsupported = true;
        line(Level::event, "The node's long poll returns at once; checking its best block every " +
                               seconds_text(tip_check_interval));
        return;
    }
    if (flight.sent_at < _failed_at)
        return;
    node_answered(now);
    const ParsedTemplate parsed = parse_block_template(reply.result);
    if (!parsed.ok()) {
        line(Level::error, parsed.error);
        _template_wanted = true;
        return;
    }
    if (same_as_mined(parsed.block_template))
        return;
    install(parsed.block_template, now);
}

void NodeSupervisor::tip_reply(const RpcReply& reply, Clock::time_point now) {
    if (_last_round)
        return;
    if (!reply.ok())
        return report_failure(reply, now);
    node_answered(now);
    const std::optional<Hash256> best = best_block_from(reply);
    if (!best)
        return;
    // Waiting blocks are judged before the new template comes, as the tip may be one of them or
    // have passed their parent.
    settle_by_tip(*best);
    if (*best != _tip)
        _template_wanted = true;
}

void NodeSupervisor::block_tip_reply(const Hash256& hash, const RpcReply& reply, Clock::time_point now) {
    // Another reply may have settled the block while this check was out.
    const FoundBlock* block = _pending.find_block(hash);
    if (!block)
        return;
    // A copy, because keep_unanswered() works on _pending, where the pointer leads.
    if (!reply.ok())
        return keep_unanswered(FoundBlock(*block), reply, now);
    // An unreadable hash gives no reason to hold the block back: it is sent as if the tip had not
    // moved.
    const std::optional<Hash256> best = best_block_from(reply);
    if (best && judge_by_tip(*block, *best) != TipVerdict::waiting) {
        settle_by_tip(*best);
        _template_wanted = true;
        return;
    }
    _send_now = hash;
}

// A node error or a result is the node's verdict; anything else (no
// connection, a cut or timed-out call, a reply that is not JSON-RPC) is not.
void NodeSupervisor::submit_reply(const Hash256& hash, const RpcReply& reply, Clock::time_point now) {
    // A new tip may have settled the block during the call. Its outcome is already counted then,
    // and a late verdict would count it twice.
    const FoundBlock* pending = _pending.find_block(hash);
    if (!pending)
        return;
    const FoundBlock block = *pending;
    if (!reply.ok() && reply.outcome != RpcOutcome::rpc_error)
        return keep_unanswered(block, reply, now);
    _pending.remove(hash);
    _template_wanted = true;
    _submit_trouble.note_success();
    take_verdict(block, reply, now);
}

// A template asked for before one of the miner's blocks was taken may come
// after it, on the block's parent: it could only make stale blocks.
bool NodeSupervisor::outdated(const BlockTemplate& block_template) const {
    return std::find(_passed_tips.begin(), _passed_tips.end(), block_template.previous_block) != _passed_tips.end();
}

void NodeSupervisor::install(const BlockTemplate& block_template, Clock::time_point now) {
    if (outdated(block_template)) {
        _template_wanted = true;
        return;
    }
    // Before the builds_on() check below: blocks this tip decides must no longer count as pending.
    settle_by_tip(block_template.previous_block);
    const bool new_tip = !_have_template || block_template.previous_block != _tip;
    SoloBlock block(block_template, _settings.payout_script, _settings.tag);
    const std::string job_id = std::to_string(_next_job++);
    // On a new tip the old templates can only make stale blocks. On the same tip up to four stay,
    // so a fifth drops the oldest, and shares for that one are then stale.
    if (new_tip)
        _blocks.clear();
    _blocks.emplace_back(job_id, block);
    if (_blocks.size() > kept_blocks)
        _blocks.pop_front();

    const double network_difficulty = network_difficulty_from_nbits(block_template.bits);
    line(Level::verbose, "New block template: height " + std::to_string(block_template.height) + ", " +
                             std::to_string(block_template.transactions.size()) + " transactions, difficulty " +
                             format_difficulty(network_difficulty));
    NodeEvent job;
    job.kind = Kind::job;
    job.block_template = block_template;
    job.solo_block = std::move(block);
    job.job_id = job_id;
    job.new_tip = new_tip;
    job.bits = block_template.bits;
    job.height = block_template.height;
    job.network_difficulty = network_difficulty;
    job.share_difficulty = solo_share_difficulty(block_template.bits);
    // The pending block has the same parent as this template. Mining on it would set the miner
    // against its own block, so the job is withheld.
    if (_pending.builds_on(block_template.previous_block)) {
        line(Level::verbose, "Not mining a template that would compete with a block still being submitted");
        event(NodeEvent::about(Kind::clear_job));
        // With no block kept, same_as_mined() is false, so the same template can still be
        // installed as a job when it comes again and the block is no longer pending.
        _blocks.clear();
    } else {
        event(std::move(job));
    }

    _have_template = true;
    _tip = block_template.previous_block;
    _longpoll_id = block_template.longpoll_id;
    _template_wanted = false;
    _retry_delay.reset();
    _refresh_at = now + refresh_interval;
    _tip_check_at = now + tip_check_interval;
}

std::optional<Hash256> NodeSupervisor::best_block_from(const RpcReply& reply) {
    // The length is checked before the decoding, which writes into a hash of fixed size: 64 digits
    // are its 32 bytes.
    if (!reply.result.is_string() || reply.result.get_ref<const std::string&>().size() != 64 ||
        !is_hex_digits(reply.result.get_ref<const std::string&>())) {
        line(Level::error,
             "The node's best block hash is not 64 hex digits: " + quoted_excerpt(json_for_log(reply.result)));
        return std::nullopt;
    }
    Hash256 best;
    decode_display_hex(reply.result.get_ref<const std::string&>(), best.data());
    return best;
}

// The template the miner has a job for, as the long poll id says.
bool NodeSupervisor::same_as_mined(const BlockTemplate& block_template) const {
    // Without an id sameness cannot be shown, and without a kept block the miner has no job; both
    // count as a new template.
    return _have_template && !_blocks.empty() && !block_template.longpoll_id.empty() &&
           block_template.longpoll_id == _longpoll_id && block_template.previous_block == _tip;
}

// ---- Found blocks

void NodeSupervisor::shares(const std::vector<Share>& found, Clock::time_point now) {
    size_t replaced = 0;
    for (const Share& share : found) {
        SoloBlock* block = block_for_job(share.job_id);
        // A block found in this loop clears _blocks, so a later share of the same batch finds no
        // job and counts as stale: of two blocks for job 7, only the first is submitted.
        if (block) {
            take_share(*block, share, now);
        } else {
            ++replaced;
            event(NodeEvent::about(Kind::share_stale));
        }
    }
    if (replaced > 0)
        line(Level::verbose, std::to_string(replaced) + (replaced == 1 ? " block" : " blocks") +
                                 " of a replaced template not submitted");
}

void NodeSupervisor::take_share(SoloBlock& block, const Share& share, Clock::time_point now) {
    const std::optional<BitcoinBlockHeader> header = solo_header_for_share(block, share);
    // The miner only sends what the job gave it.
    assert(header);
    // The miner works to the share difficulty of the job; the block target itself decides here,
    // before anything is recorded.
    if (!meets_block_target(*header)) {
        line(Level::verbose, "Hash " + header->hash() + " is just above the block target; not submitted");
        return;
    }
    const FoundBlock found = found_block(block, *header, share.job_id);
    // Two templates alike (one from main, one from the long poll) make the
    // same blocks: one found again is already on its way.
    if (std::find(_found.begin(), _found.end(), found.hash) != _found.end()) {
        line(Level::verbose, "Block " + found.hash_text + " found again; not submitted twice");
        return;
    }
    _found.push_back(found.hash);
    if (_found.size() > remembered_blocks)
        _found.pop_front();
    event(NodeEvent::about(Kind::block_found, found));
    // Before the first attempt: a block must outlive the miner, the node and
    // the connection between them.
    event(NodeEvent::about(Kind::write_block, found));
    // Taken or not, no other block on this template is worth sending: either
    // the tip moves with this one or the node refuses what the template makes.
    // The miner waits for the next template.
    event(NodeEvent::about(Kind::clear_job));
    // `block` refers into this list and is gone after this line; `found` has its own copy of what
    // is needed.
    _blocks.clear();
    _template_wanted = true;
    event(NodeEvent::about(Kind::block_submitted, found));
    _pending.add(found, now);
    // Keeps the block from due_block() until the owner has handled write_block and called
    // block_written().
    _unwritten.insert(found.hash);
}

void NodeSupervisor::block_written(const Hash256& hash, Clock::time_point) { _unwritten.erase(hash); }

// The first failure of a block always shows; a quiet console shows its
// retries only when they fail another way.
void NodeSupervisor::keep_unanswered(const FoundBlock& block, const RpcReply& reply, Clock::time_point now) {
    // Read before no_answer(), which counts this failure.
    const bool first = _pending.failed_attempts(block.hash) == 0;
    const std::chrono::seconds delay = _pending.no_answer(block.hash, now);
    // note_failure() stands first so that it also runs, and remembers the trouble, for a first
    // failure.
    const bool repeat = !_submit_trouble.note_failure(reply) && !first;
    line(Level::error, "Block " + block.hash_text + " could not be submitted: " + reply.message, repeat);
    line(Level::event, "Block " + block.hash_text + " kept; submitting it again in " + seconds_text(delay), repeat);
}

void NodeSupervisor::take_verdict(const FoundBlock& block, const RpcReply& reply, Clock::time_point now) {
    NodeEvent verdict = NodeEvent::about(Kind::verdict, block);
    // Of the failures only an RPC error comes this far; submit_reply() keeps the block for the
    // others.
    if (!reply.ok()) {
        line(Level::error, "Block " + block.hash_text + " could not be submitted: " + reply.message);
        verdict.reason = reply.message;
        event(std::move(verdict));
        report_failure(reply, now);
        return;
    }
    node_answered(now);
    // submitblock answers null for a block it took, and otherwise a short text such as
    // "high-hash".
    if (reply.result.is_null())
        return block_accepted(block);
    verdict.reason = reply.result.is_string() ? printable_excerpt(reply.result.get_ref<const std::string&>(), 200)
                                              : printable_excerpt(json_for_log(reply.result), 200);
    const std::string reason = verdict.reason;
    event(std::move(verdict));
    line(Level::event, "Block rejected: " + reason);
}

void NodeSupervisor::block_accepted(const FoundBlock& block) {
    _passed_tips.push_back(block.parent);
    if (_passed_tips.size() > remembered_blocks)
        _passed_tips.pop_front();
    NodeEvent verdict = NodeEvent::about(Kind::verdict, block);
    verdict.accepted = true;
    event(std::move(verdict));
    line(Level::event, "Block accepted at height " + std::to_string(block.height) + ": " + block.hash_text);
}

// The tip on the block itself means an unanswered attempt got through.
void NodeSupervisor::settle_by_tip(const Hash256& tip) {
    for (const auto& [block, verdict] : _pending.settle_by_tip(tip)) {
        // The tip can settle a block whose write is not confirmed yet.
        _unwritten.erase(block.hash);
        if (verdict == TipVerdict::taken) {
            block_accepted(block);
            continue;
        }
        event(NodeEvent::about(Kind::block_stale, block));
        line(Level::event, "Block " + block.hash_text + " is stale: the node's best block moved past its parent");
    }
}

SoloBlock* NodeSupervisor::block_for_job(const std::string& job_id) {
    for (auto& [id, block] : _blocks)
        if (id == job_id)
            return &block;
    return nullptr;
}

// ---- The node's state

void NodeSupervisor::node_answered(Clock::time_point now) {
    if (!_node_connected) {
        _node_connected = true;
        NodeEvent connected = NodeEvent::about(Kind::connected);
        connected.url = _settings.endpoint.url();
        event(std::move(connected));
    }
    if (_trouble.note_success()) {
        line(Level::event, "Node " + _settings.endpoint.to_string() + " answers again");
        // Blocks need not sit out their delays once the node is back.
        _pending.make_all_due(now);
    }
}

// Without the node there is nothing to mine for: the job goes until it is back.
// Every retry shows on the full console; a quiet one shows a trouble once,
// until it changes or the node answers again.
void NodeSupervisor::report_failure(const RpcReply& reply, Clock::time_point now) {
    if (_last_round)
        return;
    if (_node_connected) {
        _node_connected = false;
        event(NodeEvent::about(Kind::disconnected));
    }
    // Only a lost node takes the job away. With _have_template unset no new long poll starts, and
    // the next template counts as a new tip, so it is installed even if unchanged.
    if (node_lost(reply) && _have_template) {
        event(NodeEvent::about(Kind::clear_job));
        _have_template = false;
        _blocks.clear();
    }
    _template_wanted = true;
    // Templates from long polls sent before this moment are not installed by long_poll_reply().
    _failed_at = now;
    const std::chrono::milliseconds delay = _retry_delay.take();
    _retry_at = now + delay;
    const bool repeat = !_trouble.note_failure(reply);
    line(Level::error, reply.message + "; asking again in " + seconds_text(delay), repeat);
}

// ---- The stop

void NodeSupervisor::begin_last_round(Clock::time_point now) {
    _last_round = true;
    // The stop leaves no time for retry delays.
    _pending.make_all_due(now);
}

std::vector<NodeLinkId> NodeSupervisor::drop_calls_but_blocks() {
    std::vector<NodeLinkId> dropped;
    for (size_t link = 0; link < node_link_count; ++link) {
        if (!_in_flight[link] || _in_flight[link]->kind == CallKind::submit_block)
            continue;
        // The tip check is dropped, not the block: free again, it goes out without a check in the
        // last round.
        if (_in_flight[link]->kind == CallKind::block_tip_check)
            _busy_blocks.erase(_in_flight[link]->block);
        _in_flight[link].reset();
        dropped.push_back(NodeLinkId(link));
    }
    _send_now.reset();
    return dropped;
}

bool NodeSupervisor::all_answered() const {
    // Stricter than last_round_done(): template and tip calls must have ended as well.
    return last_round_done() &&
           std::none_of(_in_flight.begin(), _in_flight.end(), [](const auto& flight) { return flight.has_value(); });
}

bool NodeSupervisor::last_round_done() const {
    // At the latest time there is, a pending block counts as due whatever its delay. Those already
    // tried in this round are left out, so a node that does not answer them cannot hold up the
    // stop a second time.
    return _busy_blocks.empty() && !due_block(Clock::time_point::max());
}

void NodeSupervisor::end_last_round() {
    for (const FoundBlock& block : _pending.take_all())
        line(Level::error, "Block " + block.hash_text + " has no verdict from the node at the stop" +
                               (_settings.found_log ? "; it is in " + _settings.found_log->string() : std::string()));
}

#include "node/node_session.h"

#include <poll.h>

#include <algorithm>
#include <cassert>
#include <thread>

#include "base/hex.h"
#include "base/log_text.h"
#include "base/text_format.h"
#include "chain/difficulty.h"
#include "work/solo_work.h"

namespace {

constexpr std::chrono::seconds refresh_interval(30);
constexpr std::chrono::seconds tip_check_interval(2);
constexpr std::chrono::seconds longest_retry_delay(30);
// Wakes at least this often to see a stop.
constexpr std::chrono::milliseconds longest_wait(200);
// A healthy node answers at once: a call still running this long after a
// stop is cut, a submitted block most likely among them.
constexpr std::chrono::seconds grace_after_stop(1);
// Older templates on the same tip still make valid blocks; a few suffice.
constexpr size_t kept_blocks = 4;

bool node_lost(const RpcReply& reply) {
    return reply.outcome == RpcOutcome::unreachable || reply.outcome == RpcOutcome::unauthorized;
}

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

}  // namespace

NodeSession::NodeSession(const SoloSettings& settings, CurrentWork& work, ShareOutbox& outbox,
                         NodeSessionReports reports)
    : _settings(settings),
      _node_url("http://" + settings.endpoint.to_string()),
      _work(work),
      _outbox(outbox),
      _console(reports.console),
      _stats(reports.stats),
      _stop(reports.stop),
      _rpc(settings.endpoint, settings.credentials),
      _long_poll(settings.endpoint, settings.credentials),
      _found_log(settings.state_folder) {
    _work.report_to(_console);
}

void NodeSession::run() {
    StopRequest loop_ended;
    std::thread cutter([this, &loop_ended] { cut_calls_after_stop(loop_ended); });
    while (!_stop.requested())
        run_once();
    loop_ended.request();
    cutter.join();
    _long_poll.stop();
}

// Only run() returns after a stop, so the wait for it ends.
void NodeSession::cut_calls_after_stop(const StopRequest& loop_ended) {
    _stop.wait();
    if (loop_ended.wait_for(grace_after_stop))
        return;
    _rpc.interrupt_until([&loop_ended](std::chrono::milliseconds wait) { return loop_ended.wait_for(wait); });
}

void NodeSession::run_once() {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline() - Clock::now());
    pollfd ready[2] = {{_outbox.wake_fd(), POLLIN, 0}, {_long_poll.wake_fd(), POLLIN, 0}};
    if (poll(ready, 2, int(std::clamp(wait, std::chrono::milliseconds(0), longest_wait).count())) < 0)
        return;
    if (ready[0].revents != 0)
        submit_shares();
    if (ready[1].revents != 0)
        take_long_poll();
    if (_stop.requested())
        return;
    const Clock::time_point now = Clock::now();
    if (_have_template && now >= _refresh_at)
        _template_wanted = true;
    if (_have_template && !_template_wanted && !long_poll_active() && now >= _tip_check_at)
        check_tip();
    if (_template_wanted && Clock::now() >= _retry_at)
        fetch_template();
    if (!_stop.requested() && _pending.due(Clock::now()))
        retry_due_block();
}

NodeSession::Clock::time_point NodeSession::next_deadline() const {
    Clock::time_point deadline = _refresh_at;
    if (_template_wanted)
        deadline = _retry_at;
    else if (!long_poll_active())
        deadline = std::min(deadline, _tip_check_at);
    return std::min(deadline, _pending.next_attempt().value_or(deadline));
}

bool NodeSession::long_poll_active() const { return !_longpoll_id.empty() && !_long_poll.unsupported(); }

void NodeSession::fetch_template() {
    const RpcReply reply = _rpc.get_block_template();
    if (!reply.ok()) {
        report_failure(reply);
        return;
    }
    node_answered();
    const ParsedTemplate parsed = parse_block_template(reply.result);
    if (!parsed.ok()) {
        _retry_at = Clock::now() + _retry_delay;
        _console.error(parsed.error + "; asking again in " + seconds_text(_retry_delay));
        _retry_delay = std::min(_retry_delay * 2, longest_retry_delay);
        return;
    }
    install(parsed.block_template);
}

void NodeSession::take_long_poll() {
    const LongPollNews news = _long_poll.take();
    if (_long_poll.unsupported() && !_long_poll_reported) {
        _long_poll_reported = true;
        _console.event("The node's long poll returns at once; checking its best block every " +
                       seconds_text(tip_check_interval));
    }
    if (news.failure)
        take_long_poll_failure(*news.failure);
    if (news.result)
        take_long_poll_result(*news.result, news.answered_at);
}

// The long poll retries on its own; the session only asks at once whether a
// node that vanished under it is still there, and says so once.
void NodeSession::take_long_poll_failure(const RpcReply& failure) {
    if (_trouble.note_failure(failure))
        _console.error("Long poll: " + failure.message);
    if (node_lost(failure) && _have_template && !_template_wanted) {
        _template_wanted = true;
        _retry_at = Clock::now();
    }
}

// An answer from before the session's own call failed is no sign of the node
// and may be outdated: the session's retries get the current template.
void NodeSession::take_long_poll_result(const nlohmann::json& result, Clock::time_point answered_at) {
    if (answered_at < _failed_at)
        return;
    node_answered();
    const ParsedTemplate parsed = parse_block_template(result);
    if (!parsed.ok()) {
        _console.error(parsed.error);
        _template_wanted = true;
        return;
    }
    if (_have_template && parsed.block_template.longpoll_id == _longpoll_id) {
        _long_poll.watch(_longpoll_id);
        return;
    }
    install(parsed.block_template);
}

void NodeSession::install(const BlockTemplate& block_template) {
    settle_by_tip(block_template.previous_block);
    const bool new_tip = !_have_template || block_template.previous_block != _tip;
    SoloBlock block(block_template, _settings.payout_script, _settings.tag);
    const std::string job_id = std::to_string(_next_job++);
    const std::optional<MiningWork> job =
        solo_mining_work(block_template, block, job_id, new_tip, &_console);
    // Every field was checked by the template parser.
    assert(job);
    if (new_tip)
        _blocks.clear();
    _blocks.emplace_back(job_id, std::move(block));
    if (_blocks.size() > kept_blocks)
        _blocks.pop_front();

    const double network_difficulty = network_difficulty_from_nbits(block_template.bits);
    _console.verbose("New block template: height " + std::to_string(block_template.height) + ", " +
                     std::to_string(block_template.transactions.size()) + " transactions, difficulty " +
                     format_difficulty(network_difficulty));
    // A share is a block: its target is the block's.
    _stats.set_pool_difficulty(network_difficulty);
    if (_pending.builds_on(block_template.previous_block)) {
        _console.verbose("Not mining a template that would compete with a block still being submitted");
        _work.clear_job();
        _blocks.clear();
    } else {
        _stats.job_arrived(job_id, block_template.bits);
        _stats.template_at_height(block_template.height);
        _work.set_difficulty(solo_share_difficulty(block_template.bits));
        _work.publish_job(*job, 0);
    }

    _have_template = true;
    _tip = block_template.previous_block;
    _longpoll_id = block_template.longpoll_id;
    _template_wanted = false;
    _retry_delay = std::chrono::seconds(1);
    const Clock::time_point now = Clock::now();
    _refresh_at = now + refresh_interval;
    _tip_check_at = now + tip_check_interval;
    if (long_poll_active())
        _long_poll.watch(_longpoll_id);
}

void NodeSession::check_tip() {
    _tip_check_at = Clock::now() + tip_check_interval;
    const RpcReply reply = _rpc.get_best_block_hash();
    if (!reply.ok()) {
        report_failure(reply);
        return;
    }
    node_answered();
    const std::optional<Hash256> best = best_block_from(reply);
    if (!best)
        return;
    settle_by_tip(*best);
    if (*best != _tip)
        _template_wanted = true;
}

std::optional<Hash256> NodeSession::best_block_from(const RpcReply& reply) {
    if (!reply.result.is_string() || reply.result.get_ref<const std::string&>().size() != 64 ||
        !is_hex_digits(reply.result.get_ref<const std::string&>())) {
        _console.error("The node's best block hash is not 64 hex digits: " +
                       quoted_excerpt(json_for_log(reply.result)));
        return std::nullopt;
    }
    Hash256 best;
    decode_display_hex(reply.result.get_ref<const std::string&>(), best.data());
    return best;
}

void NodeSession::submit_shares() {
    size_t replaced = 0;
    for (const Share& share : _outbox.take()) {
        SoloBlock* block = block_for_job(share.job_id);
        if (block) {
            submit(*block, share);
        } else {
            ++replaced;
            _stats.share_stale();
        }
    }
    if (replaced > 0)
        _console.verbose(std::to_string(replaced) + (replaced == 1 ? " block" : " blocks") +
                         " of a replaced template not submitted");
}

void NodeSession::submit_last_blocks(std::chrono::milliseconds wait) {
    _rpc.limit_wait(wait);
    const Clock::time_point now = Clock::now();
    _pending.make_all_due(now);
    // An attempt without an answer moves the block's next one past now.
    while (const FoundBlock* block = _pending.due(now))
        attempt_submit(FoundBlock(*block));
    submit_shares();
    const std::optional<std::filesystem::path> log = _found_log.path();
    for (const FoundBlock& block : _pending.take_all())
        _console.error("Block " + block.hash_text + " has no verdict from the node at the stop" +
                       (log ? "; it is in " + log->string() : std::string()));
}

SoloBlock* NodeSession::block_for_job(const std::string& job_id) {
    for (auto& [id, block] : _blocks)
        if (id == job_id)
            return &block;
    return nullptr;
}

void NodeSession::submit(SoloBlock& block, const Share& share) {
    const std::optional<BitcoinBlockHeader> header = solo_header_for_share(block, share);
    // The miner only sends what the job gave it.
    assert(header);
    if (!meets_block_target(*header)) {
        _console.verbose("Hash " + header->hash() + " is just above the block target; not submitted");
        return;
    }
    const FoundBlock found = found_block(block, *header, share.job_id);
    _stats.count_block(BlockEvent::found);
    _stats.block_found(found.hash_text, found.height);
    write_down(found);
    // Taken or not, no other block on this template is worth sending: either
    // the tip moves with this one or the node refuses what the template makes.
    // The miner waits for the next template.
    _work.clear_job();
    _blocks.clear();
    _template_wanted = true;

    _stats.share_sent();
    _stats.count_block(BlockEvent::submitted);
    _pending.add(found, Clock::now());
    attempt_submit(found);
}

// Before the first attempt: a block must outlive the miner, the node and the
// connection between them.
void NodeSession::write_down(const FoundBlock& block) {
    const std::string problem = _found_log.append(block, std::chrono::system_clock::now());
    if (!problem.empty())
        _console.error(problem);
}

// Only while the tip is still the block's parent is another attempt worth it.
void NodeSession::retry_due_block() {
    const FoundBlock block = *_pending.due(Clock::now());
    const RpcReply tip = _rpc.get_best_block_hash();
    if (!tip.ok()) {
        keep_unanswered(block, tip);
        return;
    }
    const std::optional<Hash256> best = best_block_from(tip);
    if (best && judge_by_tip(block, *best) != TipVerdict::waiting) {
        settle_by_tip(*best);
        _template_wanted = true;
        return;
    }
    _console.verbose("Block " + block.hash_text + ": submitting again (attempt " +
                     std::to_string(_pending.failed_attempts(block.hash) + 1) + ")");
    attempt_submit(block);
}

// A node error or a result is the node's verdict; anything else (no
// connection, a cut or timed-out call, a reply that is not JSON-RPC) is not.
void NodeSession::attempt_submit(const FoundBlock& block) {
    const RpcReply reply = _rpc.submit_block(block.hex);
    if (!reply.ok() && reply.outcome != RpcOutcome::rpc_error) {
        keep_unanswered(block, reply);
        return;
    }
    _pending.remove(block.hash);
    _template_wanted = true;
    _submit_trouble.note_success();
    take_verdict(block, reply);
}

// The first failure of a block always shows; a quiet console shows its
// retries only when they fail another way.
void NodeSession::keep_unanswered(const FoundBlock& block, const RpcReply& reply) {
    const bool first = _pending.failed_attempts(block.hash) == 0;
    const std::chrono::seconds delay = _pending.no_answer(block.hash, Clock::now());
    if (!_submit_trouble.note_failure(reply) && !first && _console.quiet())
        return;
    _console.error("Block " + block.hash_text + " could not be submitted: " + reply.message);
    _console.event("Block " + block.hash_text + " kept; submitting it again in " + seconds_text(delay));
}

void NodeSession::take_verdict(const FoundBlock& block, const RpcReply& reply) {
    if (!reply.ok()) {
        _console.error("Block " + block.hash_text + " could not be submitted: " + reply.message);
        _stats.record_verdict(false, block.network_difficulty, block.job_id, reply.message);
        _stats.count_block(BlockEvent::rejected);
        report_failure(reply);
        return;
    }
    node_answered();
    if (reply.result.is_null()) {
        block_accepted(block);
        return;
    }
    const std::string reason = reply.result.is_string()
                                   ? printable_excerpt(reply.result.get_ref<const std::string&>(), 200)
                                   : printable_excerpt(json_for_log(reply.result), 200);
    _stats.record_verdict(false, block.network_difficulty, block.job_id, reason);
    _stats.count_block(BlockEvent::rejected);
    _console.event("Block rejected: " + reason);
}

void NodeSession::block_accepted(const FoundBlock& block) {
    _stats.record_verdict(true, block.network_difficulty, block.job_id, "");
    _stats.count_block(BlockEvent::accepted);
    _console.event("Block accepted at height " + std::to_string(block.height) + ": " + block.hash_text);
}

// The tip on the block itself means an unanswered attempt got through.
void NodeSession::settle_by_tip(const Hash256& tip) {
    for (const auto& [block, verdict] : _pending.settle_by_tip(tip)) {
        if (verdict == TipVerdict::taken) {
            block_accepted(block);
            continue;
        }
        _stats.share_stale();
        _stats.count_block(BlockEvent::stale);
        _console.event("Block " + block.hash_text + " is stale: the node's best block moved past its parent");
    }
}

void NodeSession::node_answered() {
    if (!_node_connected) {
        _node_connected = true;
        _stats.pool_connected(_node_url);
    }
    if (_trouble.note_success()) {
        _console.event("Node " + _settings.endpoint.to_string() + " answers again");
        _pending.make_all_due(Clock::now());
    }
}

// Without the node there is nothing to mine for: the job goes until it is back.
// After a stop nothing is asked again, and a call cut by the stop is no news.
void NodeSession::report_failure(const RpcReply& reply) {
    if (_stop.requested())
        return;
    if (_node_connected) {
        _node_connected = false;
        _stats.pool_disconnected();
    }
    if (node_lost(reply) && _have_template) {
        _work.clear_job();
        _have_template = false;
        _blocks.clear();
    }
    _template_wanted = true;
    _failed_at = Clock::now();
    _retry_at = _failed_at + _retry_delay;
    show_trouble(reply, reply.message + "; asking again in " + seconds_text(_retry_delay));
    _retry_delay = std::min(_retry_delay * 2, longest_retry_delay);
}

// Every retry on the full console, as before; a quiet one shows a trouble
// once, until it changes or the node answers again.
void NodeSession::show_trouble(const RpcReply& reply, const std::string& line) {
    if (_trouble.note_failure(reply) || !_console.quiet())
        _console.error(line);
}

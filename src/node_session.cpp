/*
 * Drives solo mining from a single loop that turns the node's templates into jobs and the miner's
 * shares into submitted blocks. A pass sleeps in poll() until the outbox or the long poll wakes it
 * or a deadline passes, then handles shares, long poll, refresh and tip check, in that order, and
 * fetches a template last. A step that finds the template out of date sets _template_wanted
 * instead of fetching; install is the one place that clears it, and it also resets the retry delay
 * and the timers.
 */
#include "node_session.h"

#include <poll.h>

#include <algorithm>
#include <cassert>
#include <iostream>

#include "difficulty.h"
#include "hex.h"
#include "log_text.h"
#include "solo_work.h"
#include "summary_line.h"

namespace {

constexpr std::chrono::seconds refresh_interval(30);
constexpr std::chrono::seconds tip_check_interval(2);
constexpr std::chrono::seconds longest_retry_delay(30);
// Older templates on the same tip still make valid blocks; a few suffice.
constexpr size_t kept_blocks = 4;

std::string seconds_text(std::chrono::seconds delay) { return std::to_string(delay.count()) + " s"; }

}  // namespace

NodeSession::NodeSession(const SoloSettings& settings, CurrentWork& work, ShareOutbox& outbox)
    : _settings(settings),
      _work(work),
      _outbox(outbox),
      _rpc(settings.endpoint, settings.credentials),
      _long_poll(settings.endpoint, settings.credentials) {}

void NodeSession::spin_forever() {
    for (;;)
        run_once();
}

void NodeSession::run_once() {
    // The cast truncates, so a wait under one millisecond becomes 0 and the loop just comes round
    // again. A deadline already past gives a negative wait, which must be clamped to 0 because
    // poll() takes a negative time-out as forever.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline() - Clock::now());
    pollfd ready[2] = {{_outbox.wake_fd(), POLLIN, 0}, {_long_poll.wake_fd(), POLLIN, 0}};
    if (poll(ready, 2, int(std::max<int64_t>(wait.count(), 0))) < 0)
        return;
    // Shares go before anything that can install a template: a new tip clears _blocks, and a share
    // taken after that would no longer find its block.
    if (ready[0].revents != 0)
        submit_shares();
    if (ready[1].revents != 0)
        take_long_poll();
    const Clock::time_point now = Clock::now();
    if (_have_template && now >= _refresh_at)
        _template_wanted = true;
    // A wanted template brings the current tip with it, so a separate check would be a wasted
    // call.
    if (_have_template && !_template_wanted && !long_poll_active() && now >= _tip_check_at)
        check_tip();
    // The steps above may have set _template_wanted in this same pass. If one of them failed,
    // report_failure has moved _retry_at ahead and the fetch waits for a later pass.
    if (_template_wanted && Clock::now() >= _retry_at)
        fetch_template();
}

NodeSession::Clock::time_point NodeSession::next_deadline() const {
    // The refresh and tip timers could only ask for the template that is already wanted, so the
    // retry time alone decides.
    if (_template_wanted)
        return _retry_at;
    Clock::time_point deadline = _refresh_at;
    if (!long_poll_active())
        deadline = std::min(deadline, _tip_check_at);
    return deadline;
}

// False until the first install, since there is no id to wait on yet; tip checks then take the
// long poll's place whenever this is false.
bool NodeSession::long_poll_active() const { return !_longpoll_id.empty() && !_long_poll.unsupported(); }

void NodeSession::fetch_template() {
    const RpcReply reply = _rpc.get_block_template();
    if (!reply.ok()) {
        report_failure(reply);
        return;
    }
    const ParsedTemplate parsed = parse_block_template(reply.result);
    if (!parsed.ok()) {
        // An unusable template delays the next request as a failed call does, but the job being
        // mined stays, because the node is still answering.
        _retry_at = Clock::now() + _retry_delay;
        log_line(std::cerr, parsed.error + "; asking again in " + seconds_text(_retry_delay));
        _retry_delay = std::min(_retry_delay * 2, longest_retry_delay);
        return;
    }
    install(parsed.block_template);
}

void NodeSession::take_long_poll() {
    const std::optional<nlohmann::json> result = _long_poll.take();
    if (_long_poll.unsupported() && !_long_poll_reported) {
        _long_poll_reported = true;
        log_line(std::cout, "The node's long poll returns at once; checking its best block every " +
                                seconds_text(tip_check_interval));
    }
    if (!result)
        return;
    const ParsedTemplate parsed = parse_block_template(*result);
    if (!parsed.ok()) {
        log_line(std::cerr, parsed.error);
        // _retry_at is left as it is, so unless an earlier failure moved it ahead, run_once
        // fetches a template in this same pass.
        _template_wanted = true;
        return;
    }
    // The same id means the template in use came back: wait again, without giving the miner a new
    // job for the same work.
    if (_have_template && parsed.block_template.longpoll_id == _longpoll_id) {
        _long_poll.watch(_longpoll_id);
        return;
    }
    install(parsed.block_template);
}

void NodeSession::install(const BlockTemplate& block_template) {
    // Losing the node clears _have_template, so the first template afterwards counts as a new tip
    // even when the previous block is unchanged.
    const bool new_tip = !_have_template || block_template.previous_block != _tip;
    SoloBlock block(block_template, _settings.payout_script, _settings.tag);
    // Ids count up and are not reused within a session, so a late share cannot match the block of
    // another template.
    const std::string job_id = std::to_string(_next_job++);
    const std::optional<stratum_v1::MiningWork> job = solo_mining_work(block_template, block, job_id, new_tip);
    // Every field was checked by the template parser.
    assert(job);
    if (new_tip)
        _blocks.clear();
    // block is moved from here on; the job had to be built from it first.
    _blocks.emplace_back(job_id, std::move(block));
    // With jobs 5 to 8 kept, adding 9 drops 5, and a later share for 5 is counted as replaced.
    if (_blocks.size() > kept_blocks)
        _blocks.pop_front();

    log_line(std::cout, "New block template: height " + std::to_string(block_template.height) + ", " +
                            std::to_string(block_template.transactions.size()) + " transactions, difficulty " +
                            format_difficulty(network_difficulty_from_nbits(block_template.bits)));
    // Set before the job goes out, so the new job is not published under the previous template's
    // difficulty.
    _work.set_difficulty(solo_share_difficulty(block_template.bits));
    // Connection 0 is a constant here: submit_shares matches shares by job id alone.
    _work.publish_job(*job, 0);

    _have_template = true;
    _tip = block_template.previous_block;
    _longpoll_id = block_template.longpoll_id;
    _template_wanted = false;
    _retry_delay = std::chrono::seconds(1);
    const Clock::time_point now = Clock::now();
    _refresh_at = now + refresh_interval;
    _tip_check_at = now + tip_check_interval;
    // Depends on the _longpoll_id stored just above, not on that of the previous template.
    if (long_poll_active())
        _long_poll.watch(_longpoll_id);
}

void NodeSession::check_tip() {
    // Set before the call, so every way out of this method leaves the next check in the future.
    _tip_check_at = Clock::now() + tip_check_interval;
    const RpcReply reply = _rpc.get_best_block_hash();
    if (!reply.ok()) {
        report_failure(reply);
        return;
    }
    // The length and digits must be checked first: the decoder gets a bare output pointer and no
    // size. A malformed answer is logged and the current template stays in use.
    if (!reply.result.is_string() || reply.result.get_ref<const std::string&>().size() != 64 ||
        !is_hex_digits(reply.result.get_ref<const std::string&>())) {
        log_line(std::cerr, "The node's best block hash is not 64 hex digits: " +
                                quoted_excerpt(json_for_log(reply.result)));
        return;
    }
    Hash256 best;
    decode_display_hex(reply.result.get_ref<const std::string&>(), best.data());
    // The old job is not withdrawn here; it stays published until install replaces it.
    if (best != _tip)
        _template_wanted = true;
}

void NodeSession::submit_shares() {
    size_t replaced = 0;
    for (const Share& share : _outbox.take()) {
        SoloBlock* block = block_for_job(share.job_id);
        if (block)
            submit(*block, share);
        else
            ++replaced;
    }
    if (replaced > 0)
        log_line(std::cout, std::to_string(replaced) + (replaced == 1 ? " block" : " blocks") +
                                " of a replaced template not submitted");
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
    // Passing the miner's difficulty does not prove that the header meets the block target. A near
    // miss returns before any state changes, so mining goes on with the same job.
    if (!meets_block_target(*header)) {
        log_line(std::cout, "Hash " + header->hash() + " is just above the block target; not submitted");
        return;
    }
    // block refers to an element of _blocks, which is cleared below, so whatever is needed from it
    // later is copied out now.
    const std::string block_hex = block.block_hex(*header);
    const uint32_t height = block.height();
    // Taken or not, no other block on this template is worth sending: either
    // the tip moves with this one or the node refuses what the template makes.
    // The miner waits for the next template.
    _work.clear_job();
    // Further shares from the same outbox batch now find no block and are counted as replaced.
    _blocks.clear();
    _template_wanted = true;

    const RpcReply reply = _rpc.submit_block(block_hex);
    if (!reply.ok()) {
        log_line(std::cerr, "Block " + header->hash() + " could not be submitted: " + reply.message);
        report_failure(reply);
        return;
    }
    // submitblock answers null for an accepted block; any other result is the reason for the
    // rejection.
    if (reply.result.is_null()) {
        _outbox.count_accepted();
        log_line(std::cout, "Block accepted at height " + std::to_string(height) + ": " + header->hash());
        return;
    }
    const std::string reason = reply.result.is_string()
                                   ? printable_excerpt(reply.result.get_ref<const std::string&>(), 200)
                                   : printable_excerpt(json_for_log(reply.result), 200);
    log_line(std::cout, "Block rejected: " + reason);
}

// Without the node there is nothing to mine for: the job goes until it is back.
void NodeSession::report_failure(const RpcReply& reply) {
    // Only these two outcomes withdraw the job. After any other failed call the miner keeps its
    // work while the session asks again.
    const bool node_lost = reply.outcome == RpcOutcome::unreachable || reply.outcome == RpcOutcome::unauthorized;
    if (node_lost && _have_template) {
        _work.clear_job();
        _have_template = false;
        _blocks.clear();
    }
    _template_wanted = true;
    _retry_at = Clock::now() + _retry_delay;
    log_line(std::cerr, reply.message + "; asking again in " + seconds_text(_retry_delay));
    // The pauses run 1, 2, 4, 8, 16, then 30 s, as 32 is cut to the limit, and stay there until
    // install sets the delay back to 1 s.
    _retry_delay = std::min(_retry_delay * 2, longest_retry_delay);
}

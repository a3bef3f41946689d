/*
 * Turns the supervisor's events into console lines, counters and the miner's job. show() picks the
 * target by kind; lines, jobs and verdicts have a helper because they need several fields or a
 * further choice. No state of the events is kept here, so the order of the calls is the order in
 * which the miner and the counters see them.
 */
#include "node/node_reporter.h"

#include <cassert>

#include "work/solo_work.h"

using Kind = NodeEvent::Kind;

void NodeReporter::show(const NodeEvent& event) {
    switch (event.kind) {
    case Kind::line:
        return show_line(event);
    case Kind::job:
        return show_job(event);
    case Kind::clear_job:
        return _work.clear_job();
    case Kind::connected:
        return _stats.pool_connected(event.url);
    case Kind::disconnected:
        return _stats.pool_disconnected();
    case Kind::block_found:
        _stats.count_block(BlockEvent::found);
        return _stats.block_found(event.block.hash_text, event.block.height);
    // Comes once for a block, when it is queued, not for each attempt; a stale or verdict event
    // settles it later.
    case Kind::block_submitted:
        _stats.share_sent();
        return _stats.count_block(BlockEvent::submitted);
    case Kind::verdict:
        return show_verdict(event);
    case Kind::block_stale:
        _stats.share_stale();
        return _stats.count_block(BlockEvent::stale);
    case Kind::share_stale:
        return _stats.share_stale();
    case Kind::write_block:
        break;
    }
    assert(!"write_block is the caller's");
}

// A quiet console leaves out the retries of a trouble it already showed.
void NodeReporter::show_line(const NodeEvent& event) {
    if (event.repeat && _console.quiet())
        return;
    switch (event.level) {
    case NodeEvent::Level::verbose:
        return _console.verbose(event.text);
    case NodeEvent::Level::event:
        return _console.event(event.text);
    case NodeEvent::Level::error:
        return _console.error(event.text);
    }
}

void NodeReporter::show_job(const NodeEvent& event) {
    const std::optional<MiningWork> job =
        solo_mining_work(*event.block_template, *event.solo_block, event.job_id, event.new_tip, &_console);
    // Every field was checked by the template parser.
    assert(job);
    // A share is a block: its target is the block's.
    _stats.set_pool_difficulty(event.network_difficulty);
    _stats.job_arrived(event.job_id, event.bits);
    _stats.template_at_height(event.height);
    // The difficulty goes in before the job, so that the job is not published with that of the
    // template before it.
    _work.set_difficulty(event.share_difficulty);
    _work.publish_job(*job, 0);
}

void NodeReporter::show_verdict(const NodeEvent& event) {
    // By the time of the verdict a newer template may be in place, so difficulty and job id come
    // from the block itself.
    _stats.record_verdict(event.accepted, event.block.network_difficulty, event.block.job_id, event.reason);
    _stats.count_block(event.accepted ? BlockEvent::accepted : BlockEvent::rejected);
}

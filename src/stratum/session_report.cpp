/*
 * Turns session events into console lines and into share and block figures. One switch picks a
 * helper by the event's kind; the helper updates the statistics first and then prints, so the
 * figures already include the event when its line appears. Block figures go through one gate that
 * passes only shares carrying a block hash. Nothing is remembered between events.
 */
#include "stratum/session_report.h"

#include "base/log_text.h"
#include "stratum/stratum_tags.h"
#include "work/share_verdict.h"

namespace stratum_v1 {

namespace {

using stratum_tags::tagged;
using Kind = SessionEvent::Kind;

}  // namespace

// The kinds for a stale share and for verdicts read event.share unchecked, as does a first
// submission, so such events must carry a share.
void SessionReport::write(const SessionEvent& event) const {
    switch (event.kind) {
    case Kind::note:
        write_note(event);
        break;
    case Kind::share_sent:
        write_share_sent(event);
        break;
    case Kind::share_not_sent_stale:
        write_not_sent_stale(*event.share);
        break;
    case Kind::verdict:
        write_verdict(event);
        break;
    case Kind::stale_verdict:
        write_stale_verdict(event);
        break;
    case Kind::unanswered:
        write_unanswered(event.shares);
        break;
    case Kind::refused_input:
        _stats.input_refused(event.text);
        break;
    // These leave no line and no figure here. Naming them instead of using a default lets the
    // compiler warn when a new kind is missing.
    case Kind::ready:
    case Kind::job:
    case Kind::difficulty:
    case Kind::version_mask:
    case Kind::reconnect:
    case Kind::ended:
        break;
    }
}

void SessionReport::write_note(const SessionEvent& event) const {
    switch (event.level) {
    case SessionEvent::Level::verbose:
        _console.verbose(event.text);
        break;
    case SessionEvent::Level::event:
        _console.event(event.text);
        break;
    case SessionEvent::Level::error:
        _console.error(event.text);
        break;
    }
}

void SessionReport::count_block(const Share& share, BlockEvent block_event) const {
    // An empty hash marks an ordinary share, so callers can pass every share without testing it
    // first.
    if (!share.block_hash.empty())
        _stats.count_block(block_event);
}

// A share sent again was counted the first time.
void SessionReport::write_share_sent(const SessionEvent& event) const {
    if (!event.again) {
        _stats.share_sent();
        count_block(*event.share, BlockEvent::submitted);
    }
    // Printed for a resend too; only the counting is skipped.
    _console.verbose(tagged(stratum_tags::submit, "Submitted share"));
}

void SessionReport::write_not_sent_stale(const Share& share) const {
    _stats.share_stale();
    count_block(share, BlockEvent::stale);
    _console.verbose(tagged(stratum_tags::submit, "Share of job " + quoted_excerpt(share.job_id) +
                                                      " not sent: a new block replaced its job"));
}

// Quiet, one "[share]" line per verdict; otherwise the request's own line.
void SessionReport::write_verdict(const SessionEvent& event) const {
    const Share& share = *event.share;
    // Recorded whatever the console mode, because the figures must not depend on it; the returned
    // verdict is used only for the quiet line.
    const ShareVerdict verdict = _stats.record_verdict(event.accepted, share.difficulty, share.job_id, event.reason);
    count_block(share, event.accepted ? BlockEvent::accepted : BlockEvent::rejected);
    const std::string request = "(request " + std::to_string(event.request_id) + ")";
    if (_console.quiet())
        _console.event(verdict_line(verdict, _console.colour()));
    else if (event.accepted)
        _console.verbose(tagged(stratum_tags::receive, "Share accepted " + request));
    else
        _console.error(tagged(stratum_tags::receive, "Share rejected " + request + ": " + event.text));
}

// Does not go through record_verdict, so the share is added to the stale figure here rather than
// recorded as accepted or rejected.
void SessionReport::write_stale_verdict(const SessionEvent& event) const {
    _stats.share_stale();
    count_block(*event.share, BlockEvent::stale);
    _console.event(tagged(stratum_tags::receive, "Share stale (request " + std::to_string(event.request_id) +
                                                     "): its job was replaced by a new block as it was sent: " +
                                                     event.text));
}

void SessionReport::write_unanswered(const std::vector<Share>& shares) const {
    // Blocks are counted share by share because each hash decides: three unanswered shares with
    // one block candidate give one stale block, three unanswered shares and a single error line.
    for (const Share& share : shares)
        count_block(share, BlockEvent::stale);
    _stats.shares_unanswered(shares.size());
    _console.error(tagged(stratum_tags::receive, "No answer to " + std::to_string(shares.size()) +
                                                     " submitted shares in " +
                                                     std::to_string(StratumSession::submit_expiry.count()) +
                                                     " s; given up"));
}

}  // namespace stratum_v1

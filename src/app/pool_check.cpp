/*
 * Checks a pool as a state machine that does no network work itself: the current action says what
 * is to be done, observations report what happened, and ticks let deadlines pass. The steps go
 * from connecting through configure, subscribe, authorize and the extranonce request to mining. In
 * strict mode the first accepted share interrupts mining for a series of probes, and a session id
 * leads to a try at resuming once mining ends. Every step is bounded by one hard end, and the
 * results gather in the findings.
 */
#include "app/pool_check.h"

#include <algorithm>
#include <cassert>

namespace {

// Sent in this order, each at most once, because the index into the array only grows.
constexpr Probe strict_probes[] = {Probe::duplicate, Probe::nonce_plus_one, Probe::unknown_job,
                                   Probe::ntime_ahead, Probe::version_outside_mask, Probe::other_worker};

double seconds_between(CheckClock::time_point from, CheckClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

const char* probe_name(Probe probe) {
    switch (probe) {
    case Probe::good_share: return "good share";
    case Probe::duplicate: return "duplicate shares";
    case Probe::nonce_plus_one: return "nonce + 1";
    case Probe::unknown_job: return "unknown job id";
    case Probe::ntime_ahead: return "ntime 8000 s ahead";
    case Probe::version_outside_mask: return "version bits outside the mask";
    case Probe::other_worker: return "second worker name";
    }
    assert(false);
    return "";
}

// The mining time counts from the start of the check, not from the first job, so a slow handshake
// shortens it.
PoolCheck::PoolCheck(PoolCheckSettings settings, CheckClock::time_point start)
    : _settings(settings),
      _start(start),
      _mining_end(start + settings.check_seconds),
      _hard_end(_mining_end + check_end_tail) {
    go(CheckAction::connect, start + step_deadline);
}

double PoolCheck::since_start(CheckClock::time_point now) const { return seconds_between(_start, now); }

// The cut to the hard end means a step begun late gets only the time that remains.
void PoolCheck::go(CheckAction action, CheckClock::time_point until) {
    _action = action;
    _deadline = std::min(until, _hard_end);
}

void PoolCheck::observe(const CheckObservation& observation, CheckClock::time_point now) {
    if (done())
        return;
    // The observation's type picks the handler, so a new kind without an overload does not
    // compile. It is handled before the hard end is tested, so one that arrives late can still be
    // recorded.
    std::visit([&](const auto& o) { on(o, now); }, observation);
    if (!done() && now >= _hard_end)
        finish(now);
}

void PoolCheck::tick(CheckClock::time_point now) {
    if (done() || now < _deadline)
        return;
    if (now >= _hard_end) {
        // Reaching the hard end while mining is not a timeout, since no answer was being waited
        // for.
        _findings.timed_out = _action != CheckAction::mine;
        finish(now);
        return;
    }
    // A step whose answer did not come by its deadline: silence is the finding.
    switch (_action) {
    case CheckAction::connect:
    case CheckAction::send_subscribe_and_suggestion:
    case CheckAction::send_authorize:
        _findings.timed_out = true;
        finish(now);
        break;
    // Silence on configure or on the extranonce request does not end the check, unlike silence on
    // the steps above: the pool merely lacks an optional extension.
    case CheckAction::send_configure:
        go(CheckAction::send_subscribe_and_suggestion, now + step_deadline);
        break;
    case CheckAction::send_extranonce_subscribe:
        start_mining(now);
        break;
    case CheckAction::mine:
        // The mining time is over. Resuming can be tried only if the pool gave a session id;
        // resume_tried without a resumed result then means that no answer came.
        if (_findings.subscribed && !_findings.subscribed->session_id.empty()) {
            _findings.resume_tried = true;
            go(CheckAction::reconnect_with_session, now + step_deadline);
        } else {
            finish(now);
        }
        break;
    case CheckAction::submit_probe:
        _findings.probes.emplace_back(_probe, std::nullopt);
        next_probe(now);
        break;
    case CheckAction::reconnect_with_session:
    case CheckAction::finish:
        finish(now);
        break;
    }
}

void PoolCheck::on(const ObsResolved& o, CheckClock::time_point) { _findings.addresses = o.addresses; }

void PoolCheck::on(const ObsConnected& o, CheckClock::time_point now) {
    // Handlers for the steps' answers ignore any that come when another step is current. So a
    // reply after its deadline cannot move the check backwards, and the reconnect at the end does
    // not overwrite the first connection's time.
    if (_action != CheckAction::connect)
        return;
    _findings.answered_address = o.address;
    _findings.connect_s = since_start(now);
    go(CheckAction::send_configure, now + optional_reply_deadline);
}

void PoolCheck::on(const ObsTls& o, CheckClock::time_point now) {
    _findings.tls = o;
    _findings.tls_s = since_start(now);
}

void PoolCheck::on(const ObsConfigure& o, CheckClock::time_point now) {
    if (_action != CheckAction::send_configure)
        return;
    _findings.configure = o;
    go(CheckAction::send_subscribe_and_suggestion, now + step_deadline);
}

void PoolCheck::on(const ObsSubscribed& o, CheckClock::time_point now) {
    if (_action != CheckAction::send_subscribe_and_suggestion)
        return;
    _findings.subscribed = o;
    _findings.subscribe_s = since_start(now);
    _suggestion_pending = _settings.suggested_difficulty > 0;
    go(CheckAction::send_authorize, now + step_deadline);
}

void PoolCheck::on(const ObsAuthorized& o, CheckClock::time_point now) {
    if (_action != CheckAction::send_authorize)
        return;
    _findings.authorized = o;
    _findings.authorize_s = since_start(now);
    if (!o.ok) {
        finish(now);
        return;
    }
    after_authorize(now);
}

void PoolCheck::after_authorize(CheckClock::time_point now) {
    go(CheckAction::send_extranonce_subscribe, now + optional_reply_deadline);
    _findings.extranonce_asked = true;
}

// The first value is the start and later ones are changes. Once the list is full its last entry is
// overwritten, so the back is the newest difficulty either way.
void PoolCheck::on(const ObsDifficulty& o, CheckClock::time_point) {
    if (!_findings.start_difficulty)
        _findings.start_difficulty = o.difficulty;
    else if (_findings.difficulty_changes.size() < max_recorded_changes)
        _findings.difficulty_changes.push_back(o.difficulty);
    else
        _findings.difficulty_changes.back() = o.difficulty;
    // Pools answer a suggestion before or at authorize; whichever comes first tells.
    if (_suggestion_pending && !_findings.difficulty_after_suggestion) {
        // Before the authorize answer only an exact match counts as the reply; after it, any value
        // does. With 1024 suggested, an early 512 is just the start difficulty, but a 512 after
        // authorize is taken as the pool's answer.
        if (o.difficulty == _settings.suggested_difficulty || _findings.authorized)
            _findings.difficulty_after_suggestion = o.difficulty;
    }
}

void PoolCheck::on(const ObsJob& o, CheckClock::time_point now) {
    ++_findings.jobs;
    _findings.last_job_s = since_start(now);
    _findings.clean_jobs += o.clean ? 1 : 0;
    if (!_findings.first_job) {
        _findings.first_job = o;
        _findings.first_job_s = since_start(now);
    }
}

void PoolCheck::on(const ObsExtranonceAnswer& o, CheckClock::time_point now) {
    if (_action != CheckAction::send_extranonce_subscribe)
        return;
    _findings.extranonce = o;
    start_mining(now);
}

void PoolCheck::start_mining(CheckClock::time_point now) {
    // A pool that sent no set_difficulty of its own after the suggestion kept its start.
    if (_suggestion_pending && !_findings.difficulty_after_suggestion && _findings.start_difficulty)
        _findings.difficulty_after_suggestion =
            _findings.difficulty_changes.empty() ? *_findings.start_difficulty : _findings.difficulty_changes.back();
    // Also reached after the last probe, where it resumes the original mining time rather than
    // starting a new one. If that time has already passed, the deadline is now and the next tick
    // ends mining.
    go(CheckAction::mine, std::max(now, _mining_end));
}

void PoolCheck::on(const ObsResumed& o, CheckClock::time_point now) {
    if (_action != CheckAction::reconnect_with_session)
        return;
    _findings.resumed = o;
    finish(now);
}

void PoolCheck::on(const ObsVerdict& o, CheckClock::time_point now) {
    // Round trips are kept for every verdict, including those of probes and those that come too
    // late to count below.
    _findings.verdict_rtt_s.push_back(std::chrono::duration<double>(o.round_trip).count());
    if (o.probe == Probe::good_share) {
        // Code 21 is the pools' "job not found / stale".
        if (o.accepted)
            ++_findings.accepted;
        else if (o.code == 21)
            ++_findings.stale;
        else
            ++_findings.rejected;
        // Probes wait for an accepted share, which shows that the pool takes good work. An index
        // of 0 means none has been sent, so later accepted shares do not start the series again.
        if (o.accepted && _settings.strict && _next_probe == 0 && _action == CheckAction::mine &&
            now < _mining_end)
            next_probe(now);
        return;
    }
    // A late verdict is dropped here, because its probe was already recorded as unanswered when
    // its deadline passed.
    if (_action != CheckAction::submit_probe || o.probe != _probe)
        return;
    _findings.probes.emplace_back(_probe, o);
    next_probe(now);
}

void PoolCheck::next_probe(CheckClock::time_point now) {
    if (_next_probe == std::size(strict_probes)) {
        start_mining(now);
        return;
    }
    // The index moves on at once, so it points at the probe after the current one; past the last,
    // the test above goes back to mining.
    _probe = strict_probes[_next_probe++];
    go(CheckAction::submit_probe, now + step_deadline);
}

void PoolCheck::on(const ObsClosed& o, CheckClock::time_point now) {
    // A close while checking resume is that step's own reconnect.
    if (_action == CheckAction::reconnect_with_session)
        return;
    _findings.closed_reason = o.reason;
    finish(now);
}

void PoolCheck::on(const ObsStop&, CheckClock::time_point now) {
    _findings.stopped = true;
    finish(now);
}

void PoolCheck::finish(CheckClock::time_point now) {
    // Probes still waiting when the check ends count as unanswered.
    if (_action == CheckAction::submit_probe)
        _findings.probes.emplace_back(_probe, std::nullopt);
    _findings.elapsed_s = since_start(now);
    _action = CheckAction::finish;
    _deadline = now;
}

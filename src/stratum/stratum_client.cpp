/*
 * Owns the links to the pools and does the I/O that the supervisor's policy asks for. On each pass
 * the loop calls before_wait, watch, deadline and after_wait; what the links report goes to the
 * supervisor, and carry_out performs the actions it answers with, in order. One link is in use and
 * a second may be on trial beside it, until promotion moves the trial into the first's place.
 * report_to and use_pools must both come before run.
 */
#include "stratum/stratum_client.h"

#include <algorithm>
#include <cassert>
#include <iostream>
#include <utility>

#include "base/log_text.h"
#include "stratum/pool_link.h"
#include "stratum/stratum_tags.h"
#include "stratum/sv2_link.h"

namespace stratum_v1 {

using stratum_tags::tagged;
using Kind = PoolAction::Kind;

// The unquiet console is a starting value, so that lines can be printed before report_to; the
// statistics and the stop request have no such stand-by.
StratumClient::StratumClient(CurrentWork& work, ShareOutbox& outbox, SessionExtensions extensions)
    : _work(work), _outbox(outbox), _extensions(extensions), _console(&Console::unquiet()) {}

// Only the addresses are kept, so all three objects must outlive their use by this client.
void StratumClient::report_to(const Console& console, MinerStats& stats, const StopRequest& stop) {
    _console = &console;
    _stats = &stats;
    _stop = &stop;
    _work.report_to(console);
}

// The pool timeout, capped at max_reply_wait: a longer timeout does not lengthen the wait for a
// handshake reply.
std::chrono::milliseconds StratumClient::reply_wait() const {
    return std::min<std::chrono::milliseconds>(_pool_timeout, max_reply_wait);
}

void StratumClient::use_pools(PoolRotation& rotation, const ConnectionSettings& settings) {
    _connection_settings = settings;
    SupervisorSettings policy;
    policy.extensions = _extensions;
    policy.reply_wait = reply_wait();
    // With a connect timeout of 10 s and a reply wait of 30 s, a trial gets 3 * 10 + 2 * 30 = 90 s
    // to bring its first job.
    policy.trial_limit = settings.connect_timeout * 3 + reply_wait() * 2;
    _supervisor = std::make_unique<PoolSupervisor>(rotation, policy, Clock::now());
    // Actions the supervisor queued while it was built are performed now instead of at the loop's
    // first pass.
    carry_out(Clock::now());
}

void StratumClient::run() {
    assert(_stop && _supervisor);
    _loop.run(*this, *_stop);
}

// The supervisor is stopped first, so that no new link or trial is opened, and then the loop runs
// on for at most the given wait while the remaining shares go out and their answers come in.
void StratumClient::send_last_shares(std::chrono::milliseconds wait) {
    const Clock::time_point deadline = Clock::now() + wait;
    _stopping = true;
    _supervisor->stop();
    carry_out(Clock::now());
    // Needed here because before_wait no longer empties the outbox once _stopping is set.
    take_found_shares();
    _loop.run_until(*this, deadline, [this] {
        // Done when the connection is gone, or when nothing is left to send and each submit has
        // its answer. The connection is tested first because _active is dereferenced after it.
        return !is_connected() ||
               (!_supervisor->has_unsent_shares() && _active->pending_submits() == 0);
    });
    for (MiningLink* link : {_active.get(), _trial.get()})
        if (link)
            link->leave(Clock::now());
}

void StratumClient::before_wait(Clock::time_point now) {
    if (!_stopping)
        take_found_shares();
    // Runs after the found shares are handed over, so that those the share limit allows can go out
    // in this same pass.
    _supervisor->before_wait(now);
    carry_out(now);
}

void StratumClient::watch(PollSet& set) const {
    // Lets a found share end the wait at once, without network traffic or a deadline.
    set.watch(_outbox.wake_fd(), POLLIN);
    if (_active)
        _active->watch(set);
    if (_trial)
        _trial->watch(set);
}

StratumClient::Clock::time_point StratumClient::deadline() const {
    // The supervisor answers time_point::max() when it has nothing planned, which leaves the
    // links' own deadlines to decide.
    Clock::time_point wake = _supervisor->deadline();
    if (_active)
        wake = std::min(wake, _active->deadline());
    if (_trial)
        wake = std::min(wake, _trial->deadline());
    return wake;
}

void StratumClient::after_wait(const PollSet& set, Clock::time_point now) {
    if (set.revents(_outbox.wake_fd()) != 0)
        take_found_shares();
    if (_active) {
        _active->advance(set, now);
        handle_active_events(now);
    }
    // Tested only after the active link's events, since carrying out their actions may have
    // dropped the trial.
    if (_trial) {
        _trial->advance(set, now);
        handle_trial_events(now);
    }
    if (_supervisor->not_sent_report_due(now))
        _supervisor->report_not_sent(now, _stats->snapshot().shares_dropped);
    carry_out(now);
}

void StratumClient::take_found_shares() {
    std::vector<Share> shares = _outbox.take();
    if (shares.empty())
        return;
    _supervisor->shares_found(std::move(shares));
    carry_out(Clock::now());
}

void StratumClient::handle_active_events(Clock::time_point now) {
    // A reconnect request is only noted while the events are read, and handed over once the link
    // has ended, so the events behind it in the batch are still handled. It lasts for this call
    // only.
    std::optional<std::pair<uint16_t, std::chrono::seconds>> reconnect;
    for (SessionEvent& event : _active->take_events()) {
        switch (event.kind) {
        case SessionEvent::Kind::ready:
            _supervisor->active_ready(_active->summary());
            carry_out(now);
            break;
        case SessionEvent::Kind::job:
            publish_job(*event.job);
            _supervisor->active_job(event.job->get_job_id());
            carry_out(now);
            break;
        case SessionEvent::Kind::difficulty:
            _work.set_difficulty(event.difficulty);
            _stats->set_pool_difficulty(event.difficulty);
            break;
        case SessionEvent::Kind::version_mask:
            _work.set_version_mask(event.version_mask);
            break;
        case SessionEvent::Kind::reconnect:
            reconnect = std::make_pair(event.port, event.delay);
            break;
        default:
            break;
        }
    }
    // _active is used here without a test, so the actions carried out for a ready or a job event
    // must leave the link in place.
    if (_active->ended()) {
        _supervisor->active_ended(_active->summary(), reconnect, now);
        carry_out(now);
    }
}

void StratumClient::handle_trial_events(Clock::time_point now) {
    for (SessionEvent& event : _trial->take_events()) {
        switch (event.kind) {
        case SessionEvent::Kind::ready:
            _supervisor->trial_ready(_trial->summary().authorized);
            break;
        case SessionEvent::Kind::difficulty:
            _supervisor->trial_difficulty(event.difficulty);
            break;
        case SessionEvent::Kind::version_mask:
            _supervisor->trial_version_mask(event.version_mask);
            break;
        case SessionEvent::Kind::job: {
            // Taken before the switch, because carrying out the supervisor's answer destroys the
            // link being left. Empty when no link is in use.
            const std::optional<LinkSummary> leaving =
                _active ? std::optional<LinkSummary>(_active->summary()) : std::nullopt;
            _supervisor->trial_job(leaving, _trial->summary(), now);
            carry_out(now);
            // Must follow carry_out: dropping the old link clears the current job, which would
            // wipe out a job published earlier, and the connection number should be that of the
            // promoted link.
            publish_job(*event.job);
            // Promotion has moved _trial away, so the loop must not touch it again.
            return;
        }
        // For a trial, a request to reconnect counts as its end; the requested port and delay are
        // not used.
        case SessionEvent::Kind::reconnect:
        case SessionEvent::Kind::ended:
            _supervisor->trial_ended();
            break;
        default:
            break;
        }
        carry_out(now);
        // The actions just carried out may have dropped the trial, and the next event would use
        // it.
        if (!_trial)
            return;
    }
}

void StratumClient::publish_job(const MiningWork& job) {
    _stats->job_arrived(job.get_job_id(), job.nbits());
    // The job is tagged with the connection number, because a share may go out only on the
    // connection it belongs to.
    _work.publish_job(job, _supervisor->connection());
}

void StratumClient::carry_out(Clock::time_point now) {
    for (const PoolAction& action : _supervisor->take_actions())
        carry_out(action, now);
}

void StratumClient::carry_out(const PoolAction& action, Clock::time_point now) {
    switch (action.kind) {
    case Kind::open_link:
        open_link(action, now);
        break;
    case Kind::drop_active:
        drop_active_link(now);
        break;
    case Kind::drop_trial:
        leave_and_drop(_trial, now);
        break;
    case Kind::promote_trial:
        // The old link must already be dropped. Moving over it would destroy it without leave and
        // without clearing its job and version mask.
        assert(_trial && !_active);
        _active = std::move(_trial);
        break;
    case Kind::send_share:
        assert(_active);
        _active->submit(*action.share, now, action.again);
        break;
    case Kind::apply_difficulty:
        _work.set_difficulty(action.difficulty);
        _stats->set_pool_difficulty(action.difficulty);
        break;
    case Kind::apply_version_mask:
        _work.set_version_mask(action.version_mask);
        break;
    case Kind::pool_connected:
        connected(action, now);
        break;
    case Kind::pool_switched:
        _stats->pool_switched(action.pool, action.text);
        break;
    case Kind::note:
        print(action);
        break;
    case Kind::count_block:
        _stats->count_block(action.block_event);
        break;
    case Kind::share_stale:
        _stats->share_stale();
        break;
    case Kind::shares_dropped:
        _stats->shares_dropped(action.count);
        break;
    }
}

void StratumClient::open_link(const PoolAction& action, Clock::time_point now) {
    if (action.role == LinkRole::active) {
        _active = make_link(action, *_console, now);
        return;
    }
    // With a quiet console, a trial's link writes to a separate console instead of the miner's.
    const Console& console = _console->quiet() ? _trial_quiet_console : *_console;
    _trial = make_link(action, console, now);
}

// The pool's URL says which protocol it speaks; the supervisor never needs to know.
std::unique_ptr<MiningLink> StratumClient::make_link(const PoolAction& action, const Console& console,
                                                     Clock::time_point now) {
    if (action.url.stratum_v2())
        return std::make_unique<stratum_v2::Sv2Link>(action.url, action.settings, _connection_settings,
                                                     _pool_timeout, console, *_stats, now);
    return std::make_unique<PoolLink>(action.url, action.settings, _connection_settings, _pool_timeout, console,
                                      *_stats, now);
}

// A null link is accepted, so a drop is harmless when nothing is open. An open link is told to
// leave before it is destroyed.
void StratumClient::leave_and_drop(std::unique_ptr<MiningLink>& link, Clock::time_point now) {
    if (link)
        link->leave(now);
    link.reset();
}

// The connection's job and granted version mask go with it.
void StratumClient::drop_active_link(Clock::time_point now) {
    leave_and_drop(_active, now);
    _stats->pool_disconnected();
    _work.clear_job();
    // Zero withdraws the granted version bits until the next link brings its own mask. The
    // difficulty is not reset here.
    _work.set_version_mask(0);
}

void StratumClient::connected(const PoolAction& action, Clock::time_point now) {
    _stats->set_pool_protocol(action.url.stratum_v2() ? "stratum-v2" : "stratum-v1");
    _stats->pool_connected(action.text, now);
    if (_console->quiet())
        _console->event(tagged(stratum_tags::client, "Connected to the pool at " + action.text));
}

// Lines for the process's own streams bypass the console, so their level plays no part; only
// console lines reach the second switch.
void StratumClient::print(const PoolAction& action) const {
    switch (action.stream) {
    case PoolAction::Stream::standard_output:
        log_line(std::cout, action.text);
        return;
    case PoolAction::Stream::standard_error:
        log_line(std::cerr, action.text);
        return;
    case PoolAction::Stream::console:
        break;
    }
    switch (action.level) {
    case SessionEvent::Level::verbose:
        _console->verbose(action.text);
        break;
    case SessionEvent::Level::event:
        _console->event(action.text);
        break;
    case SessionEvent::Level::error:
        _console->error(action.text);
        break;
    }
}

}  // namespace stratum_v1

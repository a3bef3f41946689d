/*
 * Decides what happens to the miner's pool connections without touching one: it is told of links,
 * jobs, shares and the time, and queues PoolActions for the caller to take and carry out in order.
 * The active link does the mining; while that is a backup, a trial link tests a preferred pool and
 * takes over once it has a job. before_wait does the timed work and deadline says when it is next
 * needed. Session id, port and kept block candidates belong to the current pool and do not survive
 * a switch, while connection numbers run on.
 */
#include "stratum/pool_supervisor.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "base/log_text.h"
#include "stratum/stratum_tags.h"

namespace stratum_v1 {

namespace {

using stratum_tags::tagged;
using Level = SessionEvent::Level;
using Kind = PoolAction::Kind;

std::string pool_number(size_t index) { return std::to_string(index + 1); }

// Cuts off fractions: a wait of 2.9 s reads as 2.
std::string seconds_text(Backoff::Duration wait) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

}  // namespace

PoolSupervisor::PoolSupervisor(PoolRotation& rotation, SupervisorSettings settings, Clock::time_point now)
    : _rotation(rotation), _settings(settings), _rate_limit(now), _last_pass(now) {
    // Takes the port from the first pool's URL, which open_active_link relies on.
    enter_current_pool();
}

std::vector<PoolAction> PoolSupervisor::take_actions() { return std::exchange(_actions, {}); }

std::optional<size_t> PoolSupervisor::trial_pool() const {
    if (!_trial)
        return std::nullopt;
    return _trial->pool_index;
}

void PoolSupervisor::note(Level level, std::string text) {
    PoolAction action(Kind::note);
    action.level = level;
    action.text = std::move(text);
    act(std::move(action));
}

// The same kind of action as note() makes, but naming an output stream where note() gives a level.
void PoolSupervisor::print(PoolAction::Stream stream, std::string text) {
    PoolAction action(Kind::note);
    action.stream = stream;
    action.text = std::move(text);
    act(std::move(action));
}

void PoolSupervisor::count_block(BlockEvent event) {
    PoolAction action(Kind::count_block);
    action.block_event = event;
    act(std::move(action));
}

// resume is true for the active link and false for a trial. The remembered port, session id and
// refused mining.configure belong to the current pool, so a trial starts from its URL alone.
SessionSettings PoolSupervisor::session_settings(const PoolEntry& entry, bool resume) const {
    SessionSettings settings;
    settings.worker_name = entry.user;
    settings.worker_password = entry.password;
    settings.extensions = _settings.extensions;
    settings.host = entry.url.host;
    settings.port = resume ? _port : entry.url.port;
    settings.resume_session_id = resume ? _session_id : std::string();
    settings.skip_configure = resume && _configure_refused;
    settings.first_request_id = _next_request_id;
    settings.reply_wait = _settings.reply_wait;
    return settings;
}

void PoolSupervisor::before_wait(Clock::time_point now) {
    // deadline() counts the next wake-up for waiting shares from here.
    _last_pass = now;
    if (!_stopping) {
        if (_active == ActiveState::none && _reconnect_at && now >= *_reconnect_at)
            open_active_link();
        if (_trial && now >= _trial->give_up_at)
            end_trial("no job in time");
        // Comes after the give-up check, so a trial that has just timed out can make way for the
        // next queued pool in the same pass.
        start_trial_if_due(now);
    }
    // Runs even while stopping, so shares still queued can go out as long as the link is up.
    send_waiting_shares(now);
}

PoolSupervisor::Clock::time_point PoolSupervisor::deadline() const {
    Clock::time_point wake = Clock::time_point::max();
    if (_active == ActiveState::none && _reconnect_at && !_stopping)
        wake = *_reconnect_at;
    if (_trial)
        wake = std::min(wake, _trial->give_up_at);
    // Shares may be left in the queue by the rate limit, and nothing arriving on a socket would
    // signal that it allows more, so the loop is woken by time.
    if (!_unsent.empty() && connected())
        wake = std::min(wake, _last_pass + share_pace_wake);
    return wake;
}

void PoolSupervisor::open_active_link() {
    const PoolEntry& entry = _rotation.current_pool();
    PoolAction action(Kind::open_link);
    action.role = LinkRole::active;
    action.pool = _rotation.current();
    action.url = entry.url;
    // Not the URL's port: a reconnect request may have named another, which holds until the pool
    // changes.
    action.url.port = _port;
    action.settings = session_settings(entry, true);
    // The new number is what makes shares from earlier connections stale in send_waiting_shares.
    ++_connection;
    _reconnect_at.reset();
    _active = ActiveState::opening;
    act(std::move(action));
}

// Nothing of the pool left behind goes with the session: its work, its
// session id, its credentials.
void PoolSupervisor::enter_current_pool() {
    // The rotation must already point at the new pool when this runs.
    _port = _rotation.current_pool().url.port;
    _trial_queue.clear();
    _session_id.clear();
    _configure_refused = false;
    _retry.reset();
    drop_candidates("the miner moved to another pool");
}

void PoolSupervisor::active_ready(const LinkSummary& active) {
    _active = ActiveState::ready;
    _session_id = active.session_id;
    _retry.reset();
    _rotation.record_success();
    PoolAction action(Kind::pool_connected);
    action.url = _rotation.current_pool().url;
    action.text = _rotation.current_pool().url.host + ":" + std::to_string(_port);
    act(std::move(action));
    // extranonce1 is part of the coinbase, so a kept candidate can be judged correctly only by a
    // session that was given the same value.
    if (!_unanswered_candidates.empty() && active.xnonce1 != _candidates_xnonce1)
        drop_candidates("the pool gave another extranonce1");
}

void PoolSupervisor::active_job(const std::string& job_id) {
    // The first job after a reconnect settles every kept candidate, sent again or given up, and
    // leaves the list empty for later jobs.
    resend_candidates(job_id);
}

// Everything that belonged to the connection goes with it: unanswered
// requests, the job, the granted version mask.
void PoolSupervisor::forget_active_link(const std::optional<LinkSummary>& active) {
    // With no active link there is nothing to drop, so a repeated call queues no second
    // drop_active.
    if (_active == ActiveState::none)
        return;
    if (active) {
        // The next session goes on numbering its requests where this one stopped.
        _next_request_id = active->next_request_id;
        if (!active->unanswered.empty()) {
            note(Level::error, tagged(stratum_tags::client, std::to_string(active->unanswered.size()) +
                                                                " submitted shares were not answered before the "
                                                                "connection ended"));
            // Only block candidates are worth keeping; the other unanswered shares are covered by
            // the count just logged.
            keep_unanswered_candidates(active->unanswered, active->xnonce1);
        }
    }
    _active = ActiveState::none;
    act(PoolAction(Kind::drop_active));
}

void PoolSupervisor::active_ended(const LinkSummary& active,
                                  std::optional<std::pair<uint16_t, std::chrono::seconds>> reconnect,
                                  Clock::time_point now) {
    assert(_active != ActiveState::none);
    // Remembered until the miner changes pool, so each later connection to this one leaves
    // mining.configure out.
    if (active.refused_configure)
        _configure_refused = true;
    forget_active_link(active);
    if (reconnect) {
        _port = reconnect->first;
        // Requests that follow each other quickly keep lengthening the back-off; a connection that
        // stayed ready for settled_connection starts it afresh. The longer of the two waits wins:
        // if the pool asks for 0 s and the back-off gives 4 s, the miner waits 4 s.
        if (active.ready_since && now - *active.ready_since >= settled_connection)
            _reconnect_request.reset();
        schedule_reconnect(now, std::max<Backoff::Duration>(reconnect->second, _reconnect_request.take()));
        return;
    }
    // A connection that was in use gets the first wait again; only failed
    // attempts count towards moving on and lengthen the wait.
    if (active.ready_since) {
        schedule_reconnect(now, _retry.peek());
        return;
    }
    // An untrusted pool is left at once, whatever the failure count. With a single pool both calls
    // return false, and the growing wait at the end applies.
    if (active.untrusted ? _rotation.give_up_current(now) : _rotation.record_failure(now)) {
        announce_switch();
        // The trial may be on the very pool the rotation has just wrapped round to: with two
        // pools, a failing second one leads back to the first, which would then have two
        // connections.
        if (_trial) {
            _trial.reset();
            act(PoolAction(Kind::drop_trial));
        }
        enter_current_pool();
        // A fixed short wait, since the failures counted so far were those of the pool left
        // behind.
        schedule_reconnect(now, std::chrono::seconds(1));
        return;
    }
    schedule_reconnect(now, _retry.take());
}

// Call it after the rotation has moved, as it reads the new pool from there.
void PoolSupervisor::announce_switch() {
    print(PoolAction::Stream::standard_output, tagged(stratum_tags::client, switching_line(_rotation)));
    PoolAction action(Kind::pool_switched);
    action.pool = _rotation.current();
    action.text = _rotation.current_pool().address;
    act(std::move(action));
}

void PoolSupervisor::schedule_reconnect(Clock::time_point now, Backoff::Duration delay) {
    print(PoolAction::Stream::standard_error,
          tagged(stratum_tags::loop, "Connection to the pool is down; reconnecting in " + seconds_text(delay) + " s"));
    // Only sets the time; before_wait opens the link once it has passed.
    _reconnect_at = now + delay;
}

// A preferred pool is tried on a connection of its own while the backup goes
// on mining; the miner moves only once the trial pool has sent a job.
void PoolSupervisor::start_trial_if_due(Clock::time_point now) {
    // A backup that is itself still connecting gets no competition from a trial: it has to be
    // mining first.
    if (_trial || _active != ActiveState::ready)
        return;
    // The preferred pools of one period are tried one after the other.
    if (_trial_queue.empty())
        for (const size_t candidate : _rotation.take_failback_candidates(now))
            _trial_queue.push_back(candidate);
    if (_trial_queue.empty())
        return;
    // With pool 3 in use, one period queues pools 1 and 2. Pool 1 is tried now, and pool 2 waits
    // in the queue until that trial is over.
    const size_t index = _trial_queue.front();
    _trial_queue.pop_front();
    const PoolEntry& entry = _rotation.pool(index);
    note(Level::verbose, tagged(stratum_tags::client, "Trying pool " + pool_number(index) + " again: " + entry.address));
    // The two empty values are filled in if the trial pool sends a difficulty or a version mask
    // before its first job.
    _trial = Trial{index, now + _settings.trial_limit, std::nullopt, std::nullopt};
    PoolAction action(Kind::open_link);
    action.role = LinkRole::trial;
    action.pool = index;
    action.url = entry.url;
    action.settings = session_settings(entry, false);
    act(std::move(action));
}

void PoolSupervisor::trial_ready(bool authorized) {
    // Being ready and authorized is not enough to move: that waits for trial_job.
    if (_trial && !authorized)
        end_trial("not authorized");
}

void PoolSupervisor::trial_difficulty(double difficulty) {
    // Stored, not applied, because the backup's difficulty is still in force; trial_job applies it
    // after the move. The version mask is handled the same way.
    if (_trial)
        _trial->difficulty = difficulty;
}

void PoolSupervisor::trial_version_mask(uint32_t mask) {
    if (_trial)
        _trial->version_mask = mask;
}

void PoolSupervisor::trial_ended() {
    // News of a trial already given up finds _trial empty and is ignored.
    if (_trial)
        end_trial("the connection ended before a job came");
}

// One line, even under -q: the backup stays in use.
void PoolSupervisor::end_trial(const std::string& why) {
    // Needs a running trial, and builds its text before the reset clears the pool index.
    note(Level::event, tagged(stratum_tags::client, "Pool " + pool_number(_trial->pool_index) + " is not back yet (" +
                                                        why + "); staying on pool " +
                                                        pool_number(_rotation.current())));
    _trial.reset();
    act(PoolAction(Kind::drop_trial));
}

void PoolSupervisor::trial_job(const std::optional<LinkSummary>& active, const LinkSummary& trial,
                               Clock::time_point now) {
    assert(_trial);
    // A copy, since _trial is cleared before its difficulty and version mask are used.
    const Trial moving = *_trial;
    _trial.reset();
    // The order of these steps matters. The rotation moves first because announce_switch and
    // enter_current_pool read the current pool from it. The old link is dropped before the trial
    // link is promoted. forget_active_link may keep block candidates of the old pool, which
    // enter_current_pool then counts as stale. active_ready comes after enter_current_pool, which
    // would otherwise wipe the session id it stores.
    _rotation.switch_to(moving.pool_index, now);
    announce_switch();
    forget_active_link(active);
    enter_current_pool();
    // Gives the promoted link a number of its own, so shares still queued from the old pool's jobs
    // are not sent to the new one.
    ++_connection;
    _active = ActiveState::opening;
    act(PoolAction(Kind::promote_trial));
    active_ready(trial);
    // Applied only now that the old link is gone, as both values belong to the new pool's session.
    if (moving.version_mask) {
        PoolAction action(Kind::apply_version_mask);
        action.version_mask = *moving.version_mask;
        act(std::move(action));
    }
    if (moving.difficulty) {
        PoolAction action(Kind::apply_difficulty);
        action.difficulty = *moving.difficulty;
        act(std::move(action));
    }
}

void PoolSupervisor::shares_found(std::vector<Share> shares) {
    for (Share& share : shares) {
        // Done before queueing, so a block candidate is counted and logged even if its share is
        // later dropped or turns stale.
        note_block_candidate(share);
        // A full queue gives up its oldest share, the one most likely to be stale already. Shares
        // are added one at a time, so the size cannot pass the limit.
        if (_unsent.size() == max_unsent_shares) {
            _unsent.pop_front();
            PoolAction action(Kind::shares_dropped);
            action.count = 1;
            act(std::move(action));
        }
        _unsent.push_back(std::move(share));
    }
}

// A share of a job taken in an earlier connection is never sent: its
// extranonce1 is no longer ours.
void PoolSupervisor::send_waiting_shares(Clock::time_point now) {
    while (!_unsent.empty() && connected()) {
        const Share& share = _unsent.front();
        // Checked before the rate limit, so stale shares do not use up the allowance of those that
        // can be sent.
        if (share.connection != _connection) {
            act(PoolAction(Kind::share_stale));
            note(Level::error, tagged(stratum_tags::submit, "Share of a job from an earlier connection not sent"));
        } else if (!_rate_limit.allow(now)) {
            // The share stays at the front of the queue for a later pass.
            return;
        } else {
            PoolAction action(Kind::send_share);
            action.share = share;
            act(std::move(action));
        }
        // Comes last because share refers to the element removed here.
        _unsent.pop_front();
    }
}

// Counted wherever they were left behind: by the miner over its pace, or
// here when the queue overflowed.
bool PoolSupervisor::not_sent_report_due(Clock::time_point now) const {
    // The first call is due at once, as no check has been made yet.
    return !_last_not_sent_check || now - *_last_not_sent_check >= ShareRateLimit::report_interval;
}

void PoolSupervisor::report_not_sent(Clock::time_point now, uint64_t dropped_total) {
    if (!not_sent_report_due(now))
        return;
    _last_not_sent_check = now;
    // dropped_total is a running total, so only its growth since the last check is added: 10 and
    // then 25 adds 15.
    _rate_limit.count_not_sent(dropped_total - std::exchange(_dropped_reported, dropped_total));
    if (const std::optional<uint64_t> not_sent = _rate_limit.due_report(now))
        note(Level::error, tagged(stratum_tags::submit, std::to_string(*not_sent) + " shares not sent: over " +
                                                            std::to_string(int(ShareRateLimit::shares_per_second)) +
                                                            " a second"));
}

void PoolSupervisor::stop() {
    // From here on before_wait opens no link and starts no trial. The active link is left alone.
    _stopping = true;
    if (_trial) {
        _trial.reset();
        act(PoolAction(Kind::drop_trial));
    }
}

void PoolSupervisor::note_block_candidate(const Share& share) {
    // An empty block_hash marks an ordinary share.
    if (share.block_hash.empty())
        return;
    count_block(BlockEvent::found);
    note(Level::event, tagged(stratum_tags::submit, "Block candidate " + share.block_hash + " in job " +
                                                        quoted_excerpt(share.job_id)));
}

void PoolSupervisor::keep_unanswered_candidates(const std::vector<Share>& unanswered, const std::string& xnonce1) {
    for (const Share& share : unanswered) {
        if (share.block_hash.empty())
            continue;
        // A hash is in this set once its share has been sent a second time, so a candidate goes
        // out at most twice before it counts as stale.
        if (_candidates_sent_again.count(share.block_hash) != 0) {
            count_block(BlockEvent::stale);
            note(Level::error, tagged(stratum_tags::client, "Block candidate " + share.block_hash +
                                                                " unanswered twice; not sent again"));
            continue;
        }
        _unanswered_candidates.push_back(share);
        // One value serves the whole list, because active_ready drops the list when a session
        // comes with a different extranonce1.
        _candidates_xnonce1 = xnonce1;
        note(Level::error, tagged(stratum_tags::client, "Block candidate " + share.block_hash +
                                                            " kept: sent again if the session resumes with its job"));
    }
}

// Once only: the pool may have taken it before the connection went.
void PoolSupervisor::resend_candidates(const std::string& newest_job_id) {
    // The list is emptied before the loop, so no candidate is looked at again when the next job
    // comes.
    for (Share& share : std::exchange(_unanswered_candidates, {})) {
        if (share.job_id != newest_job_id) {
            note(Level::error, tagged(stratum_tags::submit, "Block candidate " + share.block_hash +
                                                                " not sent again: its job is no longer the newest"));
            count_block(BlockEvent::stale);
            continue;
        }
        // The share was found under an earlier connection number and now belongs to the resumed
        // session.
        share.connection = _connection;
        // Recorded before the share is moved into the action below, which takes its hash along.
        _candidates_sent_again.insert(share.block_hash);
        note(Level::event, tagged(stratum_tags::submit, "Block candidate " + share.block_hash +
                                                            " sent again on the resumed session"));
        // Goes straight to the actions, past the queue of waiting shares and the rate limit.
        PoolAction action(Kind::send_share);
        action.share = std::move(share);
        action.again = true;
        act(std::move(action));
    }
}

void PoolSupervisor::drop_candidates(const std::string& why) {
    // Does nothing when no candidate is kept, so callers need not check first.
    for (const Share& share : std::exchange(_unanswered_candidates, {})) {
        count_block(BlockEvent::stale);
        note(Level::error, tagged(stratum_tags::submit, "Block candidate " + share.block_hash + " not sent again: " +
                                                            why));
    }
}

}  // namespace stratum_v1

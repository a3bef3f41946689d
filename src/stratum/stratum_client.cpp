#include "stratum/stratum_client.h"

#include <algorithm>
#include <cassert>
#include <iostream>
#include <utility>

#include "base/log_text.h"
#include "stratum/stratum_tags.h"

namespace stratum_v1 {

namespace {

using stratum_tags::tagged;

using Clock = std::chrono::steady_clock;

// The loop wakes at least this often: failback periods and reports are
// checked on the way.
constexpr std::chrono::milliseconds longest_wait(500);
// A client.reconnect on a connection in use this long starts the back-off over.
constexpr std::chrono::seconds settled_connection(60);

std::string pool_number(size_t index) { return std::to_string(index + 1); }

}  // namespace

StratumClient::StratumClient(CurrentWork& work, ShareOutbox& outbox, SessionExtensions extensions)
    : _work(work), _outbox(outbox), _extensions(extensions), _console(&Console::unquiet()) {}

void StratumClient::report_to(const Console& console, MinerStats& stats, const StopRequest& stop) {
    _console = &console;
    _stats = &stats;
    _stop = &stop;
    _work.report_to(console);
}

void StratumClient::use_pools(PoolRotation& rotation, const ConnectionSettings& settings) {
    _rotation = &rotation;
    _connection_settings = settings;
    enter_current_pool();
}

std::chrono::milliseconds StratumClient::reply_wait() const {
    return std::min<std::chrono::milliseconds>(_pool_timeout, max_reply_wait);
}

SessionSettings StratumClient::session_settings(const PoolEntry& entry, bool resume) const {
    SessionSettings settings;
    settings.worker_name = entry.user;
    settings.worker_password = entry.password;
    settings.extensions = _extensions;
    settings.host = entry.url.host;
    settings.port = resume ? _port : entry.url.port;
    settings.resume_session_id = resume ? _session_id : std::string();
    settings.skip_configure = resume && _configure_refused;
    settings.first_request_id = _next_request_id;
    settings.reply_wait = reply_wait();
    return settings;
}

// Nothing of the pool left behind goes with the session: its work, its
// session id, its credentials.
void StratumClient::enter_current_pool() {
    forget_active_link();
    _port = _rotation->current_pool().url.port;
    _trial_queue.clear();
    _session_id.clear();
    _configure_refused = false;
    _retry_delay = std::chrono::seconds(1);
    drop_candidates("the miner moved to another pool");
}

void StratumClient::run() {
    assert(_stop && _rotation);
    while (!_stop->requested())
        run_pass(Clock::time_point::max(), false);
}

void StratumClient::send_last_shares(std::chrono::milliseconds wait) {
    const Clock::time_point deadline = Clock::now() + wait;
    _trial.reset();
    take_found_shares();
    while (_active && _active->ready() && Clock::now() < deadline &&
           (!_unsent.empty() || _active->session()->pending_submits() != 0))
        run_pass(deadline, true);
}

// One turn of the loop: whatever is due, one poll, whatever became possible.
void StratumClient::run_pass(Clock::time_point latest, bool stopping) {
    Clock::time_point now = Clock::now();
    if (!stopping) {
        take_found_shares();
        if (!_active && _reconnect_at && now >= *_reconnect_at)
            open_active_link(now);
        start_trial_if_due(now);
    }
    send_waiting_shares(now);

    PollSet set;
    if (!stopping)
        set.watch(_stop->wake_fd(), POLLIN);
    set.watch(_outbox.wake_fd(), POLLIN);
    if (_active)
        _active->watch(set);
    if (_trial)
        _trial->link->watch(set);
    set.wait_until(next_wake(now, latest));

    now = Clock::now();
    if (set.revents(_outbox.wake_fd()) != 0)
        take_found_shares();
    advance_links(set, now);
    report_shares_not_sent(now);
}

Clock::time_point StratumClient::next_wake(Clock::time_point now, Clock::time_point latest) const {
    Clock::time_point wake = std::min(latest, now + longest_wait);
    if (_active)
        wake = std::min(wake, _active->deadline());
    else if (_reconnect_at)
        wake = std::min(wake, *_reconnect_at);
    if (_trial)
        wake = std::min({wake, _trial->link->deadline(), _trial->give_up_at});
    // A share held back by the limit waits for the next token.
    if (!_unsent.empty() && is_connected())
        wake = std::min(wake, now + std::chrono::milliseconds(20));
    return wake;
}

void StratumClient::advance_links(const PollSet& set, Clock::time_point now) {
    if (_active) {
        _active->advance(set, now);
        handle_active_events(now);
    }
    if (_trial) {
        _trial->link->advance(set, now);
        handle_trial_events(now);
    }
}

void StratumClient::open_active_link(Clock::time_point now) {
    const PoolEntry& entry = _rotation->current_pool();
    PoolUrl url = entry.url;
    url.port = _port;
    ++_connection;
    _reconnect_at.reset();
    _active = std::make_unique<PoolLink>(url, session_settings(entry, true), _connection_settings, _pool_timeout,
                                         *_console, *_stats, now);
}

void StratumClient::handle_active_events(Clock::time_point now) {
    std::optional<SessionEvent> reconnect;
    for (SessionEvent& event : _active->take_events()) {
        switch (event.kind) {
        case SessionEvent::Kind::ready:
            on_active_ready(now);
            break;
        case SessionEvent::Kind::job:
            on_active_job(*event.job);
            resend_candidates(event.job->get_job_id(), now);
            break;
        case SessionEvent::Kind::difficulty:
            _work.set_difficulty(event.difficulty);
            _stats->set_pool_difficulty(event.difficulty);
            break;
        case SessionEvent::Kind::version_mask:
            _work.set_version_mask(event.version_mask);
            break;
        case SessionEvent::Kind::reconnect:
            reconnect = event;
            break;
        case SessionEvent::Kind::ended:
            break;
        }
    }
    if (_active->ended())
        drop_active_link(now, reconnect);
}

void StratumClient::on_active_ready(Clock::time_point now) {
    const StratumSession& session = *_active->session();
    _session_id = session.session_id();
    _retry_delay = std::chrono::seconds(1);
    _rotation->record_success();
    const std::string address = _rotation->current_pool().url.host + ":" + std::to_string(_port);
    _stats->pool_connected(address, now);
    if (_console->quiet())
        _console->event(tagged(stratum_tags::client, "Connected to the pool at " + address));
    if (!_unanswered_candidates.empty() && session.xnonce1() != _candidates_xnonce1)
        drop_candidates("the pool gave another extranonce1");
}

void StratumClient::on_active_job(const MiningWork& job) {
    _stats->job_arrived(job.get_job_id(), job.nbits());
    _work.publish_job(job, _connection);
}

// Everything that belonged to the connection goes with it: unanswered
// requests, the job, the granted version mask.
void StratumClient::forget_active_link() {
    if (!_active)
        return;
    const StratumSession* session = _active->session();
    if (session)
        _next_request_id = session->next_request_id();
    if (session && session->pending_submits() != 0) {
        _console->error(tagged(stratum_tags::client, std::to_string(session->pending_submits()) +
                                                         " submitted shares were not answered before the "
                                                         "connection ended"));
        keep_unanswered_candidates(session->unanswered_shares(), session->xnonce1());
    }
    _active.reset();
    _stats->pool_disconnected();
    _work.clear_job();
    _work.set_version_mask(0);
}

void StratumClient::drop_active_link(Clock::time_point now, std::optional<SessionEvent> reconnect) {
    const std::optional<Clock::time_point> ready_since = _active->ready_since();
    if (_active->refused_configure())
        _configure_refused = true;
    forget_active_link();
    if (reconnect) {
        _port = reconnect->port;
        if (ready_since && now - *ready_since >= settled_connection)
            _reconnect_request_backoff = std::chrono::seconds(0);
        schedule_reconnect(now, reconnect_request_delay(reconnect->delay));
        return;
    }
    // A connection that was in use gets the first wait again; only failed
    // attempts count towards moving on and lengthen the wait.
    if (ready_since) {
        schedule_reconnect(now, _retry_delay);
        return;
    }
    if (_rotation->record_failure(now)) {
        log_line(std::cout, tagged(stratum_tags::client, switching_line(*_rotation)));
        _stats->pool_switched(_rotation->current(), _rotation->current_pool().address);
        _trial.reset();
        enter_current_pool();
        schedule_reconnect(now, std::chrono::seconds(1));
        return;
    }
    schedule_reconnect(now, _retry_delay);
    _retry_delay = std::min(_retry_delay * 2, max_retry_delay);
}

// The first request is obeyed as asked; each one after waits at least a
// doubling back-off, so a pool cannot make the miner reconnect in a loop.
std::chrono::seconds StratumClient::reconnect_request_delay(std::chrono::seconds asked) {
    const std::chrono::seconds delay = std::max(asked, _reconnect_request_backoff);
    _reconnect_request_backoff =
        std::min(std::max(_reconnect_request_backoff * 2, std::chrono::seconds(1)), max_retry_delay);
    return delay;
}

void StratumClient::schedule_reconnect(Clock::time_point now, std::chrono::seconds delay) {
    log_line(std::cerr, tagged(stratum_tags::loop, "Connection to the pool is down; reconnecting in " +
                                                       std::to_string(delay.count()) + " s"));
    _reconnect_at = now + delay;
}

// A preferred pool is tried on a connection of its own while the backup goes
// on mining; the miner moves only once the trial pool has sent a job.
void StratumClient::start_trial_if_due(Clock::time_point now) {
    if (_trial || !_active || !_active->ready())
        return;
    // The preferred pools of one period are tried one after the other.
    if (_trial_queue.empty())
        for (const size_t candidate : _rotation->take_failback_candidates(now))
            _trial_queue.push_back(candidate);
    if (_trial_queue.empty())
        return;
    const size_t index = _trial_queue.front();
    _trial_queue.pop_front();
    const PoolEntry& entry = _rotation->pool(index);
    _console->verbose(tagged(stratum_tags::client, "Trying pool " + pool_number(index) + " again: " + entry.address));
    const Console& console = _console->quiet() ? _trial_quiet_console : *_console;
    _trial = std::make_unique<Trial>();
    _trial->pool_index = index;
    _trial->give_up_at = now + _connection_settings.connect_timeout * 3 + reply_wait() * 2;
    _trial->link = std::make_unique<PoolLink>(entry.url, session_settings(entry, false), _connection_settings,
                                              _pool_timeout, console, *_stats, now);
}

void StratumClient::handle_trial_events(Clock::time_point now) {
    for (SessionEvent& event : _trial->link->take_events()) {
        switch (event.kind) {
        case SessionEvent::Kind::ready:
            if (!_trial->link->session()->authorized()) {
                end_trial("not authorized");
                return;
            }
            break;
        case SessionEvent::Kind::difficulty:
            _trial->difficulty = event.difficulty;
            break;
        case SessionEvent::Kind::version_mask:
            _trial->version_mask = event.version_mask;
            break;
        case SessionEvent::Kind::job:
            switch_to_trial(*event.job, now);
            return;
        case SessionEvent::Kind::reconnect:
        case SessionEvent::Kind::ended:
            end_trial("the connection ended before a job came");
            return;
        }
    }
    if (now >= _trial->give_up_at)
        end_trial("no job in time");
}

// One line, even under -q: the backup stays in use.
void StratumClient::end_trial(const std::string& why) {
    _console->event(tagged(stratum_tags::client, "Pool " + pool_number(_trial->pool_index) +
                                                     " is not back yet (" + why + "); staying on pool " +
                                                     pool_number(_rotation->current())));
    _trial.reset();
}

void StratumClient::switch_to_trial(const MiningWork& job, Clock::time_point now) {
    std::unique_ptr<Trial> trial = std::move(_trial);
    _rotation->switch_to(trial->pool_index, now);
    log_line(std::cout, tagged(stratum_tags::client, switching_line(*_rotation)));
    _stats->pool_switched(_rotation->current(), _rotation->current_pool().address);
    enter_current_pool();
    ++_connection;
    _active = std::move(trial->link);
    on_active_ready(now);
    if (trial->version_mask)
        _work.set_version_mask(*trial->version_mask);
    if (trial->difficulty) {
        _work.set_difficulty(*trial->difficulty);
        _stats->set_pool_difficulty(*trial->difficulty);
    }
    on_active_job(job);
}

void StratumClient::take_found_shares() {
    for (Share& share : _outbox.take()) {
        note_block_candidate(share);
        if (_unsent.size() == max_unsent_shares) {
            _unsent.pop_front();
            _stats->shares_dropped(1);
        }
        _unsent.push_back(std::move(share));
    }
}

// A share of a job taken in an earlier connection is never sent: its
// extranonce1 is no longer ours.
void StratumClient::send_waiting_shares(Clock::time_point now) {
    while (!_unsent.empty() && is_connected()) {
        const Share& share = _unsent.front();
        if (share.connection != _connection) {
            _stats->share_stale();
            _console->error(tagged(stratum_tags::submit, "Share of a job from an earlier connection not sent"));
        } else if (!_rate_limit.allow(now)) {
            return;
        } else {
            _active->submit(share, now);
        }
        _unsent.pop_front();
    }
}

// Counted wherever they were left behind: by the miner over its pace, or
// here when the queue overflowed.
void StratumClient::report_shares_not_sent(Clock::time_point now) {
    if (now - _last_not_sent_check < ShareRateLimit::report_interval)
        return;
    _last_not_sent_check = now;
    const uint64_t dropped = _stats->snapshot().shares_dropped;
    _rate_limit.count_not_sent(dropped - std::exchange(_dropped_reported, dropped));
    if (const std::optional<uint64_t> not_sent = _rate_limit.due_report(now))
        _console->error(tagged(stratum_tags::submit,
                               std::to_string(*not_sent) + " shares not sent: over " +
                                   std::to_string(int(ShareRateLimit::shares_per_second)) + " a second"));
}

void StratumClient::note_block_candidate(const Share& share) {
    if (share.block_hash.empty())
        return;
    _stats->count_block(BlockEvent::found);
    _console->event(tagged(stratum_tags::submit, "Block candidate " + share.block_hash + " in job " +
                                                     quoted_excerpt(share.job_id)));
}

void StratumClient::keep_unanswered_candidates(const std::vector<Share>& unanswered, const std::string& xnonce1) {
    for (const Share& share : unanswered) {
        if (share.block_hash.empty())
            continue;
        if (_candidates_sent_again.count(share.block_hash) != 0) {
            _stats->count_block(BlockEvent::stale);
            _console->error(tagged(stratum_tags::client, "Block candidate " + share.block_hash +
                                                             " unanswered twice; not sent again"));
            continue;
        }
        _unanswered_candidates.push_back(share);
        _candidates_xnonce1 = xnonce1;
        _console->error(tagged(stratum_tags::client, "Block candidate " + share.block_hash +
                                                         " kept: sent again if the session resumes with its job"));
    }
}

// Once only: the pool may have taken it before the connection went.
void StratumClient::resend_candidates(const std::string& newest_job_id, Clock::time_point now) {
    for (Share& share : std::exchange(_unanswered_candidates, {})) {
        if (share.job_id != newest_job_id) {
            _console->error(tagged(stratum_tags::submit, "Block candidate " + share.block_hash +
                                                             " not sent again: its job is no longer the newest"));
            _stats->count_block(BlockEvent::stale);
            continue;
        }
        share.connection = _connection;
        _candidates_sent_again.insert(share.block_hash);
        _console->event(tagged(stratum_tags::submit, "Block candidate " + share.block_hash +
                                                         " sent again on the resumed session"));
        _active->submit(share, now, true);
    }
}

void StratumClient::drop_candidates(const std::string& why) {
    for (const Share& share : std::exchange(_unanswered_candidates, {})) {
        _stats->count_block(BlockEvent::stale);
        _console->error(tagged(stratum_tags::submit, "Block candidate " + share.block_hash + " not sent again: " +
                                                         why));
    }
}

}  // namespace stratum_v1

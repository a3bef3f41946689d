/*
 * Joins a pool connection to a Stratum session: received bytes go into the session, its lines go
 * out on the connection, and its events go to the report and, where the loop needs them, into a
 * queue for take_events. The order inside advance matters: connection step, session creation,
 * input, end of connection, silence, session timers, output. Once _ended is set, later calls to
 * watch and advance do nothing and deadline asks for no wake-up, but events already queued can
 * still be taken.
 */
#include "stratum/pool_link.h"

#include <algorithm>
#include <cctype>

#include "base/text_format.h"
#include "stratum/stratum_messages.h"
#include "stratum/stratum_tags.h"

namespace stratum_v1 {

namespace {

using stratum_tags::tagged;

using Phase = PoolConnection::Phase;

// "Connection reset by peer", as the session has always logged it.
std::string sentence_case(std::string text) {
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    if (!text.empty())
        text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

// The session settings are kept because the session is made only once the connection opens. The
// console is held by reference and must outlive the link.
PoolLink::PoolLink(const PoolUrl& pool, SessionSettings session, const ConnectionSettings& connection,
                   std::chrono::milliseconds pool_timeout, const Console& console, MinerStats& stats,
                   Clock::time_point now)
    : _session_settings(std::move(session)),
      _pool_timeout(pool_timeout),
      _console(console),
      _report(console, stats),
      _connection(pool, connection, pool_timeout, now) {}

void PoolLink::watch(PollSet& set) const {
    if (!_ended)
        _connection.watch(set);
}

PoolLink::Clock::time_point PoolLink::deadline() const {
    if (_ended)
        return Clock::time_point::max();
    // A connection can open (or fail) in its first step, with nothing to poll for.
    const Phase phase = _connection.phase();
    // The clock's epoch lies in the past, so the loop calls advance again without waiting.
    if (!_session && (phase == Phase::open || phase == Phase::closed || phase == Phase::failed))
        return Clock::time_point{};
    Clock::time_point soonest = _connection.deadline();
    // With a session three limits run side by side, the connection's, the session's and the pool's
    // silence, and the earliest one wakes the loop.
    if (_session)
        soonest = std::min({soonest, _session->deadline(), _last_received + _pool_timeout});
    return soonest;
}

void PoolLink::advance(const PollSet& set, Clock::time_point now) {
    if (_ended)
        return;
    _connection.advance(set, now);
    if (!_session && _connection.phase() == Phase::open)
        open_session(now);
    // Runs before the check for a closed connection, so that bytes which arrived just ahead of the
    // close, perhaps a verdict, still reach the session.
    if (_session)
        move_received_bytes(now);
    if (_connection.phase() == Phase::closed || _connection.phase() == Phase::failed) {
        end_with_connection();
        return;
    }
    if (!_session)
        return;
    // Silence is the finding that explains a reply that never came.
    if (now - _last_received >= _pool_timeout) {
        end_for_silence();
        return;
    }
    _session->advance_time(now);
    // Also sends what the session answered to the bytes received above, as move_received_bytes
    // does not flush.
    flush_lines(now);
    take_session_events(now);
}

// Reported as they come, so the session's lines and the link's own keep
// their order; the loop's events wait for the loop.
void PoolLink::take_session_events(Clock::time_point now) {
    for (SessionEvent& event : _session->take_events()) {
        _report.write(event);
        if (!event.for_the_loop())
            continue;
        if (event.kind == SessionEvent::Kind::ready)
            _ready_since = now;
        // The session's own event tells the loop of the end, so end() is not called here: it would
        // queue a second one.
        if (event.kind == SessionEvent::Kind::ended || event.kind == SessionEvent::Kind::reconnect)
            _ended = true;
        _events.push_back(std::move(event));
    }
}

void PoolLink::open_session(Clock::time_point now) {
    _console.event(tagged(stratum_tags::client, "Opened TCP socket to mining pool!"));
    // Starts the silence clock; left at its default it would make the pool look silent at once.
    _last_received = now;
    _session = std::make_unique<StratumSession>(_session_settings, now);
    flush_lines(now);
    take_session_events(now);
}

void PoolLink::move_received_bytes(Clock::time_point now) {
    const std::string bytes = _connection.take_received();
    // Only real bytes restart the silence clock, though part of a line is enough.
    if (bytes.empty())
        return;
    _last_received = now;
    _session->receive_bytes(bytes, now);
    take_session_events(now);
}

void PoolLink::submit(const Share& share, Clock::time_point now, bool again) {
    // A share given to a link that is not ready is ignored without a report.
    if (!ready())
        return;
    _session->submit(share, now, again);
    flush_lines(now);
    take_session_events(now);
}

void PoolLink::flush_lines(Clock::time_point now) {
    // A refused line stops the batch, so no later line goes out after a missing one.
    for (const std::string& line : _session->take_lines())
        if (!_connection.send(line, now))
            break;
}

std::vector<SessionEvent> PoolLink::take_events() { return std::exchange(_events, {}); }

// Before a session exists its fields keep their defaults: empty ids, not authorized, no unanswered
// shares.
LinkSummary PoolLink::summary() const {
    LinkSummary summary;
    summary.refused_configure = _refused_configure;
    summary.ready_since = _ready_since;
    if (_session) {
        summary.session_id = _session->session_id();
        summary.xnonce1 = _session->xnonce1();
        summary.next_request_id = _session->next_request_id();
        summary.authorized = _session->authorized();
        summary.unanswered = _session->unanswered_shares();
    }
    return summary;
}

void PoolLink::end_with_connection() {
    // Tested first: without a session any end, even an orderly close, means the connection never
    // opened for use.
    if (!_session) {
        _console.error(tagged(stratum_tags::client, _connection.error()));
        _console.error(tagged(stratum_tags::client, "Error opening TCP socket!"));
    } else if (_connection.phase() == Phase::closed) {
        _console.error(tagged(stratum_tags::receive, "Connection closed"));
    } else if (_connection.send_stalled()) {
        _console.error(tagged(stratum_tags::transmit, "The pool did not take the whole line in time; "
                                                      "dropping the connection"));
    } else {
        _console.error(tagged(stratum_tags::receive, "Connection error: " + sentence_case(_connection.error())));
    }
    // Applies to a close and to an error alike. The flag travels in summary() to the supervisor,
    // which then skips mining.configure on its next connection to this pool.
    if (_session && _session->awaiting_configure()) {
        _console.error(tagged(stratum_tags::configure, "The pool closed the connection on mining.configure; "
                                                       "reconnecting without version rolling"));
        _refused_configure = true;
    }
    end();
}

void PoolLink::end_for_silence() {
    // The time-out is kept in milliseconds: 2500 is passed on as 2.5 seconds.
    _console.error(tagged(stratum_tags::receive,
                          "No data from the pool for " +
                              number_text(double(_pool_timeout.count()) / 1000, 6) +
                              " s; the connection is dead"));
    end();
}

// Unlike leave(), which only sets the flag, this queues an event so that the loop hears of the
// end.
void PoolLink::end() {
    _ended = true;
    _events.emplace_back(SessionEvent::Kind::ended);
}

}  // namespace stratum_v1

/*
 * Runs one connection to an SV2 pool, driven by a poll loop through watch, deadline and advance.
 * The steps are connecting, handshake and framed: received bytes go to the Noise handshake first,
 * then through the frame opener and the message decoder into _channel. What the channel wants to
 * say is sealed and sent by flush_messages, and its events pass through take_channel_events to the
 * report and, where the loop acts on them, to _events. Calls that feed the channel are followed by
 * both. Once _ended is set, advance does nothing more and the owner has to drop the link.
 */
#include "stratum/sv2_link.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

#include "base/log_text.h"
#include "base/text_format.h"
#include "net/host_port.h"
#include "stratum/pool_key.h"
#include "stratum/stratum_messages.h"
#include "stratum/stratum_tags.h"
#include "sv2/ellswift.h"
#include "sv2/mining_messages.h"

namespace stratum_v2 {

namespace {

using stratum_tags::tagged;
using Phase = PoolConnection::Phase;
using Kind = SessionEvent::Kind;

// Wall-clock time, because the dates in the pool's certificate are checked against it. The waits
// use the now passed in by the loop.
uint64_t unix_now() {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

// gmtime_r fills a local struct instead of the C library's shared one. The text takes 23
// characters: 0 gives "1970-01-01 00:00:00 UTC".
std::string utc_text(uint64_t unix_seconds) {
    const std::time_t when = std::time_t(unix_seconds);
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// A worker name is cut to its first 255 bytes, the most an SV2 string of this type can carry.
sv2::SessionSettings channel_settings(const stratum_v1::SessionSettings& session, double nominal_rate) {
    sv2::SessionSettings settings;
    // The identity the pool credits; the password has no place in SV2.
    settings.user_identity = session.worker_name.substr(0, 255);
    settings.nominal_hash_rate = float(nominal_rate);
    settings.endpoint_host = session.host;
    settings.endpoint_port = session.port;
    settings.vendor = "Palvoren";
    return settings;
}

}  // namespace

Sv2Link::Sv2Link(const PoolUrl& pool, const stratum_v1::SessionSettings& session,
                 const ConnectionSettings& connection, std::chrono::milliseconds pool_timeout, const Console& console,
                 MinerStats& stats, Clock::time_point now)
    : _pool(pool),
      _session_settings(session),
      _handshake_timeout(connection.connect_timeout),
      _pool_timeout(pool_timeout),
      _console(console),
      _stats(stats),
      _report(console, stats),
      _connection(pool, connection, pool_timeout, now) {
    std::string error;
    // Without a usable authority key the pool could not be verified, so the link ends before it
    // has sent anything. The constructor still completes: the owner learns of it from the ended
    // event, and advance and watch leave the connection alone.
    _authority_key = pool_authority_key(pool, error);
    if (!_authority_key)
        refuse(error);
}

std::string Sv2Link::pool_name() const { return host_and_port(_pool.host, _pool.port); }

void Sv2Link::watch(PollSet& set) const {
    if (!_ended)
        _connection.watch(set);
}

// Each time returned here has its check in advance, which acts on it or moves it on. A deadline
// without one would stay in the past and keep the loop awake without rest.
Sv2Link::Clock::time_point Sv2Link::deadline() const {
    if (_ended)
        return Clock::time_point::max();
    const Phase phase = _connection.phase();
    // A connection can open (or fail) in its first step, with nothing to poll for.
    if (_step == Step::connecting && (phase == Phase::open || phase == Phase::closed || phase == Phase::failed))
        return Clock::time_point{};
    Clock::time_point soonest = _connection.deadline();
    if (_step == Step::handshake)
        soonest = std::min(soonest, _handshake_deadline);
    // The silence limit counts from the last bytes received, so it moves on with whatever the pool
    // sends.
    if (_channel)
        soonest = std::min({soonest, _channel->deadline(), _last_received + _pool_timeout});
    if (ready())
        soonest = std::min(soonest, _next_rate_check);
    return soonest;
}

void Sv2Link::advance(const PollSet& set, Clock::time_point now) {
    if (_ended)
        return;
    _connection.advance(set, now);
    if (_step == Step::connecting && _connection.phase() == Phase::open)
        start_handshake(now);
    // Fetched before the closed and failed phases are looked at, so what the pool sent just before
    // hanging up is still handled.
    std::string bytes = _connection.take_received();
    if (!bytes.empty())
        _last_received = now;
    // At most one branch runs per call. Bytes that follow the handshake reply are passed on by
    // continue_handshake itself, not by the second branch.
    if (_step == Step::handshake && !bytes.empty())
        continue_handshake(std::exchange(bytes, {}), now);
    else if (_step == Step::framed && !bytes.empty())
        receive_frames(bytes, now);
    // Handling the bytes may have ended the link; going on could queue a second ended event.
    if (_ended)
        return;
    if (_connection.phase() == Phase::closed || _connection.phase() == Phase::failed)
        return end_with_connection();
    // Checked after the received bytes, so a reply that arrives together with the deadline still
    // counts.
    if (_step == Step::handshake && now >= _handshake_deadline)
        return refuse("No handshake reply from the pool at " + pool_name() + " within " +
                      seconds_text(_handshake_timeout));
    // From here on _channel exists, since continue_handshake opens it right after setting this
    // step.
    if (_step != Step::framed)
        return;
    if (now - _last_received >= _pool_timeout) {
        _console.error(tagged(stratum_tags::v2, "No data from the pool for " + seconds_text(_pool_timeout) +
                                                    "; the connection is dead"));
        return end();
    }
    // The clock and the rate update can both leave messages and events in the channel; the single
    // flush and fetch after them cover both.
    _channel->advance_time(now);
    update_rate_if_due(now);
    flush_messages(now);
    take_channel_events(now);
}

// The handshake is a step of the connection: its request goes out as soon as
// TCP (and any proxy) is through, and its reply has a deadline of its own.
void Sv2Link::start_handshake(Clock::time_point now) {
    _console.event(tagged(stratum_tags::client, "Opened TCP socket to mining pool!"));
    _step = Step::handshake;
    // The key is present here: the constructor ends a link without one, and advance returns early
    // for an ended link.
    _handshake = std::make_unique<sv2::NoiseInitiator>(*_authority_key, sv2::system_random_bytes);
    _handshake_deadline = now + _handshake_timeout;
    const std::vector<uint8_t>& request = _handshake->request();
    _connection.send(std::string_view(reinterpret_cast<const char*>(request.data()), request.size()), now);
    _console.verbose(tagged(stratum_tags::v2, "Noise handshake started with " + pool_name()));
}

void Sv2Link::continue_handshake(std::string bytes, Clock::time_point now) {
    const sv2::ByteView view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // taken counts the bytes used for the reply. While more is awaited, nothing is kept here, so a
    // partial reply rests with _handshake.
    const size_t taken = _handshake->receive(view, unix_now());
    switch (_handshake->state()) {
    case sv2::NoiseInitiator::State::awaiting_reply:
        return;
    case sv2::NoiseInitiator::State::failed:
        // Tells a failed handshake apart in summary() from a timeout or a lost connection, which
        // leave this false.
        _untrusted = true;
        return refuse("Refusing the pool at " + pool_name() + ": " + _handshake->error());
    case sv2::NoiseInitiator::State::done:
        break;
    }
    _console.event(tagged(stratum_tags::v2, "Pool " + pool_name() +
                                                " verified: its certificate is signed by the authority key, "
                                                "valid until " + utc_text(_handshake->certificate().not_valid_after)));
    // The two ciphers must be taken out before the handshake is destroyed. One seals what goes
    // out, the other opens what comes in.
    sv2::NoiseTransport transport = _handshake->take_transport();
    _handshake.reset();
    _send.emplace(transport.send);
    _opener = std::make_unique<sv2::FrameOpener>(transport.receive);
    _step = Step::framed;
    open_channel(now);
    // The reply and the first frames can arrive in one read: if 300 bytes came and 234 were taken,
    // the last 66 go to the opener. The channel has to be open by then, as receive_frames hands it
    // the messages.
    if (taken < bytes.size())
        receive_frames(bytes.substr(taken), now);
}

void Sv2Link::open_channel(Clock::time_point now) {
    _last_received = now;
    _next_rate_check = now + first_rate_update;
    _channel = std::make_unique<Sv2Channel>(channel_settings(_session_settings, measured_rate()), &_console, now);
    // What the new session has queued goes out now instead of waiting for the next advance.
    flush_messages(now);
    take_channel_events(now);
}

void Sv2Link::receive_frames(const std::string& bytes, Clock::time_point now) {
    _opener->push(sv2::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    // A read may hold several frames or a part of one. The opener keeps the incomplete rest for
    // the next push.
    while (std::optional<sv2::Frame> frame = _opener->next()) {
        const sv2::DecodedMessage decoded = sv2::decode_message(*frame);
        if (!decoded.message)
            return fail("Unusable message from the pool: " + decoded.error);
        _channel->receive(*decoded.message, now);
        // Done after each message, so answers and events keep the order of the messages that
        // caused them.
        flush_messages(now);
        take_channel_events(now);
        // Frames behind a close or a reconnect request are not handled.
        if (_ended)
            return;
    }
    // next() returns nothing both when it needs more bytes and when a frame is broken, so the two
    // are told apart here.
    if (_opener->failed())
        fail("Unusable frame from the pool: " + _opener->error());
}

void Sv2Link::flush_messages(Clock::time_point now) {
    for (const sv2::Message& message : _channel->take_outgoing()) {
        // Each sealing moves the cipher's counter on, so frames must be sent in the order they are
        // sealed. After a failed send the loop stops: the pool could not open a frame that follows
        // a lost one.
        const std::vector<uint8_t> sealed = sv2::seal_frame(*_send, sv2::encode_message(message));
        if (!_connection.send(std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()), now))
            break;
    }
}

// Reported as they come, so the channel's lines and the link's own keep
// their order; the loop's events wait for the loop.
void Sv2Link::take_channel_events(Clock::time_point now) {
    for (SessionEvent& event : _channel->take_events()) {
        // Written before the event is moved into _events below, which would leave its text and
        // shares empty.
        _report.write(event);
        if (!event.for_the_loop())
            continue;
        if (event.kind == Kind::ready)
            _ready_since = now;
        // A reconnect request ends this link too, since the new connection needs a new one. The
        // event itself tells the loop, so end() is not called.
        if (event.kind == Kind::ended || event.kind == Kind::reconnect)
            _ended = true;
        _events.push_back(std::move(event));
    }
}

// The pool sets the share target by the nominal rate: sent again when the
// measured rate has moved well away from it.
void Sv2Link::update_rate_if_due(Clock::time_point now) {
    if (!ready() || now < _next_rate_check)
        return;
    // Set even if no update follows; otherwise deadline() would stay in the past and wake the loop
    // at once.
    _next_rate_check = now + rate_update_interval;
    const double measured = _stats.snapshot(now).hashrate;
    const double announced = _channel->announced_hash_rate();
    // The change is measured against the last rate sent. Were rate_update_change 0.2 and the
    // announced rate 100, 110 would pass unsent and 125 would be sent. A measurement of 0 is not
    // announced.
    if (measured > 0 && std::abs(measured - announced) > rate_update_change * announced)
        _channel->update_hash_rate(measured);
}

// What the miner hashes now, or before it has measured itself, what its
// engine can reach.
double Sv2Link::measured_rate() const {
    const MinerStatsSnapshot figures = _stats.snapshot();
    if (figures.hashrate > 0)
        return figures.hashrate;
    // Counts at least one thread, so the estimate does not fall to 0 because no thread is reported
    // yet. A limit of 1000000 per thread with 4 threads gives 4000000.
    const double threads = std::max(1u, figures.threads);
    return figures.sha_unit_limit > 0 ? figures.sha_unit_limit * threads : fallback_rate_per_thread * threads;
}

void Sv2Link::submit(const Share& share, Clock::time_point now, bool again) {
    // This also guards the use of _channel, which does not exist until the handshake is done. A
    // share that comes too early is dropped without an event.
    if (!ready())
        return;
    _channel->submit(share, now, again);
    flush_messages(now);
    take_channel_events(now);
}

std::vector<SessionEvent> Sv2Link::take_events() { return std::exchange(_events, {}); }

LinkSummary Sv2Link::summary() const {
    LinkSummary summary;
    summary.untrusted = _untrusted;
    summary.ready_since = _ready_since;
    if (_channel) {
        summary.xnonce1 = _channel->extranonce_prefix();
        // A channel that has closed is no longer ready, but _ready_since remembers that it was, so
        // a summary taken after the end still says authorized.
        summary.authorized = _channel->ready() || _ready_since.has_value();
        summary.unanswered = _channel->unanswered_shares();
    }
    return summary;
}

// A pool that cannot show who it is gets one line, and nothing is sent to it.
void Sv2Link::refuse(const std::string& why) {
    _console.error(tagged(stratum_tags::v2, why));
    end();
}

void Sv2Link::fail(const std::string& why) {
    _console.error(tagged(stratum_tags::v2, why + "; closing the connection"));
    end();
}

void Sv2Link::end_with_connection() {
    if (_step == Step::connecting) {
        _console.error(tagged(stratum_tags::client, _connection.error()));
        _console.error(tagged(stratum_tags::client, "Error opening TCP socket!"));
    } else if (_step == Step::handshake) {
        // Lets the handshake record that the pool hung up in the middle of it, so its error() has
        // a reason for the closed case. A failed connection brings its own.
        _handshake->connection_closed();
        _console.error(tagged(stratum_tags::v2, "Handshake with " + pool_name() + " failed: " +
                                                    (_connection.phase() == Phase::closed ? _handshake->error()
                                                                                          : _connection.error())));
    } else if (_connection.phase() == Phase::closed) {
        _console.error(tagged(stratum_tags::v2, "Connection closed by the pool"));
    } else {
        _console.error(tagged(stratum_tags::v2, "Connection error: " + _connection.error()));
    }
    end();
}

// CloseChannel, as a client sends when it ends its work on a channel; the
// session's own "closed" event is not reported, since the miner chose it.
void Sv2Link::leave(Clock::time_point now) {
    if (_ended)
        return;
    if (_channel) {
        _channel->leave();
        // CloseChannel must be handed to the connection here, as advance does nothing once _ended
        // is set.
        flush_messages(now);
    }
    // Set directly, because end() would also queue an ended event.
    _ended = true;
}

// The callers print their reason first; the event put in _events here carries none and does not
// pass through _report.
void Sv2Link::end() {
    _ended = true;
    _events.emplace_back(Kind::ended);
}

}  // namespace stratum_v2

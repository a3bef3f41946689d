/*
 * Turns the events of an SV2 session into the events the rest of the miner already reads from a v1
 * session, and shares into numbered submits. Messages and clock ticks go into _session first; the
 * events it then holds are translated at once and queued in _events until take_events. A submit
 * gets its sequence number from _session, and _submits keeps the share under that number until a
 * verdict or the expiry. _jobs tells whether a share's job is still worth sending and whether a
 * rejection came from a job just replaced. Nothing is sent from here: the owner has to fetch both
 * take_outgoing and take_events after a call.
 */
#include "stratum/sv2_channel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdio>
#include <utility>

#include "base/hex.h"
#include "base/log_text.h"
#include "stratum/stratum_tags.h"

namespace stratum_v2 {

namespace {

using stratum_tags::tagged;
using Level = SessionEvent::Level;
using Kind = SessionEvent::Kind;

// The target of difficulty 1: 0xFFFF followed by 208 zero bits, that is 26 zero bytes. A double
// holds it exactly.
constexpr double difficulty_one_target = 0xFFFF * 0x1p208;
// CloseChannel's reason, in the protocol's error-code style.
constexpr const char* leave_reason = "miner-leaving";

// The inverse of the std::to_string in job(). The whole text must be a decimal number of 32 bits:
// "12x" stops before the end, "" has no digits and "4294967296" overflows, and each gives nullopt.
std::optional<uint32_t> job_number(const std::string& job_id) {
    uint32_t number = 0;
    const char* end = job_id.data() + job_id.size();
    const auto [at, error] = std::from_chars(job_id.data(), end, number);
    if (error != std::errc() || at != end)
        return std::nullopt;
    return number;
}

// Eight hex digits and the terminating zero fill the nine bytes exactly, so 0x2000 reads
// "00002000".
std::string mask_text(uint32_t mask) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", mask);
    return text;
}

// "stale-share" is the reference pool's code for a share of a replaced job.
bool names_an_old_job(const std::string& code) { return code.find("stale") != std::string::npos; }

}  // namespace

// The target is little-endian, so the loop runs from the last byte, the most significant, down to
// the first. With 0xFF in bytes 26 and 27 and zeros elsewhere, value is 0xFFFF * 2^208 and the
// result is 1, plus the small margin added at the end.
double difficulty_of_target(const sv2::Bytes32& target) {
    double value = 0;
    for (size_t i = target.size(); i-- > 0;)
        value = value * 256 + double(target[i]);
    // A zero target would mean a division by zero; the largest finite double stands for a
    // difficulty out of reach.
    if (value == 0)
        return std::numeric_limits<double>::max();
    // A hair harder than the target: the miner's own target, made from this
    // difficulty, then never lets through a hash the pool's would refuse.
    return difficulty_one_target / value * (1 + 1e-12);
}

// settings is copied into _session, not moved, because the port and the rate are still read from
// it afterwards.
Sv2Channel::Sv2Channel(sv2::SessionSettings settings, const Console* console, Clock::time_point now)
    : _session(settings, now), _console(console), _port(settings.endpoint_port),
      _announced_rate(settings.nominal_hash_rate) {}

// Queued with the other events instead of printed, so a line keeps its place between the events
// around it.
void Sv2Channel::note(Level level, std::string text) {
    SessionEvent event(Kind::note);
    event.level = level;
    event.text = tagged(stratum_tags::v2, text);
    emit(std::move(event));
}

void Sv2Channel::receive(const sv2::Message& message, Clock::time_point now) {
    _session.receive(message, now);
    for (const sv2::SessionEvent& event : _session.take_events())
        translate(event, now);
}

// Two event types of the same name meet here: sv2::SessionEvent comes in, and the v1 SessionEvent
// goes out through the handlers. One incoming event may become several outgoing ones, or none.
void Sv2Channel::translate(const sv2::SessionEvent& event, Clock::time_point now) {
    using SvKind = sv2::SessionEvent::Kind;
    switch (event.kind) {
    case SvKind::channel_opened:
        return channel_opened(event);
    case SvKind::job:
        return job(event.job, now);
    case SvKind::target:
        return target(event.target);
    case SvKind::shares_accepted:
        return accepted(event.sequence_number);
    case SvKind::share_rejected:
        return rejected(event.sequence_number, event.text, now);
    case SvKind::notice:
        return note(Level::error, event.text);
    case SvKind::reconnect:
        return reconnect(event);
    case SvKind::closed:
        return closed(event.text);
    }
}

void Sv2Channel::channel_opened(const sv2::SessionEvent& event) {
    _extranonce_prefix = encode_hex_in_order(event.extranonce_prefix.data(), event.extranonce_prefix.size());
    note(Level::verbose, "Channel " + std::to_string(event.channel_id) + " opened (extranonce prefix " +
                             (_extranonce_prefix.empty() ? std::string("none") : _extranonce_prefix) + ")");
    // ready goes out before the first difficulty, so the loop knows the connection is in use when
    // the channel's target reaches it.
    emit(SessionEvent(Kind::ready));
    target(event.target);
}

void Sv2Channel::target(const sv2::Bytes32& target) {
    SessionEvent event(Kind::difficulty);
    event.difficulty = difficulty_of_target(target);
    note(Level::verbose, "Share target set: difficulty " + std::to_string(event.difficulty));
    emit(std::move(event));
}

void Sv2Channel::job(const sv2::StandardJob& job, Clock::time_point now) {
    // _version_mask starts empty, so the first job announces its mask even if that is 0; later
    // jobs do so on a change. The mask event precedes the job event, so the loop has the right
    // mask when it takes up the work.
    if (_version_mask != job.version_rolling_mask) {
        _version_mask = job.version_rolling_mask;
        SessionEvent event(Kind::version_mask);
        event.version_mask = job.version_rolling_mask;
        emit(std::move(event));
        note(Level::verbose, "Version rolling within mask " + mask_text(job.version_rolling_mask));
    }
    JobFields fields;
    fields.job_id = std::to_string(job.job_id);
    fields.version = job.version;
    fields.prev_block = job.prev_hash;
    // The pool sends a finished merkle root on a standard channel, so no coinbase or extranonce
    // goes into the job.
    fields.merkle = ReadyMerkleRoot(job.merkle_root);
    fields.nbits = job.nbits;
    fields.ntime = job.min_ntime;
    fields.clean_jobs = job.new_block;
    std::optional<MiningWork> work = MiningWork::from_fields(std::move(fields), _console);
    // A refused job does not enter _jobs and gives no job event. A mask change announced above
    // still stands.
    if (!work) {
        SessionEvent refused(Kind::refused_input);
        refused.text = "unusable job";
        emit(std::move(refused));
        return;
    }
    const std::string id = work->get_job_id();
    // Entered before the job event is queued: submit() asks _jobs whether a job is live, and a
    // share can come as soon as the loop has the work.
    _jobs.add(id, job.new_block, now);
    note(Level::verbose, "Job " + id + (job.new_block ? " on a new block" : ""));
    SessionEvent event(Kind::job);
    event.job = std::move(work);
    emit(std::move(event));
}

// One success covers every submit up to its sequence number that was not
// rejected on its own.
void Sv2Channel::accepted(uint32_t last_sequence) {
    // A share rejected on its own has already left _submits. With 4, 5 and 6 sent and 5 rejected,
    // a success up to 6 gives verdicts for 4 and 6.
    for (UnansweredShares::Answered& answered : _submits.take_through(last_sequence)) {
        // Built in place: g++ 12 takes a moved event's empty job for an uninitialized one.
        SessionEvent& event = _events.emplace_back(Kind::verdict);
        event.share = std::move(answered.share);
        event.request_id = int32_t(answered.request);
        event.accepted = true;
    }
}

void Sv2Channel::rejected(uint32_t sequence, const std::string& code, Clock::time_point now) {
    const std::optional<Share> share = _submits.take(sequence);
    // No share is found when the submit was already given up or answered. That gets a line but no
    // verdict, so a share is not counted twice.
    if (!share) {
        note(Level::error, "The pool rejected share " + std::to_string(sequence) +
                               ", which this miner is not waiting for: " + printable_excerpt(code, 255));
        return;
    }
    // Both signs are needed: a "stale" code for a job that was not recently replaced counts as an
    // ordinary rejection, and so does another code for a replaced job.
    const bool stale = _jobs.replaced_recently(share->job_id, now) && names_an_old_job(code);
    SessionEvent event(stale ? Kind::stale_verdict : Kind::verdict);
    event.share = share;
    event.request_id = int32_t(sequence);
    event.reason = printable_excerpt(code, 255);
    event.text = event.reason;
    emit(std::move(event));
}

// Like a v1 client.reconnect: the port may move, the host never does.
void Sv2Channel::reconnect(const sv2::SessionEvent& event) {
    if (!event.host.empty())
        note(Level::event, "The pool asked for a reconnect to " + quoted_excerpt(event.host) +
                               "; only its port is taken");
    SessionEvent out(Kind::reconnect);
    // Port 0 means the pool named none, so the current one is kept. The event's delay stays at its
    // default of zero.
    out.port = event.port != 0 ? event.port : _port;
    emit(std::move(out));
}

void Sv2Channel::closed(const std::string& why) {
    // The reason is queued before ended, so it is reported before the loop acts on the end.
    note(Level::error, "Session ended: " + printable_excerpt(why, 512));
    emit(SessionEvent(Kind::ended));
}

void Sv2Channel::submit(const Share& share, Clock::time_point now, bool again) {
    if (!ready())
        return;
    const std::optional<uint32_t> job = job_number(share.job_id);
    // A job id that is no number cannot be put in an SV2 submit, so it is handled like a replaced
    // job: the share is reported as not sent.
    if (!_jobs.live(share.job_id) || !job) {
        SessionEvent event(Kind::share_not_sent_stale);
        event.share = share;
        emit(std::move(event));
        return;
    }
    const uint32_t sequence = _session.submit(*job, share.nonce, share.ntime, share.version);
    // The expiry runs from now, and the sequence number is the key by which accepted() and
    // rejected() find the share again.
    _submits.add(sequence, share, now);
    SessionEvent event(Kind::share_sent);
    event.share = share;
    event.again = again;
    emit(std::move(event));
}

void Sv2Channel::advance_time(Clock::time_point now) {
    _session.tick(now);
    for (const sv2::SessionEvent& event : _session.take_events())
        translate(event, now);
    expire_submits(now);
}

void Sv2Channel::expire_submits(Clock::time_point now) {
    SessionEvent event(Kind::unanswered);
    // The shares taken here are forgotten: a rejection that still arrives for one finds no share
    // in rejected() and is just noted. One event carries the whole batch.
    event.shares = _submits.take_expired(now);
    if (!event.shares.empty())
        emit(std::move(event));
}

Sv2Channel::Clock::time_point Sv2Channel::deadline() const {
    return std::min(_session.deadline(), _submits.next_expiry());
}

// Nothing is reported: the link that leaves takes no more events.
void Sv2Channel::leave() { _session.close(leave_reason); }

void Sv2Channel::update_hash_rate(double hashes_per_second) {
    // Remembered as sent, since the link compares its next measurement with this figure to decide
    // on another update.
    _announced_rate = float(hashes_per_second);
    _session.update_hash_rate(_announced_rate);
    note(Level::verbose, "Nominal hash rate sent: " + std::to_string(int64_t(hashes_per_second)) + " H/s");
}

std::vector<SessionEvent> Sv2Channel::take_events() { return std::exchange(_events, {}); }

std::vector<Share> Sv2Channel::unanswered_shares() const { return _submits.shares(); }

}  // namespace stratum_v2

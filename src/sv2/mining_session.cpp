/*
 * Runs the miner's side of one pool connection as a state machine without I/O. The constructor
 * queues SetupConnection; the pool's answers move the session through awaiting_setup and
 * awaiting_channel to open, and a refusal, a message out of turn or a missed deadline puts it in
 * closed, which it never leaves. The owner passes in messages and the time through receive and
 * tick, sends what take_outgoing returns and acts on what take_events returns.
 */
#include "sv2/mining_session.h"

#include <algorithm>
#include <cassert>

namespace sv2 {

namespace {

constexpr uint32_t open_request_id = 1;

// The largest 256-bit value, so the miner sets no bound of its own on the target; with all bytes
// equal, byte order does not matter.
Bytes32 any_target() {
    Bytes32 target{};
    target.fill(0xff);
    return target;
}

std::string hex_flags(uint32_t flags) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "0x";
    // Runs from the top four bits down, leading zeros included, so 5 gives 0x00000005.
    for (int shift = 28; shift >= 0; shift -= 4)
        out += digits[(flags >> shift) & 15];
    return out;
}

}  // namespace

MiningSession::MiningSession(SessionSettings settings, Clock::time_point now)
    : _settings(std::move(settings)), _deadline(now + answer_deadline) {
    SetupConnection setup;
    // Header-only work: the merkle root comes ready-made.
    setup.flags = requires_standard_jobs;
    // Read from _settings, as the parameter has been moved from. The cut to 255 bytes keeps within
    // what encode_message accepts for a string.
    setup.endpoint_host = _settings.endpoint_host.substr(0, 255);
    setup.endpoint_port = _settings.endpoint_port;
    setup.vendor = _settings.vendor.substr(0, 255);
    setup.firmware = _settings.firmware.substr(0, 255);
    _outgoing.push_back(setup);
}

void MiningSession::receive(const Message& message, Clock::time_point now) {
    if (_state == State::closed)
        return;
    // Time goes first: an answer that arrives at or after the deadline finds the session closed
    // and is dropped, hence the second state test. _now is kept for the handlers, which are given
    // no time.
    tick(now);
    _now = now;
    if (_state != State::closed)
        std::visit([this](const auto& m) { on(m); }, message);
}

void MiningSession::tick(Clock::time_point now) {
    // An open session also gets past this test later on, but then neither branch matches and
    // nothing happens. The 30 s in the texts is fixed and has to follow answer_deadline.
    if (now < _deadline)
        return;
    if (_state == State::awaiting_setup)
        end("the pool did not answer SetupConnection within 30 s");
    else if (_state == State::awaiting_channel)
        end("the pool did not answer OpenStandardMiningChannel within 30 s");
}

MiningSession::Clock::time_point MiningSession::deadline() const {
    const bool awaiting = _state == State::awaiting_setup || _state == State::awaiting_channel;
    return awaiting ? _deadline : Clock::time_point::max();
}

void MiningSession::end(std::string why) {
    // Leaves _outgoing alone, so a CloseChannel queued just before can still be sent. Callers see
    // to it that the session is not already closed, or a second closed event would follow.
    _state = State::closed;
    SessionEvent event{SessionEvent::Kind::closed};
    event.text = std::move(why);
    emit(std::move(event));
}

bool MiningSession::expect(State wanted, const char* message) {
    // A message in the wrong state ends the session, whereas one that fails ours is only skipped;
    // handlers therefore test expect first.
    if (_state == wanted)
        return true;
    end(std::string("the pool sent ") + message + " out of turn");
    return false;
}

bool MiningSession::ours(uint32_t channel_id) const {
    // Messages to the group channel count as ours too.
    return _state == State::open && (channel_id == _channel_id || channel_id == _group_channel_id);
}

// Catches the types without an on overload of their own, as a non-template overload wins over the
// template. A new pool message therefore needs its own handler. Encoding a default Sent is just
// the way from the type to its byte and name.
template <typename Sent>
void MiningSession::on(const Sent&) {
    // A message only a miner sends.
    end("the pool sent a miner's message (" + std::string(message_name(encode_message(Sent{}).message_type)) + ")");
}

void MiningSession::on(const SetupConnectionSuccess& message) {
    if (!expect(State::awaiting_setup, "SetupConnection.Success"))
        return;
    if (message.used_version != protocol_version)
        return end("the pool chose protocol version " + std::to_string(message.used_version) + ", not the 2 offered");
    if (message.flags & requires_extended_channels)
        return end("the pool accepts only extended channels; this miner opens a standard one");
    // A pool that requires a fixed version gets mask 0, which job_from then copies into each job.
    _version_rolling_mask = (message.flags & requires_fixed_version) ? 0 : rollable_version_bits;
    OpenStandardMiningChannel open;
    open.request_id = open_request_id;
    open.user_identity = _settings.user_identity;
    open.nominal_hash_rate = _settings.nominal_hash_rate;
    open.max_target = any_target();
    _outgoing.push_back(open);
    _state = State::awaiting_channel;
    // The channel request gets a full waiting time of its own, counted from this answer.
    _deadline = _now + answer_deadline;
}

void MiningSession::on(const SetupConnectionError& message) {
    end("the pool refused the connection: " + message.error_code + " (flags " + hex_flags(message.flags) + ")");
}

void MiningSession::on(const OpenStandardMiningChannelSuccess& message) {
    if (!expect(State::awaiting_channel, "OpenStandardMiningChannel.Success"))
        return;
    if (message.request_id != open_request_id)
        return end("the pool answered a channel request this miner did not make (" +
                   std::to_string(message.request_id) + ")");
    _channel_id = message.channel_id;
    _group_channel_id = message.group_channel_id;
    _state = State::open;
    SessionEvent event{SessionEvent::Kind::channel_opened};
    event.channel_id = message.channel_id;
    event.target = message.target;
    event.extranonce_prefix = message.extranonce_prefix;
    emit(std::move(event));
}

void MiningSession::on(const OpenMiningChannelError& message) {
    end("the pool refused the channel for " + _settings.user_identity + ": " + message.error_code);
}

// Fills only what NewMiningJob settles; the caller adds prev_hash, nbits and min_ntime, which come
// from different messages for active and future jobs.
StandardJob MiningSession::job_from(const NewMiningJob& message) const {
    StandardJob job;
    job.channel_id = message.channel_id;
    job.job_id = message.job_id;
    job.version = message.version;
    job.version_rolling_mask = _version_rolling_mask;
    job.merkle_root = message.merkle_root;
    return job;
}

void MiningSession::on(const NewMiningJob& message) {
    if (!expect(State::open, "NewMiningJob") || !ours(message.channel_id))
        return;
    if (!message.min_ntime) {
        // Makes room only for a new id; a repeated id replaces its entry and does not grow the
        // queue.
        if (_future_jobs.size() == max_future_jobs && !_future_jobs.contains(message.job_id))
            _future_jobs.erase(_future_jobs.begin());
        _future_jobs[message.job_id] = message;
        return;
    }
    if (!_prev_hash)
        return end("the pool sent an active job before any SetNewPrevHash");
    StandardJob job = job_from(message);
    job.prev_hash = _prev_hash->prev_hash;
    job.nbits = _prev_hash->nbits;
    job.min_ntime = *message.min_ntime;
    SessionEvent event{SessionEvent::Kind::job};
    event.job = job;
    emit(std::move(event));
}

void MiningSession::on(const SetNewPrevHash& message) {
    if (!expect(State::open, "SetNewPrevHash") || !ours(message.channel_id))
        return;
    const auto future = _future_jobs.find(message.job_id);
    if (future == _future_jobs.end())
        return end("the pool's SetNewPrevHash names job " + std::to_string(message.job_id) +
                   ", which it never sent as a future job");
    // Built before the clear below, which invalidates future. With jobs 5 and 6 queued and 6
    // named, 6 is emitted and 5 dropped; naming 6 again would then end the session.
    StandardJob job = job_from(future->second);
    job.prev_hash = message.prev_hash;
    job.nbits = message.nbits;
    job.min_ntime = message.min_ntime;
    job.new_block = true;
    // The other queued jobs were for a block that is not coming.
    _future_jobs.clear();
    // Kept for active jobs that arrive later, which bring no hash or nbits.
    _prev_hash = message;
    SessionEvent event{SessionEvent::Kind::job};
    event.job = job;
    emit(std::move(event));
}

void MiningSession::on(const SetTarget& message) {
    if (!expect(State::open, "SetTarget") || !ours(message.channel_id))
        return;
    SessionEvent event{SessionEvent::Kind::target};
    event.channel_id = message.channel_id;
    event.target = message.maximum_target;
    emit(std::move(event));
}

void MiningSession::on(const SubmitSharesSuccess& message) {
    if (!expect(State::open, "SubmitShares.Success") || !ours(message.channel_id))
        return;
    // One verdict covers every submit up to the last sequence number that
    // was not rejected; the pool's count is taken as it stands.
    SessionEvent event{SessionEvent::Kind::shares_accepted};
    event.channel_id = message.channel_id;
    event.sequence_number = message.last_sequence_number;
    event.count = message.new_submits_accepted_count;
    emit(std::move(event));
}

void MiningSession::on(const SubmitSharesError& message) {
    if (!expect(State::open, "SubmitShares.Error") || !ours(message.channel_id))
        return;
    SessionEvent event{SessionEvent::Kind::share_rejected};
    event.channel_id = message.channel_id;
    event.sequence_number = message.sequence_number;
    event.text = message.error_code;
    emit(std::move(event));
}

void MiningSession::on(const UpdateChannelError& message) {
    if (!expect(State::open, "UpdateChannel.Error") || !ours(message.channel_id))
        return;
    SessionEvent event{SessionEvent::Kind::notice};
    event.channel_id = message.channel_id;
    event.text = "the pool refused the hash rate update: " + message.error_code;
    emit(std::move(event));
}

void MiningSession::on(const CloseChannel& message) {
    if (!expect(State::open, "CloseChannel") || !ours(message.channel_id))
        return;
    end("the pool closed the channel: " + message.reason_code);
}

void MiningSession::on(const Reconnect& message) {
    // Emitted before end, so the new address comes ahead of the closed event. No state is expected
    // here, so the pool may redirect the miner before a channel is open.
    SessionEvent event{SessionEvent::Kind::reconnect};
    event.host = message.new_host;
    event.port = message.new_port;
    emit(std::move(event));
    end("the pool asked the miner to reconnect");
}

uint32_t MiningSession::submit(uint32_t job_id, uint32_t nonce, uint32_t ntime, uint32_t version) {
    assert(_state == State::open);
    // The pool's later verdict refers to this number, which comes back in the event's
    // sequence_number.
    const uint32_t sequence = _next_sequence++;
    _outgoing.push_back(SubmitSharesStandard{_channel_id, sequence, job_id, nonce, ntime, version});
    return sequence;
}

void MiningSession::update_hash_rate(float nominal_hash_rate) {
    // Stored even before the channel opens, so that a request not yet made carries the new rate.
    _settings.nominal_hash_rate = nominal_hash_rate;
    if (_state == State::open)
        _outgoing.push_back(UpdateChannel{_channel_id, nominal_hash_rate, any_target()});
}

void MiningSession::close(const std::string& reason) {
    // Only an open channel has an id to close. The wire text is cut to 255 bytes, while the event
    // keeps the whole reason.
    if (_state == State::open)
        _outgoing.push_back(CloseChannel{_channel_id, reason.substr(0, 255)});
    if (_state != State::closed)
        end("closed by the miner: " + reason);
}

// The exchange leaves the queue empty, so a message is handed out once.
std::vector<Message> MiningSession::take_outgoing() { return std::exchange(_outgoing, {}); }

std::vector<SessionEvent> MiningSession::take_events() { return std::exchange(_events, {}); }

}  // namespace sv2

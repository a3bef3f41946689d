#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sv2/mining_messages.h"

namespace sv2 {

struct SessionSettings {
    std::string user_identity;
    float nominal_hash_rate = 0;
    // Where the miner connected, as SetupConnection reports it.
    std::string endpoint_host;
    uint16_t endpoint_port = 0;
    std::string vendor;
    std::string firmware;
};

// The general-purpose version bits a miner may roll (BIP 320).
constexpr uint32_t rollable_version_bits = 0x1fffe000;

// A job ready to hash, as its fields: on a standard channel the merkle root
// comes ready-made, so a header needs nothing else.
struct StandardJob {
    uint32_t channel_id = 0;
    uint32_t job_id = 0;
    uint32_t version = 0;
    // The bits that may be changed: rollable_version_bits, or 0 when the pool
    // requires the version as sent.
    uint32_t version_rolling_mask = 0;
    Bytes32 merkle_root{};
    Bytes32 prev_hash{};
    uint32_t nbits = 0;
    uint32_t min_ntime = 0;
    // A new previous block: every earlier job is stale.
    bool new_block = false;
};

struct SessionEvent {
    enum class Kind {
        channel_opened,  // channel_id, target, extranonce_prefix
        job,             // job
        target,          // target
        shares_accepted, // sequence_number (the last), count
        share_rejected,  // sequence_number, text (the pool's code)
        notice,          // text: a pool complaint that changes nothing
        reconnect,       // host, port (empty / 0: the same)
        closed,          // text: why the session ended
    };
    explicit SessionEvent(Kind what) : kind(what) {}

    Kind kind;
    uint32_t channel_id = 0;
    Bytes32 target{};
    std::vector<uint8_t> extranonce_prefix;
    StandardJob job;
    uint32_t sequence_number = 0;
    uint32_t count = 0;
    std::string text;
    std::string host;
    uint16_t port = 0;
};

// A miner's session on one standard channel, without I/O: fed the pool's
// decoded messages and the time, it gives the messages to send and what
// happened. Setup, then one channel, then jobs, targets and share verdicts.
// Any protocol breach or a pool that does not answer in time ends it with
// one line (a closed event).
class MiningSession {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds answer_deadline{30};
    // Future jobs held for a SetNewPrevHash; past it, the lowest job id goes.
    static constexpr size_t max_future_jobs = 16;

    enum class State { awaiting_setup, awaiting_channel, open, closed };

    MiningSession(SessionSettings settings, Clock::time_point now);

    void receive(const Message& message, Clock::time_point now);
    // Ends the session if the pool has not answered in time.
    void tick(Clock::time_point now);
    // When tick has something to do; time_point::max() when nothing.
    Clock::time_point deadline() const;

    // A share on a job of this channel; returns its sequence number.
    uint32_t submit(uint32_t job_id, uint32_t nonce, uint32_t ntime, uint32_t version);
    void update_hash_rate(float nominal_hash_rate);
    // The miner is leaving: CloseChannel, and the session ends.
    void close(const std::string& reason);

    State state() const { return _state; }
    std::vector<Message> take_outgoing();
    std::vector<SessionEvent> take_events();

private:
    void on(const SetupConnectionSuccess& message);
    void on(const SetupConnectionError& message);
    void on(const OpenStandardMiningChannelSuccess& message);
    void on(const OpenMiningChannelError& message);
    void on(const NewMiningJob& message);
    void on(const SetNewPrevHash& message);
    void on(const SetTarget& message);
    void on(const SubmitSharesSuccess& message);
    void on(const SubmitSharesError& message);
    void on(const UpdateChannelError& message);
    void on(const CloseChannel& message);
    void on(const Reconnect& message);
    void on(const OtherMessage&) {}
    template <typename Sent>
    void on(const Sent& message);

    bool ours(uint32_t channel_id) const;
    bool expect(State wanted, const char* message);
    StandardJob job_from(const NewMiningJob& message) const;
    void emit(SessionEvent event) { _events.push_back(std::move(event)); }
    void end(std::string why);

    SessionSettings _settings;
    State _state = State::awaiting_setup;
    Clock::time_point _deadline;
    // When the message being handled arrived.
    Clock::time_point _now;
    uint32_t _version_rolling_mask = 0;
    uint32_t _channel_id = 0;
    uint32_t _group_channel_id = 0;
    std::optional<SetNewPrevHash> _prev_hash;
    std::map<uint32_t, NewMiningJob> _future_jobs;
    uint32_t _next_sequence = 0;
    std::vector<Message> _outgoing;
    std::vector<SessionEvent> _events;
};

}  // namespace sv2

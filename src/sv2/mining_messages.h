#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sv2/frame.h"

namespace sv2 {

// The messages of the common and mining protocols a miner on a standard
// channel sends or receives. U256 values (targets, hashes) are kept as
// their 32 wire bytes, least significant first.

namespace message_type {
constexpr uint8_t setup_connection = 0x00;
constexpr uint8_t setup_connection_success = 0x01;
constexpr uint8_t setup_connection_error = 0x02;
constexpr uint8_t reconnect = 0x04;
constexpr uint8_t open_standard_mining_channel = 0x10;
constexpr uint8_t open_standard_mining_channel_success = 0x11;
constexpr uint8_t open_mining_channel_error = 0x12;
constexpr uint8_t new_mining_job = 0x15;
constexpr uint8_t update_channel = 0x16;
constexpr uint8_t update_channel_error = 0x17;
constexpr uint8_t close_channel = 0x18;
constexpr uint8_t submit_shares_standard = 0x1a;
constexpr uint8_t submit_shares_success = 0x1c;
constexpr uint8_t submit_shares_error = 0x1d;
constexpr uint8_t set_new_prev_hash = 0x20;
constexpr uint8_t set_target = 0x21;
}  // namespace message_type

constexpr uint8_t mining_protocol = 0;
constexpr uint16_t protocol_version = 2;

// SetupConnection flags for the mining protocol, as the miner asks.
constexpr uint32_t requires_standard_jobs = 1u << 0;
constexpr uint32_t requires_work_selection = 1u << 1;
constexpr uint32_t requires_version_rolling = 1u << 2;
// SetupConnection.Success flags, as the pool answers.
constexpr uint32_t requires_fixed_version = 1u << 0;
constexpr uint32_t requires_extended_channels = 1u << 1;

struct SetupConnection {
    uint8_t protocol = mining_protocol;
    uint16_t min_version = protocol_version;
    uint16_t max_version = protocol_version;
    uint32_t flags = 0;
    std::string endpoint_host;
    uint16_t endpoint_port = 0;
    std::string vendor;
    std::string hardware_version;
    std::string firmware;
    std::string device_id;
    bool operator==(const SetupConnection&) const = default;
};

struct SetupConnectionSuccess {
    uint16_t used_version = 0;
    uint32_t flags = 0;
    bool operator==(const SetupConnectionSuccess&) const = default;
};

struct SetupConnectionError {
    uint32_t flags = 0;
    std::string error_code;
    bool operator==(const SetupConnectionError&) const = default;
};

struct Reconnect {
    std::string new_host;
    uint16_t new_port = 0;
    bool operator==(const Reconnect&) const = default;
};

struct OpenStandardMiningChannel {
    uint32_t request_id = 0;
    std::string user_identity;
    float nominal_hash_rate = 0;
    Bytes32 max_target{};
    bool operator==(const OpenStandardMiningChannel&) const = default;
};

struct OpenStandardMiningChannelSuccess {
    uint32_t request_id = 0;
    uint32_t channel_id = 0;
    Bytes32 target{};
    std::vector<uint8_t> extranonce_prefix;
    uint32_t group_channel_id = 0;
    bool operator==(const OpenStandardMiningChannelSuccess&) const = default;
};

struct OpenMiningChannelError {
    uint32_t request_id = 0;
    std::string error_code;
    bool operator==(const OpenMiningChannelError&) const = default;
};

// A job for a standard channel. Without min_ntime it is a future job,
// started by the SetNewPrevHash that names it.
struct NewMiningJob {
    uint32_t channel_id = 0;
    uint32_t job_id = 0;
    std::optional<uint32_t> min_ntime;
    uint32_t version = 0;
    Bytes32 merkle_root{};
    bool operator==(const NewMiningJob&) const = default;
};

struct UpdateChannel {
    uint32_t channel_id = 0;
    float nominal_hash_rate = 0;
    Bytes32 maximum_target{};
    bool operator==(const UpdateChannel&) const = default;
};

struct UpdateChannelError {
    uint32_t channel_id = 0;
    std::string error_code;
    bool operator==(const UpdateChannelError&) const = default;
};

struct CloseChannel {
    uint32_t channel_id = 0;
    std::string reason_code;
    bool operator==(const CloseChannel&) const = default;
};

struct SubmitSharesStandard {
    uint32_t channel_id = 0;
    uint32_t sequence_number = 0;
    uint32_t job_id = 0;
    uint32_t nonce = 0;
    uint32_t ntime = 0;
    uint32_t version = 0;
    bool operator==(const SubmitSharesStandard&) const = default;
};

struct SubmitSharesSuccess {
    uint32_t channel_id = 0;
    uint32_t last_sequence_number = 0;
    uint32_t new_submits_accepted_count = 0;
    uint64_t new_shares_sum = 0;
    bool operator==(const SubmitSharesSuccess&) const = default;
};

struct SubmitSharesError {
    uint32_t channel_id = 0;
    uint32_t sequence_number = 0;
    std::string error_code;
    bool operator==(const SubmitSharesError&) const = default;
};

struct SetNewPrevHash {
    uint32_t channel_id = 0;
    uint32_t job_id = 0;
    Bytes32 prev_hash{};
    uint32_t min_ntime = 0;
    uint32_t nbits = 0;
    bool operator==(const SetNewPrevHash&) const = default;
};

struct SetTarget {
    uint32_t channel_id = 0;
    Bytes32 maximum_target{};
    bool operator==(const SetTarget&) const = default;
};

// A frame this decoder does not read: an extension's, or a core message a
// standard channel has no use for. The receiver decides whether to ignore it.
struct OtherMessage {
    uint16_t extension_type = 0;
    uint8_t message_type = 0;
    bool operator==(const OtherMessage&) const = default;
};

using Message = std::variant<SetupConnection, SetupConnectionSuccess, SetupConnectionError, Reconnect,
                             OpenStandardMiningChannel, OpenStandardMiningChannelSuccess, OpenMiningChannelError,
                             NewMiningJob, UpdateChannel, UpdateChannelError, CloseChannel, SubmitSharesStandard,
                             SubmitSharesSuccess, SubmitSharesError, SetNewPrevHash, SetTarget, OtherMessage>;

// The frame for a message, the channel bit set for channel messages. Every
// string must fit its 255 bytes and a prefix its 32 (asserted).
Frame encode_message(const Message& message);

struct DecodedMessage {
    std::optional<Message> message;
    // Empty when decoded, otherwise one line naming the message and field.
    std::string error;
};
DecodedMessage decode_message(const Frame& frame);

const char* message_name(uint8_t type);

}  // namespace sv2

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/version.h"
#include "work/share_outbox.h"

// Building and reading Stratum v1 messages: pure functions, no I/O.
namespace stratum_messages {

using nlohmann::json;

inline const std::string client_identification = std::string("Palvoren/") + palvoren_version;

json make_request(int32_t id, const char* method, json params);
json make_reply(const json& id, const json& result, const json& error = nullptr);
// The request as it appears in the log: the authorize password masked.
std::string request_for_log(const json& request);

// A line with a non-null id and no method answers one of our requests.
bool is_response(const json& message);
// Our ids are small non-negative integers; anything else is not ours.
std::optional<int32_t> response_id(const json& id);
// The member or null, for messages that may lack it.
json member(const json& message, const char* name);

struct Subscription {
    std::string xnonce1;
    uint64_t xnonce2_size = 0;
    // The id given with mining.notify, to resume the session later; may be empty.
    std::string session_id;
    // Channel names as they are logged.
    std::string channels;
};
// The subscription, or nothing with problem set to what makes it unusable.
std::optional<Subscription> read_subscription(const json& response, std::string& problem);

// Subscribe parameters: the agent, and the session to resume when there is one.
json subscribe_params(const std::string& session_id);
// The session id kept for a later resume: short printable text, else empty.
std::string resumable_session_id(const std::string& id);

// BIP 310: the bits BIP 320 leaves to miners, at least two of them.
inline constexpr uint32_t requested_version_mask = 0x1fffe000;
json configure_params();
// The mask a mining.configure response grants, limited to the bits asked for;
// nothing when rolling is refused or the answer cannot be read.
std::optional<uint32_t> granted_version_mask(const json& response);
// A mask as pools write it: 1 to 8 hex digits.
std::optional<uint32_t> read_version_mask(const json& value);

// mining.set_extranonce [extranonce1, size]: the new values, or nothing with
// problem set.
std::optional<Subscription> read_set_extranonce(const json& params, std::string& problem);

// Whether the pool's value can be the share difficulty. Below 2^-32 every hash
// meets the target: a pool asking that would get a flood of worthless shares.
enum class DifficultyVerdict { usable, not_positive_finite, below_floor };
DifficultyVerdict judge_difficulty(const json& value);

// mining.submit parameters; the rolled version bits go sixth when there are any.
json submit_params(const std::string& worker_name, const Share& share);

// A pool's string as it is, anything else as JSON: for log lines.
std::string text_of(const json& value);

}  // namespace stratum_messages

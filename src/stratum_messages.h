#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// Building and reading Stratum v1 messages: pure functions, no I/O.
namespace stratum_messages {

using nlohmann::json;

inline constexpr const char* client_identification = "Palvoren/1.0.0";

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

// A pool's string as it is, anything else as JSON: for log lines.
std::string text_of(const json& value);
// As a stream prints the number: "0.5", "1e+06".
std::string default_float_text(double value);
bool usable_difficulty(const json& value);

}  // namespace stratum_messages

#pragma once

#include <string>

// Prefixes of the pool connection's log lines, named after the step that
// prints them; scripts and users grep for them.
namespace stratum_tags {
inline constexpr const char* client = "[StratumClient]";
inline constexpr const char* receive = "[StratumClient::recv_once]";
inline constexpr const char* transmit = "[StratumClient::transmit]";
inline constexpr const char* configure = "[StratumClient::mining_configure]";
inline constexpr const char* subscribe = "[StratumClient::mining_subscribe]";
inline constexpr const char* authorize = "[StratumClient::mining_authorize]";
inline constexpr const char* submit = "[StratumClient::mining_submit]";
inline constexpr const char* loop = "[StratumClient::spin_forever]";
// A Stratum V2 pool's own lines: its handshake, channel and messages.
inline constexpr const char* v2 = "[StratumV2]";

// A line under its tag.
inline std::string tagged(const char* tag, const std::string& text) { return std::string(tag) + " " + text; }
}  // namespace stratum_tags

#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// How long POST /pause asks for, from its query: nothing (until a resume),
// "minutes=N" or "seconds=N". The duration is bounded so that a typo cannot
// park the miner for years.
struct PauseRequest {
    std::optional<std::chrono::seconds> duration;
};

inline constexpr std::chrono::seconds longest_pause{std::chrono::hours(24 * 7)};

// The request, or why the query is refused (a line for the client).
std::variant<PauseRequest, std::string> parse_pause_query(std::string_view query);

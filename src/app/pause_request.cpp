/*
 * Turns a pause request's query into a duration or a line of refusal. Apart from the empty query,
 * the text must be exactly one known name, an equals sign and a whole number in range.
 */
#include "app/pause_request.h"

#include <charconv>
#include <cstdint>

namespace {

std::optional<int64_t> whole_number(std::string_view text) {
    int64_t value = 0;
    const char* const end = text.data() + text.size();
    // from_chars would accept a minus sign, so "-0" has to be refused here.
    if (text.empty() || text.front() == '-' || text.front() == '+')
        return std::nullopt;
    const auto [next, error] = std::from_chars(text.data(), end, value);
    // Overflow sets the error, and text left over, as in "5m", leaves next short of the end.
    if (error != std::errc() || next != end)
        return std::nullopt;
    return value;
}

}  // namespace

std::variant<PauseRequest, std::string> parse_pause_query(std::string_view query) {
    if (query.empty())
        return PauseRequest{};
    const size_t equals = query.find('=');
    const std::string_view name = query.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? "" : query.substr(equals + 1);
    int64_t unit_s = 0;
    if (name == "seconds")
        unit_s = 1;
    else if (name == "minutes")
        unit_s = 60;
    else
        return std::string("Give the pause's length as ?minutes=N or ?seconds=N, or nothing.\n");
    const std::optional<int64_t> count = whole_number(value);
    // The limit in the query's own unit: 604800 seconds or 10080 minutes. Testing the count
    // against it first keeps the multiplication below from overflowing.
    const int64_t most = longest_pause.count() / unit_s;
    if (!count || *count < 1 || *count > most)
        return "The " + std::string(name) + " must be a whole number from 1 to " + std::to_string(most) + ".\n";
    return PauseRequest{std::chrono::seconds(*count * unit_s)};
}

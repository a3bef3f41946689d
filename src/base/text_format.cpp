/*
 * Turns durations, temperatures and plain numbers into short text; the functions share no state.
 */
#include "base/text_format.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

std::string two_digits(long value) {
    std::array<char, 24> text{};
    std::snprintf(text.data(), text.size(), "%02ld", value);
    return text.data();
}

}  // namespace

std::string format_uptime(double seconds) {
    // Negative input counts as 0 and the fraction is cut, not rounded: 59.9 gives "59s".
    const long total = long(std::max(0.0, seconds));
    const long minutes = total / 60;
    const long hours = minutes / 60;
    const long days = hours / 24;
    if (total < 60)
        return std::to_string(total) + "s";
    if (minutes < 60)
        return std::to_string(minutes) + "m" + two_digits(total % 60) + "s";
    if (hours < 24)
        return std::to_string(hours) + "h" + two_digits(minutes % 60) + "m";
    // The smaller units are dropped: 93784 seconds are 1563 minutes, 26 hours and 1 day, so the
    // text is "1d02h".
    return std::to_string(days) + "d" + two_digits(hours % 24) + "h";
}

std::string seconds_text(std::chrono::milliseconds duration) {
    std::ostringstream text;
    // Dividing as double keeps the fraction: 1500 ms gives "1.5 s", where integer division would
    // give 1.
    text << double(duration.count()) / 1000 << " s";
    return text.str();
}

std::string format_celsius(double celsius) {
    return std::to_string(std::lround(celsius)) + " °C";
}

std::string number_text(double value, int significant_digits) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*g", significant_digits, value);
    return text;
}

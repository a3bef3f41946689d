#include "base/text_format.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

std::string printf_text(const char* format, double value) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), format, value);
    return text.data();
}

std::string two_digits(long value) {
    std::array<char, 24> text{};
    std::snprintf(text.data(), text.size(), "%02ld", value);
    return text.data();
}

}  // namespace

std::string format_uptime(double seconds) {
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
    return std::to_string(days) + "d" + two_digits(hours % 24) + "h";
}

std::string format_rates(double rate, double average, double from_shares) {
    static const char* const units[] = {"H/s", "kH/s", "MH/s", "GH/s", "TH/s", "PH/s"};
    size_t unit = 0;
    double scale = 1;
    while (unit + 1 < std::size(units) && rate >= scale * 1000) {
        scale *= 1000;
        ++unit;
    }
    return printf_text("%.1f ", rate / scale) + units[unit] + " (avg " + printf_text("%.1f", average / scale) +
           ", from shares " + printf_text("%.1f", from_shares / scale) + ")";
}

std::string format_difficulty(double difficulty) {
    static const char* const suffixes[] = {"", "k", "M", "G", "T", "P", "E"};
    size_t suffix = 0;
    while (suffix + 1 < std::size(suffixes) && difficulty >= 999.5) {
        difficulty /= 1000;
        ++suffix;
    }
    return printf_text("%.3g", difficulty) + suffixes[suffix];
}

std::string format_block_time(double network_difficulty, double rate) {
    if (!(network_difficulty > 0) || !(rate > 0))
        return "n/a";
    const double seconds = network_difficulty * 0x1p32 / rate;
    const double minutes = seconds / 60;
    const double hours = minutes / 60;
    const double days = hours / 24;
    const double years = days / 365.25;
    if (seconds < 120)
        return printf_text("~%.0f s", seconds);
    if (minutes < 120)
        return printf_text("~%.0f min", minutes);
    if (hours < 48)
        return printf_text("~%.1f h", hours);
    if (days < 730)
        return printf_text("~%.1f d", days);
    if (years < 10000)
        return printf_text("~%.1f y", years);
    return printf_text("~%.1e y", years);
}

std::string seconds_text(std::chrono::milliseconds duration) {
    std::ostringstream text;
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

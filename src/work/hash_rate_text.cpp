/*
 * Turns rates, difficulties and waiting times into short text by scaling the number to a fitting
 * unit and printing it with a fixed precision.
 */
#include "work/hash_rate_text.h"

#include <array>
#include <cstdio>
#include <iterator>

namespace {

std::string printf_text(const char* format, double value) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), format, value);
    return text.data();
}

}  // namespace

std::string format_rates(double rate, double average, double from_shares) {
    static const char* const units[] = {"H/s", "kH/s", "MH/s", "GH/s", "TH/s", "PH/s"};
    size_t unit = 0;
    double scale = 1;
    // Only the first rate picks the unit, so the three figures stay comparable. 47,100,000 passes
    // 1000 and 1,000,000 but not 1,000,000,000, giving 47.1 MH/s.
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
    // From 999.5 up, three significant digits would round to 1e+03; dividing first turns 999.6
    // into "1k".
    while (suffix + 1 < std::size(suffixes) && difficulty >= 999.5) {
        difficulty /= 1000;
        ++suffix;
    }
    return printf_text("%.3g", difficulty) + suffixes[suffix];
}

std::string format_block_time(double network_difficulty, double rate) {
    // Written as negations so that NaN is caught too.
    if (!(network_difficulty > 0) || !(rate > 0))
        return "n/a";
    // A block takes about difficulty times 2^32 hashes: difficulty 1 at 1 MH/s is 4295 s, shown as
    // "~72 min".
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

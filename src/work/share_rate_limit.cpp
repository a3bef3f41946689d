/*
 * Refills the token bucket from elapsed time whenever a share asks to go out, and separately
 * totals unsent shares for reports.
 */
#include "work/share_rate_limit.h"

#include <algorithm>
#include <utility>

bool ShareRateLimit::allow(Clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - _refilled).count();
    // An empty bucket holds 25 tokens after half a second and is full after two.
    _tokens = std::min(burst, _tokens + std::max(0.0, elapsed) * shares_per_second);
    _refilled = std::max(now, _refilled);
    if (_tokens >= 1) {
        _tokens -= 1;
        return true;
    }
    return false;
}

void ShareRateLimit::count_not_sent(uint64_t count) { _held_back += count; }

std::optional<uint64_t> ShareRateLimit::due_report(Clock::time_point now) {
    if (_held_back == 0 || now - _last_report < report_interval)
        return std::nullopt;
    _last_report = now;
    return std::exchange(_held_back, 0);
}

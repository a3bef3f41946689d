#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// A token bucket for shares, checked by the miner and sent to the pool: a
// pool that sets an absurdly low difficulty must get neither thousands of
// shares a second nor the work of checking and printing them. A share held
// back waits for a token; one that never gets out is counted and reported at
// most once per report interval.
class ShareRateLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double shares_per_second = 50;
    static constexpr double burst = 100;
    static constexpr std::chrono::seconds report_interval{10};

    // The first report may come at once.
    explicit ShareRateLimit(Clock::time_point now) : _refilled(now), _last_report(now - report_interval) {}

    // True when a share may go out now.
    bool allow(Clock::time_point now);
    void count_not_sent(uint64_t count);
    // The shares not sent since the last report, once the interval is over
    // and there were any; the count then starts again.
    std::optional<uint64_t> due_report(Clock::time_point now);

private:
    double _tokens = burst;
    Clock::time_point _refilled;
    Clock::time_point _last_report;
    uint64_t _held_back = 0;
};

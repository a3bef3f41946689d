#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

// The jobs a pool sent since its last new block (live), and those a new block
// replaced with when it did: what the stale checks of both protocols read.
// Both lists are bounded, whatever the pool sends.
class JobHistory {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t max_jobs = 256;
    // A rejection of a share whose job a new block replaced this recently is
    // a share that crossed the new block on the wire: stale, not wrong.
    static constexpr std::chrono::seconds stale_window{10};

    // What a job id the pool sends again is. A v1 pool names its jobs as it
    // likes and may reuse a name: the job is new, its old replacement is
    // forgotten. A V2 job id stays replaced once a new block replaced it.
    enum class ReusedId { new_job, stays_replaced };

    explicit JobHistory(ReusedId reused) : _reused(reused) {}

    // A new block retires every live job first.
    void add(const std::string& job_id, bool new_block, Clock::time_point now);

    bool any_live() const { return !_live.empty(); }
    bool live(const std::string& job_id) const;
    std::optional<Clock::time_point> replaced_at(const std::string& job_id) const;
    // Replaced by a new block no longer than stale_window before now.
    bool replaced_recently(const std::string& job_id, Clock::time_point now) const;

private:
    void retire_live(const std::string& new_job_id, Clock::time_point now);

    ReusedId _reused;
    // Oldest first, both.
    std::deque<std::string> _live;
    std::deque<std::pair<std::string, Clock::time_point>> _replaced;
};

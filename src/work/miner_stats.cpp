#include "work/miner_stats.h"

#include <algorithm>

#include "chain/difficulty.h"

namespace {

double seconds_between(MinerStats::Clock::time_point from, MinerStats::Clock::time_point to) {
    return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

}  // namespace

MinerStats::MinerStats(std::string engine, unsigned threads, Clock::time_point start)
    : engine_(std::move(engine)), threads_(threads), start_(start) {}

int64_t MinerStats::second_of_run(Clock::time_point when) const {
    return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(when - start_).count());
}

void MinerStats::add_hashes(uint64_t count, Clock::time_point now) {
    const int64_t second = second_of_run(now);
    std::lock_guard lock(mutex_);
    hashes_ += count;
    // Seconds that passed without hashes leave their slots of the window empty.
    for (int64_t cleared = latest_second_ + 1; cleared <= second && cleared <= latest_second_ + rate_window_s;
         ++cleared)
        hashes_in_second_[size_t(cleared % rate_window_s)] = 0;
    latest_second_ = std::max(latest_second_, second);
    if (second > latest_second_ - rate_window_s)
        hashes_in_second_[size_t(second % rate_window_s)] += count;
}

double MinerStats::last_minute_rate(Clock::time_point now) const {
    const int64_t second = second_of_run(now);
    const int64_t first = std::max<int64_t>(0, second - rate_window_s + 1);
    uint64_t hashes = 0;
    for (int64_t s = std::max(first, latest_second_ - rate_window_s + 1); s <= std::min(second, latest_second_); ++s)
        hashes += hashes_in_second_[size_t(s % rate_window_s)];
    const double window = seconds_between(start_ + std::chrono::seconds(first), now);
    return window > 0 ? double(hashes) / window : 0;
}

void MinerStats::share_found(double difficulty) {
    std::lock_guard lock(mutex_);
    ++found_;
    best_share_ = std::max(best_share_, difficulty);
}

void MinerStats::share_sent() {
    std::lock_guard lock(mutex_);
    ++sent_;
}

void MinerStats::share_accepted(double pool_difficulty) {
    record_verdict(true, pool_difficulty, "", "");
}

void MinerStats::share_rejected() {
    record_verdict(false, 0, "", "");
}

ShareVerdict MinerStats::record_verdict(bool accepted, double pool_difficulty, std::string job_id,
                                        std::string reason) {
    std::lock_guard lock(mutex_);
    if (accepted) {
        ++accepted_;
        accepted_difficulty_sum_ += pool_difficulty;
    } else {
        ++rejected_;
    }
    return {.accepted = accepted,
            .accepted_count = accepted_,
            .rejected_count = rejected_,
            .difficulty = pool_difficulty,
            .job_id = std::move(job_id),
            .reason = accepted ? std::string() : std::move(reason)};
}

void MinerStats::share_stale() {
    std::lock_guard lock(mutex_);
    ++stale_;
}

void MinerStats::set_pool_difficulty(double difficulty) {
    std::lock_guard lock(mutex_);
    pool_difficulty_ = difficulty;
}

void MinerStats::job_arrived(std::string job_id, uint32_t nbits, Clock::time_point now) {
    const double network_difficulty = network_difficulty_from_nbits(nbits);
    std::lock_guard lock(mutex_);
    job_id_ = std::move(job_id);
    job_arrived_ = now;
    network_difficulty_ = network_difficulty;
}

void MinerStats::pool_connected(std::string url, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    pool_url_ = std::move(url);
    connected_since_ = now;
}

void MinerStats::pool_disconnected() {
    std::lock_guard lock(mutex_);
    connected_since_.reset();
}

MinerStatsSnapshot MinerStats::snapshot(Clock::time_point now) const {
    MinerStatsSnapshot s;
    s.uptime_s = seconds_between(start_, now);
    s.engine = engine_;
    s.threads = threads_;

    std::lock_guard lock(mutex_);
    s.hashes = hashes_;
    s.hashrate = last_minute_rate(now);
    s.hashrate_average = s.uptime_s > 0 ? double(hashes_) / s.uptime_s : 0;
    s.shares_found = found_;
    s.shares_sent = sent_;
    s.shares_accepted = accepted_;
    s.shares_rejected = rejected_;
    s.shares_stale = stale_;
    s.accepted_difficulty_sum = accepted_difficulty_sum_;
    s.best_share_difficulty = best_share_;
    s.pool_difficulty = pool_difficulty_;
    s.network_difficulty = network_difficulty_;
    s.pool_url = pool_url_;
    s.pool_connected = connected_since_.has_value();
    s.pool_connected_s = connected_since_ ? seconds_between(*connected_since_, now) : 0;
    s.job_id = job_id_;
    s.job_age_s = job_id_.empty() ? 0 : seconds_between(job_arrived_, now);
    return s;
}

#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "net/pool_url.h"

// One pool the user gave, with its own credentials.
struct PoolEntry {
    // As typed, for log lines.
    std::string address;
    PoolUrl url;
    std::string user;
    std::string password;
};

// Which pool the session talks to: the pools in order of preference, moving
// on after too many failed connection attempts in a row (wrapping round) and,
// while at a backup, trying the preferred pools again every failback period.
// Pure bookkeeping: the caller supplies the time.
class PoolRotation {
public:
    using Clock = std::chrono::steady_clock;

    // At least one pool; failover_after at least one.
    PoolRotation(std::vector<PoolEntry> pools, unsigned failover_after, std::chrono::seconds failback);

    size_t current() const { return _current; }
    const PoolEntry& current_pool() const { return _pools[_current]; }
    const PoolEntry& pool(size_t index) const { return _pools[index]; }
    size_t size() const { return _pools.size(); }

    // A connection attempt to the current pool failed. True when that made
    // the rotation move on to the next pool.
    bool record_failure(Clock::time_point now);
    // The current pool cannot be used as it stands (it failed to prove its
    // identity): moves on at once. True when there was another pool to go to.
    bool give_up_current(Clock::time_point now);
    // The current pool subscribed and authorized.
    void record_success();

    // While at a backup and the failback period has passed since the last
    // try: the preferred pools to try, most preferred first. Taking them
    // starts the next period.
    std::vector<size_t> take_failback_candidates(Clock::time_point now);
    // Makes index the current pool (a failback that worked).
    void switch_to(size_t index, Clock::time_point now);

private:
    std::vector<PoolEntry> _pools;
    unsigned _failover_after;
    std::chrono::seconds _failback;
    size_t _current = 0;
    unsigned _failures_in_a_row = 0;
    Clock::time_point _last_failback_try{};
};

// "Switching to pool N: <url>", N counted from 1 as the user listed them.
std::string switching_line(const PoolRotation& rotation);

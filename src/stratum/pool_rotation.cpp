/*
 * Keeps the index of the pool in use and the two things that change it: a count of failures and a
 * failback clock. Failures move it forward, wrapping round; going back is up to the caller, who
 * tries the candidates handed out here and calls switch_to when one works.
 */
#include "stratum/pool_rotation.h"

#include <cassert>

PoolRotation::PoolRotation(std::vector<PoolEntry> pools, unsigned failover_after, std::chrono::seconds failback)
    : _pools(std::move(pools)), _failover_after(failover_after), _failback(failback) {
    assert(!_pools.empty());
    assert(_failover_after >= 1);
}

bool PoolRotation::record_failure(Clock::time_point now) {
    // With failover_after at 3, two failures return false and the third moves on. A single pool is
    // never left.
    if (++_failures_in_a_row < _failover_after || _pools.size() == 1)
        return false;
    switch_to((_current + 1) % _pools.size(), now);
    return true;
}

bool PoolRotation::give_up_current(Clock::time_point now) {
    if (_pools.size() == 1)
        return false;
    switch_to((_current + 1) % _pools.size(), now);
    return true;
}

void PoolRotation::record_success() { _failures_in_a_row = 0; }

std::vector<size_t> PoolRotation::take_failback_candidates(Clock::time_point now) {
    // Index 0 is the most preferred pool, so from there nothing is left to go back to.
    if (_current == 0 || now - _last_failback_try < _failback)
        return {};
    _last_failback_try = now;
    std::vector<size_t> candidates;
    for (size_t index = 0; index < _current; ++index)
        candidates.push_back(index);
    return candidates;
}

// The failback period starts on arrival: a backup is given that long before
// the preferred pools are tried again.
void PoolRotation::switch_to(size_t index, Clock::time_point now) {
    assert(index < _pools.size());
    _current = index;
    _failures_in_a_row = 0;
    _last_failback_try = now;
}

std::string switching_line(const PoolRotation& rotation) {
    return "Switching to pool " + std::to_string(rotation.current() + 1) + ": " + rotation.current_pool().address;
}

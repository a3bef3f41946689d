/*
 * Counts hashes in ring slots, each tagged with the step it belongs to, so old slots need no
 * sweeping: a tag that doesn't match reads as zero and is overwritten by the next add.
 * HashrateHistory feeds each count to two such rings under one lock, since RateSeries has none of
 * its own.
 */
#include "work/hashrate_history.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace {

size_t slot_of(int64_t step, size_t steps) {
    return size_t(step % int64_t(steps));
}

}  // namespace

RateSeries::RateSeries(int64_t step_s, size_t steps) : _step_s(step_s), _step_of(steps, -1), _hashes(steps, 0) {
    assert(step_s > 0 && steps > 0);
}

void RateSeries::add(int64_t unix_s, uint64_t hashes) {
    if (unix_s < 0)
        return;
    const int64_t step = unix_s / _step_s;
    const size_t slot = slot_of(step, _step_of.size());
    // Steps a whole ring apart share a slot. With 720 steps of 5 s, second 3600 is step 720 and
    // takes slot 0 from step 0; a late count for step 0 is then dropped.
    if (_step_of[slot] > step)
        return;  // older than the window
    if (_step_of[slot] != step) {
        _step_of[slot] = step;
        _hashes[slot] = 0;
    }
    _hashes[slot] += hashes;
}

RateSeries::Rates RateSeries::rates(int64_t now_unix_s) const {
    Rates out;
    out.step_s = _step_s;
    const int64_t current = std::max<int64_t>(0, now_unix_s) / _step_s;
    // The current step takes one place in the ring but is still filling, so at most steps - 1
    // rates come out.
    const int64_t window_start = current - int64_t(_step_of.size()) + 1;
    int64_t first = current;
    for (int64_t step = std::max<int64_t>(0, window_start); step < current; ++step)
        if (_step_of[slot_of(step, _step_of.size())] == step) {
            first = step;
            break;
        }
    out.first_unix_s = first * _step_s;
    for (int64_t step = first; step < current; ++step) {
        const size_t slot = slot_of(step, _step_of.size());
        // Gaps after the first counted step are kept as zeros, because a rate's position is what
        // gives its time.
        out.rates.push_back(_step_of[slot] == step ? double(_hashes[slot]) / double(_step_s) : 0.0);
    }
    return out;
}

void RateSeries::restore(const Rates& saved, int64_t now_unix_s) {
    if (saved.step_s != _step_s || saved.first_unix_s < 0)
        return;
    const int64_t current = std::max<int64_t>(0, now_unix_s) / _step_s;
    const int64_t first = saved.first_unix_s / _step_s;
    for (size_t i = 0; i < saved.rates.size(); ++i) {
        const int64_t step = first + int64_t(i);
        const double rate = saved.rates[i];
        // An unusable or zero rate is skipped without shifting the steps after it.
        if (step <= current - int64_t(_step_of.size()) || step > current || !std::isfinite(rate) || rate <= 0)
            continue;
        // Rates become counts again, 1000 H/s over 60 s being 60000 hashes, and are added to what
        // the slot already holds. The cap keeps llround within 64 bits.
        add(step * _step_s, uint64_t(std::llround(std::min(rate * double(_step_s), 1e18))));
    }
}

HashrateHistory::HashrateHistory() : _hour(5, 720), _day(60, 1440) {}

void HashrateHistory::add(int64_t unix_s, uint64_t hashes) {
    std::lock_guard lock(_mutex);
    _hour.add(unix_s, hashes);
    _day.add(unix_s, hashes);
}

RateSeries::Rates HashrateHistory::hour(int64_t now_unix_s) const {
    std::lock_guard lock(_mutex);
    return _hour.rates(now_unix_s);
}

RateSeries::Rates HashrateHistory::day(int64_t now_unix_s) const {
    std::lock_guard lock(_mutex);
    return _day.rates(now_unix_s);
}

void HashrateHistory::restore_day(const RateSeries::Rates& saved, int64_t now_unix_s) {
    std::lock_guard lock(_mutex);
    _day.restore(saved, now_unix_s);
}

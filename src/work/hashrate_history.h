#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

// Hashes counted per fixed step of wall-clock time over a window, in a ring
// indexed by the step's number since the epoch: a step not hashed in reads 0.
class RateSeries {
public:
    RateSeries(int64_t step_s, size_t steps);

    void add(int64_t unix_s, uint64_t hashes);
    // Hashes per second of every complete step of the window before now,
    // from the oldest step that has a count; first_unix_s is that step's start.
    struct Rates {
        int64_t step_s = 0;
        int64_t first_unix_s = 0;
        std::vector<double> rates;
    };
    Rates rates(int64_t now_unix_s) const;
    // Puts back rates saved earlier; steps outside the window are dropped.
    void restore(const Rates& saved, int64_t now_unix_s);

private:
    const int64_t _step_s;
    std::vector<int64_t> _step_of;  // -1: no count in this slot
    std::vector<uint64_t> _hashes;
};

// The dashboard's two charts: the last hour in 5 s steps and the last day in
// 1 min steps (the day is what the state file keeps). Thread-safe: one short
// lock, no I/O.
class HashrateHistory {
public:
    HashrateHistory();

    void add(int64_t unix_s, uint64_t hashes);
    RateSeries::Rates hour(int64_t now_unix_s) const;
    RateSeries::Rates day(int64_t now_unix_s) const;
    void restore_day(const RateSeries::Rates& saved, int64_t now_unix_s);

private:
    mutable std::mutex _mutex;
    RateSeries _hour;
    RateSeries _day;
};

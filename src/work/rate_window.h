#pragma once

#include <array>
#include <cstdint>

// Hashes counted per second of run time over the last minute: the source of
// the rate "over the last minute".
class RateWindow {
public:
    static constexpr int seconds = 60;

    // Counts for this second; seconds that passed without any stay empty.
    void add(int64_t second, uint64_t count);
    // Hashes counted from first to last, both included, within the window.
    uint64_t sum(int64_t first, int64_t last) const;

private:
    std::array<uint64_t, seconds> _in_second{};
    int64_t _latest = 0;
};

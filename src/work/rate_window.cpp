/*
 * Keeps a ring of 60 counters, where a second's slot is its number modulo 60.
 */
#include "work/rate_window.h"

#include <algorithm>

void RateWindow::add(int64_t second, uint64_t count) {
    // Slots are emptied before reuse; a jump from 10 to 200 stops after 60 steps, with each
    // cleared once.
    for (int64_t cleared = _latest + 1; cleared <= second && cleared <= _latest + seconds; ++cleared)
        _in_second[size_t(cleared % seconds)] = 0;
    _latest = std::max(_latest, second);
    if (second > _latest - seconds)
        _in_second[size_t(second % seconds)] += count;
}

uint64_t RateWindow::sum(int64_t first, int64_t last) const {
    uint64_t hashes = 0;
    for (int64_t s = std::max(first, _latest - seconds + 1); s <= std::min(last, _latest); ++s)
        hashes += _in_second[size_t(s % seconds)];
    return hashes;
}

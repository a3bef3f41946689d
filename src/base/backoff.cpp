/*
 * Keeps the next wait computed ahead, so peeking and taking agree.
 */
#include "base/backoff.h"

#include <algorithm>
#include <cassert>

Backoff::Backoff(Duration first, Duration ceiling, bool free_first)
    : _first(first), _ceiling(ceiling), _start(free_first ? Duration(0) : first), _next(_start) {
    assert(first > Duration(0) && first <= ceiling);
}

Backoff::Duration Backoff::take() {
    const Duration wait = _next;
    // The max lifts a free wait of 0, which doubling would leave at 0, to the first real one.
    _next = std::min(std::max(_next * 2, _first), _ceiling);
    return wait;
}

void Backoff::reset() { _next = _start; }

#pragma once

#include <poll.h>

#include <chrono>
#include <vector>

// The descriptors one pass of the network loop waits on, and what poll said
// of each. Every pass starts empty: whoever waits on something adds it.
class PollSet {
public:
    using Clock = std::chrono::steady_clock;

    void clear() { _fds.clear(); }
    // A descriptor added twice waits for both sets of events.
    void watch(int fd, short events);
    // Until a descriptor is ready or the deadline passes (a signal counts as
    // nothing ready). A deadline already past polls without waiting.
    void wait_until(Clock::time_point deadline);
    // What poll reported for the descriptor: 0 when nothing, or when it was
    // not watched in this pass.
    short revents(int fd) const;

private:
    std::vector<pollfd> _fds;
};

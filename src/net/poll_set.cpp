/*
 * Collects descriptors, waits on them once with poll and answers what each got; one entry per
 * descriptor keeps revents unambiguous.
 */
#include "net/poll_set.h"

#include <algorithm>
#include <cerrno>
#include <climits>

void PollSet::watch(int fd, short events) {
    if (fd < 0)
        return;
    const auto same = std::find_if(_fds.begin(), _fds.end(), [fd](const pollfd& entry) { return entry.fd == fd; });
    if (same != _fds.end())
        same->events = short(same->events | events);
    else
        _fds.push_back({fd, events, 0});
}

void PollSet::wait_until(Clock::time_point deadline) {
    for (pollfd& entry : _fds)
        entry.revents = 0;
    // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and spin until the
    // deadline. A far deadline is cut to INT_MAX.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int timeout = int(std::clamp<long long>(left, 0, INT_MAX));
    if (poll(_fds.data(), _fds.size(), timeout) < 0)
        for (pollfd& entry : _fds)
            entry.revents = 0;
}

short PollSet::revents(int fd) const {
    for (const pollfd& entry : _fds)
        if (entry.fd == fd)
            return entry.revents;
    return 0;
}

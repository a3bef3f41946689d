/*
 * Waits on one descriptor with poll, working out the remaining time anew after each interruption
 * so that signals cannot stretch the deadline.
 */
#include "net/descriptor_wait.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

WaitResult wait_until_ready(int fd, short events, Deadline deadline) {
    for (;;) {
        // Rounded up: 0.3 ms left becomes 1, where rounding down would report a timeout early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return WaitResult::timed_out;
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, int(std::min<long long>(left.count(), 1 << 30)));
        if (ready > 0)
            return WaitResult::ready;
        if (ready < 0 && errno != EINTR)
            return WaitResult::failed;
    }
}

std::string errno_text(int error) {
    std::string text = std::strerror(error);
    if (!text.empty())
        text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

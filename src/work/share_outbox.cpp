#include "work/share_outbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <utility>

ShareOutbox::ShareOutbox() : _wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { assert(_wake_fd >= 0); }

ShareOutbox::~ShareOutbox() { close(_wake_fd); }

bool ShareOutbox::push(Share share) {
    bool room = true;
    {
        std::lock_guard lock(_mutex);
        if (_shares.size() >= max_shares) {
            const auto plain = std::find_if(_shares.begin(), _shares.end(),
                                            [](const Share& waiting) { return waiting.block_hash.empty(); });
            _shares.erase(plain != _shares.end() ? plain : _shares.begin());
            room = false;
        }
        _shares.push_back(std::move(share));
    }
    const uint64_t one = 1;
    // Fails only when the counter would overflow, and then it is already set.
    [[maybe_unused]] const ssize_t written = write(_wake_fd, &one, sizeof one);
    return room;
}

std::vector<Share> ShareOutbox::take() {
    uint64_t count = 0;
    // Nothing to read is fine: the box may have been emptied by an earlier take.
    [[maybe_unused]] const ssize_t got = read(_wake_fd, &count, sizeof count);
    std::lock_guard lock(_mutex);
    return std::exchange(_shares, {});
}

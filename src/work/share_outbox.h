#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// A share as numbers, with what the statistics need; each protocol writes
// its own submit from them.
struct Share {
    // The connection whose job it solves; sent only while that is current.
    uint64_t connection = 0;
    std::string job_id;
    // In coinbase order, as the job counts it; empty when there is none.
    std::vector<uint8_t> extranonce2;
    uint32_t ntime = 0;
    uint32_t nonce = 0;
    // The header's version, and the bits of it the miner rolled (0 when the
    // job's version went out unchanged).
    uint32_t version = 0;
    uint32_t version_mask = 0;
    // The difficulty the share was found at.
    double difficulty = 0;
    // Its hash when it also meets the network's target: a block candidate.
    std::string block_hash;
};

// Hands shares from the mining thread to the network thread, the only one
// that writes to the socket. push() wakes the network thread's poll through an
// eventfd, so a share leaves at once without the miner touching the socket.
class ShareOutbox {
public:
    ShareOutbox();
    ~ShareOutbox();
    ShareOutbox(const ShareOutbox&) = delete;
    ShareOutbox& operator=(const ShareOutbox&) = delete;

    // Shares waiting at most; the network thread empties the box every pass.
    static constexpr size_t max_shares = 1000;

    // Mining thread. False when the box was full and a share had to go to
    // make room: the oldest that is not a block candidate.
    bool push(Share share);

    // Network thread: poll wake_fd() for reading; take() empties the box and
    // the descriptor's count.
    int wake_fd() const { return _wake_fd; }
    std::vector<Share> take();

private:
    const int _wake_fd;
    std::mutex _mutex;
    std::vector<Share> _shares;
};

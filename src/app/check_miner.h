#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "crypto/scan_engine.h"
#include "work/mining_work.h"
#include "work/nonce_scanner.h"
#include "work/share_outbox.h"

// What the pool check asks to be mined: one job at one difficulty, with the
// header's version and time as given (the bad shares of strict mode need
// both changed and still a valid proof of work).
struct CheckMiningTask {
    uint64_t tag = 0;
    MiningWork work;
    uint32_t version = 0;
    // The bits of version the submit carries (its sixth parameter); 0: none.
    uint32_t version_mask = 0;
    uint32_t ntime = 0;
    double difficulty = 0;
    uint64_t first_xnonce2 = 0;
    // Stop after the first share found.
    bool one_share = false;
};

struct CheckFind {
    uint64_t tag = 0;
    Share share;
};

// The pool check's hashing, on a thread of its own so the network thread never
// waits for a nonce: it mines the task it was last given and hands each share
// back through a locked list and an eventfd the network loop polls. It first
// hashes a built-in header for a moment, so the rate is known even when the
// pool never sends work.
class CheckMiner {
public:
    CheckMiner(const ScanEngine& engine, unsigned threads);
    ~CheckMiner();
    CheckMiner(const CheckMiner&) = delete;
    CheckMiner& operator=(const CheckMiner&) = delete;

    // Network thread: replaces the task (nothing: idle).
    void assign(std::optional<CheckMiningTask> task);
    // Network thread: poll wake_fd() for reading; take() empties both.
    int wake_fd() const { return _wake_fd.get(); }
    std::vector<CheckFind> take();
    // Hashes a second over all the time spent hashing so far.
    double hashrate() const;
    // Finds not taken yet beyond this many are dropped.
    static constexpr size_t max_waiting_finds = 128;

private:
    void run();
    void measure_idle_rate();
    void mine(CheckMiningTask task, uint64_t generation);
    bool still_current(uint64_t generation) const;
    void count(uint64_t hashes, double seconds);
    void hand_over(CheckFind find);

    NonceScanner _scanner;
    UniqueFd _wake_fd;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::optional<CheckMiningTask> _task;
    std::atomic<uint64_t> _generation{0};
    bool _stopping = false;
    std::vector<CheckFind> _finds;
    uint64_t _hashes = 0;
    double _seconds = 0;
    std::thread _thread;
};

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "crypto/scan_engine.h"
#include "crypto/scan_job.h"

// Scans each range of nonces with a fixed set of hashing threads (the
// caller's thread is one of them). The range is cut into small slices that
// the threads take in order as they become free, so a thread slowed by
// something else on its core holds the others back by one slice at most,
// and the caller never waits for a thread that has not woken up yet. The
// result is what one thread scanning the whole range in order would give:
// the first passing nonce wins.
class NonceScanner {
public:
    NonceScanner(const ScanEngine& engine, unsigned threads);
    ~NonceScanner();
    NonceScanner(const NonceScanner&) = delete;
    NonceScanner& operator=(const NonceScanner&) = delete;

    // Requires count >= 1 and first + count <= 2^32.
    ScanOutcome scan(const ScanJob& job, const uint32_t* target, uint32_t first, uint32_t count);

    unsigned threads() const { return _threads; }
    // Nonces each thread hashed in the last scan, the caller's first; more
    // in all than the scan's tested when a hit cut it short.
    std::span<const uint64_t> hashed_by_thread() const { return _hashed_by_thread; }
    const ScanEngine& engine() const { return _engine; }

private:
    static constexpr uint64_t no_hit = UINT64_MAX;

    void await_next_scan(uint64_t seen) const;
    void worker(unsigned index);
    void scan_slices(unsigned index);

    const ScanEngine& _engine;
    const unsigned _threads;
    std::vector<std::thread> _workers;
    // Written by each thread while it scans, read once every thread is done.
    std::vector<uint64_t> _hashed_by_thread;

    // The range being scanned; written by the caller while no worker is
    // scanning, read by the workers that joined the scan.
    const ScanJob* _job = nullptr;
    const uint32_t* _target = nullptr;
    uint32_t _first = 0;
    uint32_t _count = 0;
    uint32_t _slice = 0;
    std::atomic<uint32_t> _next_slice{0};
    std::atomic<uint64_t> _lowest_hit{no_hit};  // offset from _first

    std::mutex _mutex;
    std::condition_variable _start_cv;
    std::condition_variable _done_cv;
    // Changed under the lock; atomic so that a worker can watch it without.
    std::atomic<uint64_t> _generation{0};
    bool _open = false;        // workers may still join the current scan
    unsigned _scanning = 0;    // workers that joined it and are not done
    bool _stopping = false;
};

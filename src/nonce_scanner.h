#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "scan_engine.h"
#include "scan_job.h"

// Splits each range of nonces among a fixed set of hashing threads (the
// caller's thread is one of them). The result is what one thread scanning the
// whole range in order would give: the first passing nonce wins.
class NonceScanner {
public:
    NonceScanner(const ScanEngine& engine, unsigned threads);
    ~NonceScanner();
    NonceScanner(const NonceScanner&) = delete;
    NonceScanner& operator=(const NonceScanner&) = delete;

    // Requires count >= 1 and first + count <= 2^32.
    ScanOutcome scan(const ScanJob& job, const uint32_t* target, uint32_t first, uint32_t count);

    unsigned threads() const { return unsigned(_parts.size()); }
    const ScanEngine& engine() const { return _engine; }

private:
    struct Part {
        uint32_t first = 0;
        uint32_t count = 0;
        ScanOutcome outcome{};
    };

    void worker(unsigned index);
    void scan_part(unsigned index);

    const ScanEngine& _engine;
    std::vector<Part> _parts;
    std::vector<std::thread> _workers;

    std::mutex _mutex;
    std::condition_variable _start_cv;
    std::condition_variable _done_cv;
    uint64_t _generation = 0;
    unsigned _parts_pending = 0;
    bool _stopping = false;
    const ScanJob* _job = nullptr;
    const uint32_t* _target = nullptr;
};

/*
 * Scans a nonce range in parallel by giving each thread one contiguous part. scan fills _parts,
 * then raises _generation under _mutex to start the workers, hashes part 0 itself and waits until
 * _parts_pending is zero. That handshake is what lets _parts be used without the lock, and it
 * allows one scan at a time.
 */
#include "nonce_scanner.h"

#include <cassert>

// _parts has its final size before a worker starts, as workers index into it. Part 0 belongs to
// the caller.
NonceScanner::NonceScanner(const ScanEngine& engine, unsigned threads) : _engine(engine), _parts(threads) {
    assert(threads >= 1);
    for (unsigned i = 1; i < threads; ++i)
        _workers.emplace_back(&NonceScanner::worker, this, i);
}

NonceScanner::~NonceScanner() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _start_cv.notify_all();
    for (std::thread& thread : _workers)
        thread.join();
}

void NonceScanner::scan_part(unsigned index) {
    Part& part = _parts[index];
    // A part is empty when there are fewer nonces than threads.
    part.outcome = part.count ? _engine.scan(*_job, _target, part.first, part.count) : ScanOutcome{false, 0, 0};
}

void NonceScanner::worker(unsigned index) {
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(_mutex);
            // Comparing generations ignores spurious wake-ups and still catches a start announced
            // before this wait began.
            _start_cv.wait(lock, [&] { return _stopping || _generation != seen; });
            if (_stopping)
                return;
            seen = _generation;
        }
        scan_part(index);
        std::lock_guard lock(_mutex);
        if (--_parts_pending == 0)
            _done_cv.notify_one();
    }
}

ScanOutcome NonceScanner::scan(const ScanJob& job, const uint32_t* target, uint32_t first, uint32_t count) {
    assert(count >= 1 && uint64_t(first) + count <= (uint64_t(1) << 32));
    if (_parts.size() == 1)
        return _engine.scan(job, target, first, count);

    // Ten nonces from 100 on four threads give counts 3, 3, 2, 2, starting at 100, 103, 106 and
    // 108.
    const uint32_t share = count / uint32_t(_parts.size());
    const uint32_t extra = count % uint32_t(_parts.size());
    uint32_t next = first;
    for (unsigned i = 0; i < _parts.size(); ++i) {
        _parts[i].first = next;
        _parts[i].count = share + (i < extra ? 1 : 0);
        next += _parts[i].count;
    }
    {
        std::lock_guard lock(_mutex);
        _job = &job;
        _target = target;
        _parts_pending = unsigned(_workers.size());
        ++_generation;
    }
    _start_cv.notify_all();
    scan_part(0);
    {
        std::unique_lock lock(_mutex);
        _done_cv.wait(lock, [&] { return _parts_pending == 0; });
    }

    // Parts are in ascending order, so the first hit is the lowest. With first 100, a hit at 106
    // reports 7 nonces, as a sequential scan would.
    for (const Part& part : _parts)
        if (part.outcome.found)
            return {true, part.outcome.nonce, uint64_t(part.outcome.nonce - first) + 1};
    return {false, 0, count};
}

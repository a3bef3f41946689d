#include "work/nonce_scanner.h"

#include <algorithm>
#include <cassert>
#include <chrono>

namespace {

// Slices small enough that the threads finish within a slice of each other,
// large enough that taking one costs nothing next to hashing it.
constexpr uint32_t slices_per_thread = 16;
constexpr uint32_t smallest_slice = 32;
constexpr std::chrono::microseconds watch_time(200);

}  // namespace

NonceScanner::NonceScanner(const ScanEngine& engine, unsigned threads)
    : _engine(engine), _threads(threads), _hashed_by_thread(threads, 0) {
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

// The next range usually follows within microseconds; watching for it
// before sleeping spares the wake-up, which on a virtual machine can cost a
// good part of a millisecond. Yielding meanwhile leaves the processor to
// anything else that wants it.
void NonceScanner::await_next_scan(uint64_t seen) const {
    const auto give_up = std::chrono::steady_clock::now() + watch_time;
    while (_generation.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
}

void NonceScanner::worker(unsigned index) {
    uint64_t seen = 0;
    for (;;) {
        await_next_scan(seen);
        {
            std::unique_lock lock(_mutex);
            _start_cv.wait(lock, [&] { return _stopping || _generation != seen; });
            if (_stopping)
                return;
            seen = _generation;
            if (!_open)
                continue;
            ++_scanning;
        }
        scan_slices(index);
        std::lock_guard lock(_mutex);
        if (--_scanning == 0)
            _done_cv.notify_one();
    }
}

// Slices are taken in increasing order, so once a hit is known every slice
// still untaken lies after it and is left alone; slices before it, taken
// earlier, are finished and may hold a lower one.
void NonceScanner::scan_slices(unsigned index) {
    for (;;) {
        const uint64_t begin = uint64_t(_next_slice.fetch_add(1, std::memory_order_relaxed)) * _slice;
        if (begin >= _count || begin > _lowest_hit.load(std::memory_order_acquire))
            return;
        const uint32_t size = uint32_t(std::min<uint64_t>(_slice, _count - begin));
        const ScanOutcome outcome = _engine.scan(*_job, _target, _first + uint32_t(begin), size);
        _hashed_by_thread[index] += outcome.tested;
        if (!outcome.found)
            continue;
        const uint64_t hit = begin + outcome.tested - 1;
        uint64_t lowest = _lowest_hit.load(std::memory_order_relaxed);
        while (hit < lowest && !_lowest_hit.compare_exchange_weak(lowest, hit, std::memory_order_acq_rel)) {
        }
    }
}

ScanOutcome NonceScanner::scan(const ScanJob& job, const uint32_t* target, uint32_t first, uint32_t count) {
    assert(count >= 1 && uint64_t(first) + count <= (uint64_t(1) << 32));
    std::fill(_hashed_by_thread.begin(), _hashed_by_thread.end(), 0);
    if (_threads == 1) {
        const ScanOutcome outcome = _engine.scan(job, target, first, count);
        _hashed_by_thread[0] = outcome.tested;
        return outcome;
    }

    {
        std::lock_guard lock(_mutex);
        assert(_scanning == 0);
        _job = &job;
        _target = target;
        _first = first;
        _count = count;
        _slice = std::max(smallest_slice, count / (_threads * slices_per_thread));
        _next_slice.store(0, std::memory_order_relaxed);
        _lowest_hit.store(no_hit, std::memory_order_relaxed);
        _open = true;
        _generation.fetch_add(1, std::memory_order_release);
    }
    _start_cv.notify_all();
    scan_slices(0);
    {
        std::unique_lock lock(_mutex);
        _open = false;
        _done_cv.wait(lock, [&] { return _scanning == 0; });
    }

    const uint64_t hit = _lowest_hit.load(std::memory_order_relaxed);
    if (hit == no_hit)
        return {false, 0, count};
    return {true, first + uint32_t(hit), hit + 1};
}

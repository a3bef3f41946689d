/*
 * Searches for shares on a background thread while another thread assigns tasks and collects the
 * results. The mutex guards the task, the finds and the hash counts; the generation number, raised
 * whenever the task changes, is also read without the lock so that a running search notices it is
 * out of date. run() waits for a task, copies it and lets mine() go through extranonce2 values and
 * nonces in small scans. Finds go into a list, and the eventfd wakes the thread that polls for
 * them.
 */
#include "app/check_miner.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>

#include "chain/bitcoin_block_header.h"
#include "crypto/scan_job.h"
#include "crypto/share_target.h"

namespace {

using Clock = std::chrono::steady_clock;

// Small enough that a new task or a stop is seen within milliseconds.
constexpr uint32_t nonces_per_scan = 1u << 18;
constexpr auto idle_measure_time = std::chrono::milliseconds(500);

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

CheckMiner::CheckMiner(const ScanEngine& engine, unsigned threads)
    : _scanner(engine, threads), _wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    assert(_wake_fd);
    // The thread starts in the constructor's body, when the members it uses have been initialized.
    _thread = std::thread([this] { run(); });
}

CheckMiner::~CheckMiner() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        _task.reset();
        ++_generation;
    }
    _changed.notify_all();
    _thread.join();
}

void CheckMiner::assign(std::optional<CheckMiningTask> task) {
    {
        std::lock_guard lock(_mutex);
        _task = std::move(task);
        ++_generation;
    }
    _changed.notify_all();
}

std::vector<CheckFind> CheckMiner::take() {
    uint64_t count = 0;
    // The eventfd is emptied before the list. The other way round, a find added between the two
    // steps would lose its wake-up and lie in the list until a later one came.
    [[maybe_unused]] const ssize_t read_size = read(_wake_fd.get(), &count, sizeof count);
    std::lock_guard lock(_mutex);
    return std::exchange(_finds, {});
}

double CheckMiner::hashrate() const {
    std::lock_guard lock(_mutex);
    return _seconds > 0 ? double(_hashes) / _seconds : 0;
}

bool CheckMiner::still_current(uint64_t generation) const {
    return _generation.load(std::memory_order_acquire) == generation;
}

void CheckMiner::count(uint64_t hashes, double seconds) {
    std::lock_guard lock(_mutex);
    _hashes += hashes;
    _seconds += seconds;
}

void CheckMiner::hand_over(CheckFind find) {
    {
        std::lock_guard lock(_mutex);
        // At an absurdly low difficulty the network thread could not keep up: the surplus goes.
        if (_finds.size() >= max_waiting_finds)
            return;
        _finds.push_back(std::move(find));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(_wake_fd.get(), &one, sizeof one);
}

void CheckMiner::run() {
    measure_idle_rate();
    for (;;) {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return _stopping || _task; });
        if (_stopping)
            return;
        CheckMiningTask task = *_task;
        // Read under the same lock as the task, so the number belongs to exactly this copy.
        const uint64_t generation = _generation.load();
        lock.unlock();
        mine(std::move(task), generation);
        lock.lock();
        // A one-share task is done; a task that ran out of extranonce2 values too.
        if (still_current(generation))
            _task.reset();
    }
}

// Only an all-zero hash meets a zero target: nothing is found, only counted.
void CheckMiner::measure_idle_rate() {
    ScanJob job;
    prepare_scan_job(BitcoinBlockHeader::GenesisBlock().header_bytes(), job);
    const uint32_t target[8] = {};
    const uint64_t generation = _generation.load();
    const Clock::time_point start = Clock::now();
    uint64_t hashes = 0;
    // A task assigned after the generation was read ends the measurement early, at the next scan.
    for (uint32_t first = 0; Clock::now() - start < idle_measure_time && still_current(generation);
         first += nonces_per_scan)
        hashes += _scanner.scan(job, target, first, nonces_per_scan).tested;
    count(hashes, seconds_since(start));
}

void CheckMiner::mine(CheckMiningTask task, uint64_t generation) {
    uint32_t target[8];
    diff_to_target(target, task.difficulty);
    for (uint64_t xnonce2 = task.first_xnonce2; xnonce2 < task.work.xnonce2_values(); ++xnonce2) {
        task.work.set_xnonce2(xnonce2);
        BitcoinBlockHeader header = task.work.header(task.version, task.work.merkle_root());
        header.set_ntime(task.ntime);
        ScanJob job;
        prepare_scan_job(header.header_bytes(), job);
        // The end is 2^32, which needs 64 bits: after a find at nonce 4294967295 first becomes
        // 4294967296 and the loop stops, where a 32-bit counter would start again at 0. Without
        // finds, one header takes 16384 scans of 2^18 nonces.
        constexpr uint64_t nonce_end = uint64_t(1) << 32;
        for (uint64_t first = 0; first < nonce_end;) {
            if (!still_current(generation))
                return;
            const uint32_t scanned = uint32_t(std::min<uint64_t>(nonces_per_scan, nonce_end - first));
            const Clock::time_point start = Clock::now();
            const ScanOutcome outcome = _scanner.scan(job, target, uint32_t(first), scanned);
            count(outcome.tested, seconds_since(start));
            // After a find the search resumes at the very next nonce, so further shares in the
            // same range are not skipped.
            first = outcome.found ? uint64_t(outcome.nonce) + 1 : first + scanned;
            if (!outcome.found)
                continue;
            Share share{0, task.work.get_job_id(), task.work.xnonce2(), task.ntime, outcome.nonce, task.version,
                        task.version_mask, task.difficulty, ""};
            hand_over({task.tag, std::move(share)});
            if (task.one_share)
                return;
        }
    }
}

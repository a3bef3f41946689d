#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "base/console.h"
#include "base/shutdown.h"
#include "base/thread_priority.h"
#include "chain/bitcoin_block_header.h"
#include "crypto/scan_job.h"
#include "work/current_work.h"
#include "work/miner_stats.h"
#include "work/mining_work.h"
#include "work/nonce_scanner.h"
#include "work/pause_control.h"
#include "work/share_outbox.h"
#include "work/share_rate_limit.h"
#include "work/work_ledger.h"

struct MinerSettings {
    const ScanEngine* engine = nullptr;
    unsigned threads = 1;
    // Zero: a statistics line every 100000 hashes; otherwise every so often.
    std::chrono::milliseconds stats_interval{0};
    // Where the figures and lines go; unset: counted for no one, and printed
    // as a console that is not quiet would.
    MinerStats* stats = nullptr;
    const Console* console = nullptr;
    // Seen between chunks, so hashing ends within one chunk of a stop.
    const StopRequest* stop = nullptr;
    // While it says paused no chunk is hashed; unset: never paused.
    const PauseControl* pause = nullptr;
    // Applied to the thread that constructs the Miner, before its hashing
    // threads start: they inherit it.
    ThreadPriority priority = ThreadPriority::normal;
    // Nonces a second one core's SHA unit allows with this engine; 0: none.
    double sha_unit_limit = 0;
};

// The mining thread's body: mines the newest job of a CurrentWork in chunks of
// a few milliseconds and hands the shares it finds to a ShareOutbox.
class Miner {
public:
    Miner(CurrentWork& work, ShareOutbox& outbox, const MinerSettings& settings);

    // Returns once the CurrentWork is stopped or a stop is requested.
    void run();

    // What was mined of each recent job; a test may place a job's search
    // before run().
    WorkLedger& ledger() { return _ledger; }
    // Nonces tested so far; readable from any thread.
    uint64_t hashes_done() const { return _hashes_done.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;

    // The job being mined and where in it the miner stands.
    struct Mining {
        MiningWork job;
        uint64_t generation = 0;
        uint64_t connection = 0;
        WorkLedger::Header header;
        // The pool's rolling mask the header was chosen under.
        uint32_t mask_in_force = 0;
        std::optional<uint64_t> root_xnonce2;
        std::array<uint8_t, 32> root{};
    };

    void mine(Mining& mining);
    bool start_header(Mining& mining, uint32_t mask);
    void apply_difficulty(double difficulty);
    void scan_chunk(Mining& mining);
    void fit_chunk_to_time(Clock::duration took);
    void count_hashes(uint64_t tested, std::span<const uint64_t> by_thread);
    void print_statistics(uint64_t count) const;
    void offer_share(const Mining& mining, uint32_t nonce);
    bool stop_requested() const;
    bool paused() const;

    CurrentWork& _work;
    ShareOutbox& _outbox;
    ShareRateLimit _check_pace{Clock::now()};
    const MinerSettings _settings;
    MinerStats _unreported_stats{"", 0};
    MinerStats& _stats;
    const Console& _console;
    // Before the scanner: its threads start in the constructor.
    const std::string _priority;
    NonceScanner _scanner;
    WorkLedger _ledger;

    // Nonces per hashing thread in one chunk.
    uint32_t _chunk_per_thread = 4096;
    const Clock::time_point _start = Clock::now();
    Clock::time_point _last_stats = _start;
    uint64_t _hash_count = 0;
    std::atomic<uint64_t> _hashes_done{0};
    uint64_t _valid_count = 0;

    BitcoinBlockHeader _header;
    ScanJob _scan_job{};
    double _difficulty = 0;
    uint32_t _target[8] = {};
};

#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/console.h"
#include "work/mining_work.h"

// What the mining thread should be working on right now, as the network
// thread last heard it from the pool. Only the newest job counts: a job that
// arrives replaces the previous one at once, whatever its clean_jobs flag;
// the flag only decides whether shares of the older job may still be sent.
struct WorkSnapshot {
    // Advances with every job published or cleared; the mining thread moves
    // to the new job when it differs from the one it mines.
    uint64_t generation = 0;
    // Nothing while there is no connection (or no job on it yet).
    std::optional<MiningWork> job;
    // The connection the job came from; its shares go out only on that one.
    uint64_t connection = 0;
    // Stratum's difficulty until the pool says otherwise.
    double difficulty = 1.0;
    // Version bits the pool lets the miner roll (BIP 320); zero: none.
    uint32_t version_mask = 0;
};

class CurrentWork {
public:
    // Where the restart line goes; standard output until then.
    void report_to(const Console& console) { _console = &console; }

    // Network thread.
    void publish_job(const MiningWork& job, uint64_t connection);
    void clear_job();
    void set_difficulty(double difficulty);
    void set_version_mask(uint32_t mask);
    // Wakes every waiter for good; later waits return at once without a job.
    void stop();

    // Everything but the job, read at every chunk boundary.
    struct ChunkState {
        uint64_t generation = 0;
        double difficulty = 1.0;
        uint32_t version_mask = 0;
        bool stopped = false;
    };
    ChunkState chunk_state() const;
    // True when a share of the job published at this generation must not be
    // sent: a clean job (or the loss of the connection) came after it.
    bool is_stale(uint64_t job_generation) const;
    WorkSnapshot snapshot() const;
    // Blocks until there is a job whose generation differs from seen, or
    // until stop(); the snapshot then has no job.
    WorkSnapshot wait_for_job_after(uint64_t seen_generation);

private:
    void log_restart() const;

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    WorkSnapshot _work;
    // The generation of the last clean job or clear; older jobs are stale.
    uint64_t _clean_generation = 0;
    bool _stopped = false;
    const Console* _console = nullptr;
};

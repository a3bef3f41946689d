/*
 * Hands the newest job from the publishing thread to the mining thread under one mutex. Publishing
 * or clearing a job advances the generation, which ends a wait and shows a running miner at its
 * next chunk that it must move on. Difficulty and mask changes leave the generation alone and wake
 * no one, as chunk_state picks them up.
 */
#include "work/current_work.h"

#include <iostream>

#include "base/log_text.h"

void CurrentWork::publish_job(const MiningWork& job, uint64_t connection) {
    // Before the job is visible, so the line comes before the miner's own.
    if (job.get_clean_jobs())
        log_restart();
    {
        std::lock_guard lock(_mutex);
        _work.job = job;
        _work.connection = connection;
        ++_work.generation;
        // A clean job at generation 5 makes shares of 4 stale but not its own; a plain job at 6
        // leaves the mark at 5, so shares of 5 still go out.
        if (job.get_clean_jobs())
            _clean_generation = _work.generation;
    }
    _changed.notify_all();
}

void CurrentWork::log_restart() const {
    const std::string_view line = "[on_new_work] Sending signal to restart miner";
    if (_console)
        _console->verbose(line);
    else
        log_line(std::cout, line);
}

void CurrentWork::clear_job() {
    {
        std::lock_guard lock(_mutex);
        // Clearing twice must not advance the generation again.
        if (!_work.job)
            return;
        _work.job.reset();
        ++_work.generation;
        _clean_generation = _work.generation;
    }
    _changed.notify_all();
}

void CurrentWork::set_difficulty(double difficulty) {
    std::lock_guard lock(_mutex);
    _work.difficulty = difficulty;
}

void CurrentWork::set_version_mask(uint32_t mask) {
    std::lock_guard lock(_mutex);
    _work.version_mask = mask;
}

void CurrentWork::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopped = true;
    }
    _changed.notify_all();
}

CurrentWork::ChunkState CurrentWork::chunk_state() const {
    std::lock_guard lock(_mutex);
    return {_work.generation, _work.difficulty, _work.version_mask, _stopped};
}

bool CurrentWork::is_stale(uint64_t job_generation) const {
    std::lock_guard lock(_mutex);
    return job_generation < _clean_generation;
}

WorkSnapshot CurrentWork::snapshot() const {
    std::lock_guard lock(_mutex);
    return _work;
}

WorkSnapshot CurrentWork::wait_for_job_after(uint64_t seen_generation) {
    std::unique_lock lock(_mutex);
    // The predicate is tested before sleeping, so a job published between two calls is not missed.
    _changed.wait(lock, [&] { return _stopped || (_work.job && _work.generation != seen_generation); });
    if (_stopped)
        return WorkSnapshot{_work.generation, std::nullopt, 0, _work.difficulty, _work.version_mask};
    return _work;
}


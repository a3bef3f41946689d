#include "work/miner.h"

#include <algorithm>
#include <cassert>
#include <iostream>
#include <sstream>

#include "base/hex.h"
#include "base/log_text.h"
#include "chain/difficulty.h"
#include "crypto/sha256.h"
#include "crypto/share_target.h"

namespace {

constexpr uint64_t stats_every = 100000;
constexpr uint32_t min_chunk = 64;
constexpr uint32_t max_chunk = 1u << 26;
// How long a paused miner sleeps before it looks at its work and the stop again.
constexpr std::chrono::milliseconds pause_check(250);

}  // namespace

Miner::Miner(CurrentWork& work, ShareOutbox& outbox, const MinerSettings& settings)
    : _work(work),
      _outbox(outbox),
      _settings(settings),
      _stats(settings.stats ? *settings.stats : _unreported_stats),
      _console(settings.console ? *settings.console : Console::unquiet()),
      _priority(apply_thread_priority(settings.priority)),
      _scanner(*settings.engine, settings.threads) {
    if (settings.priority == ThreadPriority::idle && _priority.starts_with("normal"))
        _console.error("[mining_thread] Hashing threads keep their priority: " + _priority);
}

bool Miner::stop_requested() const { return _settings.stop && _settings.stop->requested(); }

bool Miner::paused() const { return _settings.pause && _settings.pause->paused(); }

void Miner::run() {
    uint64_t seen = 0;
    while (!stop_requested()) {
        WorkSnapshot snapshot = _work.wait_for_job_after(seen);
        if (!snapshot.job)
            return;
        seen = snapshot.generation;
        Mining mining{std::move(*snapshot.job), snapshot.generation, snapshot.connection, {}, 0, {}, {}};
        mine(mining);
    }
}

// Leaves when a newer job (or none) is published, when the job's work is
// spent, or on stop.
void Miner::mine(Mining& mining) {
    _console.verbose("[mining_thread] Starting new job");
    CurrentWork::ChunkState state = _work.chunk_state();
    if (!start_header(mining, state.version_mask))
        return;
    for (;;) {
        state = _work.chunk_state();
        if (state.stopped || stop_requested())
            return;
        if (state.generation != mining.generation) {
            _console.verbose("[mining_thread] Stopped early to get new work");
            return;
        }
        if (paused()) {
            _settings.pause->wait_while_paused(pause_check);
            continue;
        }
        apply_difficulty(state.difficulty);
        // A new mask takes effect from this chunk: the header is kept only if
        // its version fits it. A spent header gives way to the next.
        const bool header_spent = mining.header.next_nonce == WorkLedger::nonces_per_header;
        if ((header_spent || state.version_mask != mining.mask_in_force) && !start_header(mining, state.version_mask))
            return;
        scan_chunk(mining);
    }
}

void Miner::scan_chunk(Mining& mining) {
    const uint64_t nonce = mining.header.next_nonce;
    const uint64_t full_chunk = uint64_t(_chunk_per_thread) * _scanner.threads();
    const uint32_t size = uint32_t(std::min(full_chunk, WorkLedger::nonces_per_header - nonce));
    const Clock::time_point began = Clock::now();
    const ScanOutcome outcome = _scanner.scan(_scan_job, _target, uint32_t(nonce), size);
    if (outcome.tested == full_chunk)
        fit_chunk_to_time(Clock::now() - began);

    mining.header.next_nonce = nonce + outcome.tested;
    _ledger.record_progress(mining.job, mining.header.next_nonce);
    count_hashes(outcome.tested, _scanner.hashed_by_thread());
    if (outcome.found)
        offer_share(mining, outcome.nonce);
}

// A chunk of a few milliseconds: new jobs and difficulties are seen quickly,
// and the hashing threads meet rarely enough to cost nothing measurable.
void Miner::fit_chunk_to_time(Clock::duration took) {
    if (took < std::chrono::milliseconds(2) && _chunk_per_thread < max_chunk)
        _chunk_per_thread *= 2;
    else if (took > std::chrono::milliseconds(8) && _chunk_per_thread > min_chunk)
        _chunk_per_thread /= 2;
}

bool Miner::start_header(Mining& mining, uint32_t mask) {
    const std::optional<WorkLedger::Header> header = _ledger.next_header(mining.job, mask);
    if (!header)
        return false;
    // Rolling the version keeps the coinbase and its merkle root.
    if (mining.root_xnonce2 != header->xnonce2) {
        mining.job.set_xnonce2(header->xnonce2);
        mining.root = mining.job.merkle_root();
        mining.root_xnonce2 = header->xnonce2;
    }
    mining.header = *header;
    mining.mask_in_force = mask;
    _header = mining.job.header(header->version, mining.root);
    prepare_scan_job(_header.header_bytes(), _scan_job);
    return true;
}

void Miner::apply_difficulty(double difficulty) {
    if (difficulty == _difficulty)
        return;
    _difficulty = difficulty;
    diff_to_target(_target, difficulty);
}

// Count-based lines are written after the chunk, one for each count of the
// form 100000 k + 1 that the chunk passed, with that exact count.
void Miner::count_hashes(uint64_t tested, std::span<const uint64_t> by_thread) {
    const uint64_t before = _hash_count;
    _hash_count += tested;
    _hashes_done.store(_hash_count, std::memory_order_relaxed);
    _stats.add_hashes(tested, by_thread);
    if (_settings.stats_interval.count() == 0) {
        uint64_t due = before / stats_every * stats_every + 1;
        if (due <= before)
            due += stats_every;
        for (; due <= _hash_count; due += stats_every)
            print_statistics(due);
        return;
    }
    if (Clock::now() - _last_stats >= _settings.stats_interval) {
        _last_stats = Clock::now();
        print_statistics(_hash_count);
    }
}

void Miner::print_statistics(uint64_t count) const {
    const double seconds = std::chrono::duration<double>(Clock::now() - _start).count();
    const uint64_t accepted_count = _stats.snapshot().shares_accepted;
    std::ostringstream line;
    line << "[mining_thread] hash_count: " << count << " (" << double(count) / seconds
         << " H/s) valid_count: " << _valid_count << " accepted_count: " << accepted_count
         << " invalid_count: " << _valid_count - accepted_count;
    _console.verbose(line.str());
}

void Miner::offer_share(const Mining& mining, uint32_t nonce) {
    BitcoinBlockHeader header = _header;
    header.set_nonce(nonce);
    uint8_t hash[32];
    sha256_double(header.header_bytes(), 80, hash);
    uint32_t words[8];
    digest_to_words(hash, words);
    // The engine was checked against the reference at start; it must agree.
    assert(fulltest(words, _target));
    uint32_t network_target[8];
    bits_to_target(header.get_nbits(), network_target);
    const bool block = fulltest(words, network_target);
    // Over the pace only a block goes on: the rest is counted, not queued.
    if (!_check_pace.allow(Clock::now()) && !block) {
        _stats.shares_dropped(1);
        return;
    }
    _stats.share_found(hash_difficulty(words));

    if (_work.is_stale(mining.generation)) {
        _stats.share_stale();
        _console.verbose("[mining_thread] Share of a replaced job not sent");
        return;
    }
    Share share;
    share.connection = mining.connection;
    share.job_id = mining.job.get_job_id();
    share.extranonce2 = mining.job.xnonce2();
    share.ntime = mining.job.ntime();
    share.nonce = nonce;
    share.version = mining.header.version;
    share.version_mask = mining.header.mask;
    share.difficulty = _difficulty;
    if (block)
        share.block_hash = encode_display_hex(hash, 32);
    if (!_outbox.push(std::move(share)))
        _stats.shares_dropped(1);

    ++_valid_count;
    std::ostringstream header_line;
    header_line << "\tHeader:\t" << header;
    _console.verbose("[mining_thread] Found valid share!");
    _console.verbose(header_line.str());
    _console.verbose("\tHash:\t" + encode_display_hex(hash, 32));
}

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "nonce_scanner.h"
#include "stratum_client.h"

// Raised by the network thread, read and cleared by the mining thread.
extern std::atomic<bool> get_new_work;
extern std::atomic<bool> set_difficulty;

// Network-thread callbacks. on_new_work runs with the client's work lock held
// and must not take it.
void on_new_work(bool clean_jobs);
void on_new_difficulty(double difficulty);

struct MinerSettings {
    const ScanEngine* engine = nullptr;
    unsigned threads = 1;
    // Zero: a statistics line every 100000 hashes; otherwise every so often.
    std::chrono::milliseconds stats_interval{0};
};

// The mining thread's body: takes jobs from the client for ever.
[[noreturn]] void mining_thread(std::shared_ptr<stratum_v1::StratumClient> client, MinerSettings settings);

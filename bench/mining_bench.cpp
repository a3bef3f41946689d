// The real mining path against plain scanning, per engine and thread count.
// "scan" runs a NonceScanner over fixed 2^20-nonce ranges, as --benchmark
// does; "mine" runs the Miner on a job from a stand-in pool side (a
// CurrentWork and a ShareOutbox) at a difficulty no nonce meets, with the
// default statistics lines (every 100000 hashes) written to /dev/null. Both
// report nonces per second of wall time (what the process gets done; the
// scaling with threads) and per second of the process's processor time (the
// cost of each nonce, which holds up while other processes share the cores).
// Each "mine" run reports both as multiples of the "scan" run with the same
// engine and threads.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <utility>


#include "chain/bitcoin_block_header.h"
#include "crypto/scan_engine.h"
#include "crypto/scan_job.h"
#include "work/current_work.h"
#include "work/miner.h"
#include "work/mining_work.h"
#include "work/nonce_scanner.h"
#include "work/share_outbox.h"

namespace {

using Key = std::pair<const ScanEngine*, unsigned>;

struct Rates {
    double wall = 0;
    double cpu = 0;
};
std::map<Key, Rates> scan_rates;

constexpr auto sample = std::chrono::milliseconds(200);

// Samples a hash counter that other threads advance, one iteration per
// sample period, and returns the rates over the whole run.
template <typename Counter>
Rates sample_rates(benchmark::State& state, Counter hashes) {
    const uint64_t first = hashes();
    const std::clock_t cpu_start = std::clock();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        std::this_thread::sleep_for(sample);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu_seconds = double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const double done = double(hashes() - first);
    const Rates rates{done / seconds, done / cpu_seconds};
    state.counters["nonces/s"] = rates.wall;
    state.counters["nonces/cpu_s"] = rates.cpu;
    return rates;
}

void plain_scan(benchmark::State& state, const ScanEngine* engine, unsigned threads) {
    ScanJob job;
    prepare_scan_job(BitcoinBlockHeader::GenesisBlock().header_bytes(), job);
    const uint32_t target[8] = {};
    NonceScanner scanner(*engine, threads);
    std::atomic<uint64_t> hashes{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        const uint32_t chunk = 1u << 20;
        for (uint32_t first = 0; !done; first += chunk)
            hashes += scanner.scan(job, target, first, chunk).tested;
    });
    scan_rates[{engine, threads}] = sample_rates(state, [&] { return hashes.load(); });
    done = true;
    worker.join();
}

// A pool-sized job: a 42-byte coinbase1, 60-byte coinbase2 and two branch steps.
MiningWork bench_job() {
    CoinbaseParts parts;
    parts.coinbase1.assign(42, 0xaa);
    parts.xnonce1 = {0x0c, 0x0d, 0x0e, 0x0f};
    parts.xnonce2_size = 4;
    parts.coinbase2.assign(60, 0xee);
    std::array<uint8_t, 32> step;
    step.fill(0xcc);
    parts.merkle_branch.push_back(step);
    step.fill(0xdd);
    parts.merkle_branch.push_back(step);
    JobFields fields;
    fields.job_id = "bench";
    fields.version = 0x20000000;
    fields.merkle = std::move(parts);
    fields.nbits = 0x1d00ffff;
    fields.ntime = 0x5ba350df;
    fields.clean_jobs = true;
    return *MiningWork::from_fields(std::move(fields));
}

void mining_loop(benchmark::State& state, const ScanEngine* engine, unsigned threads) {
    std::ofstream null_output("/dev/null");
    std::streambuf* const terminal = std::cout.rdbuf(null_output.rdbuf());
    CurrentWork current;
    ShareOutbox outbox;
    current.set_difficulty(1e15);
    current.publish_job(bench_job(), 1);
    Miner miner(current, outbox, MinerSettings{engine, threads, {}});
    std::thread worker([&] { miner.run(); });
    const Rates rates = sample_rates(state, [&] { return miner.hashes_done(); });
    current.stop();
    worker.join();
    std::cout.rdbuf(terminal);
    const auto scanned = scan_rates.find({engine, threads});
    if (scanned != scan_rates.end() && scanned->second.wall > 0) {
        state.counters["x_scan"] = rates.wall / scanned->second.wall;
        state.counters["x_scan_cpu"] = rates.cpu / scanned->second.cpu;
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const ScanEngine* engine : all_scan_engines()) {
        if (!engine->cpu_supported())
            continue;
        for (unsigned threads : {1u, 2u}) {
            const std::string suffix = std::string(engine->name) + ":" + std::to_string(engine->shape) + "/threads:" + std::to_string(threads);
            // Scan first: the mining run reports its rate against it.
            benchmark::RegisterBenchmark(("scan/" + suffix).c_str(), plain_scan, engine, threads)
                ->UseRealTime()
                ->MinTime(3);
            benchmark::RegisterBenchmark(("mine/" + suffix).c_str(), mining_loop, engine, threads)
                ->UseRealTime()
                ->MinTime(3);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

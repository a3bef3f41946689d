// Palvoren: a CPU miner for the Bitcoin proof of work over Stratum v1.
//
// Start-up, in order: read the options, list the connection parameters, hash
// two known headers as a self-test, pick the hashing engine, then connect,
// subscribe and authorize, start the mining thread and hand the main thread
// to the network loop, which never returns.
//
// A bad option makes main return 1; a configuration error or a failed self-test aborts.

#include <cassert>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "bitcoin_block_header.h"
#include "command_line.h"
#include "log_text.h"
#include "miner.h"
#include "nonce_scanner.h"
#include "scan_engine.h"
#include "stratum_client.h"

namespace {

using stratum_v1::StratumClient;

unsigned online_cores() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? unsigned(cores) : 1;
}

unsigned hashing_threads(const MinerOptions& options) {
    return options.threads == 0 ? online_cores() : options.threads;
}

// The fastest engine that this CPU runs and that agrees with the reference
// hash, or the one the user forced; nothing mines with an engine that failed
// its check.
const ScanEngine& choose_engine(const MinerOptions& options) {
    std::string error;
    const ScanEngine& engine = select_scan_engine(options.engine, error);
    if (!error.empty()) {
        log_line(std::cerr, "Cannot use a hashing engine: " + error);
        std::exit(1);
    }
    return engine;
}

void print_engine(const ScanEngine& engine, unsigned threads) {
    log_line(std::cout, std::string("Hashing engine: ") + engine.name + ", " + std::to_string(threads) +
                            (threads == 1 ? " thread" : " threads"));
}

MinerSettings miner_settings(const MinerOptions& options, const ScanEngine& engine) {
    MinerSettings settings;
    settings.engine = &engine;
    settings.threads = hashing_threads(options);
    settings.stats_interval = std::chrono::milliseconds(int64_t(options.stats_interval_seconds * 1000));
    return settings;
}

// Connect and start the session (a failure here is the client's to recover
// from), start the mining thread and run the network loop. The two threads
// share only the current work and the share outbox; the loop never returns,
// so both live for good.
[[noreturn]] void run_pool_miner(const MinerOptions& options, const MinerSettings& settings) {
    log_line(std::cout, "Connecting to mining pool " + options.pool_address);
    CurrentWork work;
    ShareOutbox outbox;
    PoolRotation pools(options.pools, options.failover_after, std::chrono::seconds(int64_t(options.failback_seconds)));
    StratumClient client(options.worker_name, options.worker_password, work, outbox,
                         {options.suggested_difficulty, options.version_rolling, options.extranonce_subscribe});
    client.set_pool_timeout(std::chrono::milliseconds(int64_t(options.pool_timeout_seconds * 1000)));
    client.use_pools(pools, options.connection_settings());
    client.open_session();
    std::thread miner([&work, &outbox, settings] { Miner(work, outbox, settings).run(); });
    client.spin_forever();
}

// Hashes a built-in job for the given time with no pool and no network, and
// prints the engine's name and the hash rate.
void run_benchmark(const ScanEngine& engine, unsigned threads, double seconds) {
    using Clock = std::chrono::steady_clock;
    ScanJob job;
    prepare_scan_job(BitcoinBlockHeader::GenesisBlock().header_bytes(), job);
    // Only an all-zero hash meets a zero target: no share interrupts the run.
    const uint32_t target[8] = {};
    NonceScanner scanner(engine, threads);

    const uint32_t chunk = 1u << 20;
    uint64_t hashes = 0;
    uint32_t first = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        hashes += scanner.scan(job, target, first, chunk).tested;
        first += chunk;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::ostringstream line;
    line << "[benchmark] engine " << engine.name << ", " << threads << " thread(s): " << double(hashes) / elapsed
         << " H/s (" << hashes << " hashes in " << elapsed << " s)";
    log_line(std::cout, line.str());
}

[[noreturn]] void run_after_self_test(const MinerOptions& options) {
    const ScanEngine& engine = choose_engine(options);
    const MinerSettings settings = miner_settings(options, engine);
    print_engine(engine, settings.threads);
    if (options.benchmark_seconds > 0) {
        run_benchmark(engine, settings.threads, options.benchmark_seconds);
        std::exit(0);
    }
    run_pool_miner(options, settings);
}

}  // namespace

int main(int argc, char** argv) {
    MinerOptions options;
    if (const std::optional<int> exit_status = parse_command_line(argc, argv, options))
        return *exit_status;
    if (options.benchmark_seconds == 0)
        print_connection_parameters(options);

    // Self-test: two known headers must hash to their known values.
    log_line(std::cout, "TEST");
    const BitcoinBlockHeader h1 = BitcoinBlockHeader::GenesisBlock();
    assert(h1.hash() == "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");
    log_line(std::cout, h1.hash());

    BitcoinBlockHeader h2;
    h2.set_version(0x20000000);
    h2.set_prev_block("000000000029b6437babf906ae1ac0c1b30b6ae97a83bb80c79f9b5cf1650a73");
    h2.set_merkle_root("c8171521630dbb68165b3524538ebb17dcc0f942b33b5bd19fe58b1dd6c26931");
    h2.set_ntime(1713725552);
    h2.set_nbits(422451157);
    h2.set_nonce(83899);

    assert(h2.hash() == "8e347681059365e8d00f0903f1399d2bb92c3b4e9f28edb0aaa4def03c36e223");
    log_line(std::cout, h2.hash());
    log_line(std::cout, "END TEST");

    run_after_self_test(options);
}

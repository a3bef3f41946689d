// Palvoren, a CPU miner for Bitcoin: options, self-test, engine, then the pool (or node) session and the miner.
// A bad option returns 1; a configuration error or a failed self-test aborts; a stop by signal returns 0.
// The engine and its shape come from a short trial at start, or from the one remembered (app/engine_setup).

#include <cassert>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include "app/command_line.h"
#include "app/engine_setup.h"
#include "app/mining_run.h"
#include "app/pool_check_run.h"
#include "app/solo_miner.h"
#include "base/log_text.h"
#include "chain/bitcoin_block_header.h"
#include "crypto/engine_trial.h"
#include "crypto/scan_engine.h"
#include "stratum/pool_rotation.h"
#include "stratum/stratum_client.h"
#include "work/current_work.h"
#include "work/miner.h"
#include "work/nonce_scanner.h"
#include "work/share_outbox.h"

namespace {


unsigned hashing_threads(const MinerOptions& options) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return options.threads != 0 ? options.threads : cores > 0 ? unsigned(cores) : 1;
}

MinerSettings miner_settings(const MinerOptions& options, const ScanEngine& engine) {
    MinerSettings settings;
    settings.engine = &engine;
    settings.sha_unit_limit = sha_unit_limit(engine);
    settings.threads = hashing_threads(options);
    settings.stats_interval = std::chrono::milliseconds(int64_t(options.stats_interval_seconds * 1000));
    settings.priority = options.priority;
    return settings;
}

// A pool's client is a network side like a node's session.
using PoolSide = ClientSide<PoolClient, &PoolClient::send_last_shares>;

// The network loop over the pool list. A failed connect is the loop's to
// recover from: the loop's first turn connects, so nothing here waits on a
// pool.
std::unique_ptr<NetworkSide> pool_side(const MinerOptions& options, PoolRotation& pools, CurrentWork& work,
                                       ShareOutbox& outbox, RunControl& run) {
    std::unique_ptr<PoolClient> client(new PoolClient(
        work, outbox, {options.suggested_difficulty, options.version_rolling, options.extranonce_subscribe}));
    client->set_pool_timeout(std::chrono::milliseconds(int64_t(options.pool_timeout_seconds * 1000)));
    client->report_to(run.console(), run.stats(), run.stop());
    client->use_pools(pools, options.connection_settings());
    return std::make_unique<PoolSide>(std::move(client));
}

// The pool list lives for the whole run, past the network side that rotates
// through it.
int run_pool_miner(const MinerOptions& options, MinerSettings settings, const Console& console) {
    PoolRotation pools(options.pools, options.failover_after, std::chrono::seconds(int64_t(options.failback_seconds)));
    return run_mining(options, settings, console, MiningMode::pool, "Connecting to mining pool " + options.pool_address,
                      [&options, &pools](CurrentWork& work, ShareOutbox& outbox, RunControl& run) {
                          return pool_side(options, pools, work, outbox, run);
                      });
}

// Hashes a built-in job for the given time with no pool and no network, and
// prints the engine's name and the hash rate.
// The rate is wall-clock time, so it drops when the machine is busy; the
// list of shapes before it is timed by processor time and does not.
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

// After the self-test: the engine and shape (timed, or remembered from an
// earlier start), then the benchmark, or mining solo or at the pools. The
// engine is chosen before anything connects, so a miner that cannot hash
// ends before it opens a socket; --benchmark lists every shape first, then
// hashes with the chosen one as mining would.
int run_after_self_test(const MinerOptions& options, const Console& console) {
    const RememberedSelection chosen = choose_engine(options, console);
    const ScanEngine& engine = *chosen.selection.engine;
    const MinerSettings settings = miner_settings(options, engine);
    console.event(engine_line(chosen, settings.threads));
    if (options.benchmark_seconds > 0) {
        list_engine_rates(chosen);
        run_benchmark(engine, settings.threads, options.benchmark_seconds);
        std::exit(0);
    }
    if (options.solo())
        return run_solo_miner(options, settings, console);
    return run_pool_miner(options, settings, console);
}

}  // namespace

int main(int argc, char** argv) {
    MinerOptions options;
    if (const std::optional<int> exit_status = parse_command_line(argc, argv, options))
        return *exit_status;
    const Console console = Console::for_standard_streams(options.quiet || options.check_pool);
    if (options.benchmark_seconds == 0 && !options.quiet && !options.check_pool)
        print_connection_parameters(options);
    // Self-test: two known headers must hash to their known values.
    console.verbose("TEST");
    const BitcoinBlockHeader h1 = BitcoinBlockHeader::GenesisBlock();
    assert(h1.hash() == "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");
    console.verbose(h1.hash());

    BitcoinBlockHeader h2;
    h2.set_version(0x20000000);
    h2.set_prev_block("000000000029b6437babf906ae1ac0c1b30b6ae97a83bb80c79f9b5cf1650a73");
    h2.set_merkle_root("c8171521630dbb68165b3524538ebb17dcc0f942b33b5bd19fe58b1dd6c26931");
    h2.set_ntime(1713725552);
    h2.set_nbits(422451157);
    h2.set_nonce(83899);

    assert(h2.hash() == "8e347681059365e8d00f0903f1399d2bb92c3b4e9f28edb0aaa4def03c36e223");
    console.verbose(h2.hash());
    console.verbose("END TEST");

    return options.check_pool ? run_pool_check(options) : run_after_self_test(options, console);
}

// Palvoren, a CPU miner for Bitcoin: options, self-test, engine, then the pool (or node) session and the miner.
// A bad option returns 1; a configuration error or a failed self-test aborts; a stop by signal returns 0.

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include "app/command_line.h"
#include "app/engine_memory.h"
#include "app/mining_run.h"
#include "app/solo_miner.h"
#include "app/state_directory.h"
#include "base/log_text.h"
#include "base/version.h"
#include "chain/bitcoin_block_header.h"
#include "crypto/cpu_features.h"
#include "crypto/engine_trial.h"
#include "crypto/scan_engine.h"
#include "stratum/pool_rotation.h"
#include "stratum/stratum_client.h"
#include "work/miner.h"
#include "work/nonce_scanner.h"

namespace {

using stratum_v1::StratumClient;

unsigned hashing_threads(const MinerOptions& options) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return options.threads != 0 ? options.threads : cores > 0 ? unsigned(cores) : 1;
}

// The trial of every shape and its self-checks stay under 300 ms.
constexpr std::chrono::milliseconds trial_budget(150);

// The state folder when there is one, made if it is missing; the miner's
// run reports any trouble with it later, so here it is quietly left out.
std::optional<EngineMemory> engine_memory(const MinerOptions& options) {
    std::string problem;
    const std::optional<std::filesystem::path> folder =
        state_directory_path(options.state_dir, StateEnvironment::from_process(), problem);
    if (!folder)
        return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_directory(*folder, error)) {
        if (!std::filesystem::create_directories(*folder, error))
            return std::nullopt;
        std::filesystem::permissions(*folder, std::filesystem::perms::owner_all, error);
    }
    return EngineMemory(*folder);
}

// The fastest engine and shape on this CPU that agrees with the reference
// hash, among those the user allowed; nothing mines with an engine that
// failed its check.
RememberedSelection choose_engine(const MinerOptions& options, const Console& console) {
    RememberedSelection chosen = select_remembered_engine(options.engine, engine_memory(options), cpu_model_name(),
                                                          palvoren_version, trial_budget);
    if (!chosen.notice.empty())
        console.error(chosen.notice);
    if (chosen.selection.engine == nullptr) {
        log_line(std::cerr, "Cannot use a hashing engine: " + chosen.selection.error);
        std::exit(1);
    }
    return chosen;
}

std::string engine_line(const RememberedSelection& chosen, unsigned threads) {
    std::string line = "Hashing engine: " + scan_engine_label(*chosen.selection.engine);
    if (chosen.remembered)
        line += " (remembered from an earlier trial)";
    else if (!chosen.selection.trial.rates.empty())
        line += " (fastest of " + std::to_string(chosen.selection.trial.rates.size()) + " tried)";
    return line + ", " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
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

// The pool list and the network loop over it; a failed connect is the
// loop's to recover from.
class PoolSide : public NetworkSide {
public:
    PoolSide(const MinerOptions& options, CurrentWork& work, ShareOutbox& outbox, RunControl& run)
        : _pools(options.pools, options.failover_after, std::chrono::seconds(int64_t(options.failback_seconds))),
          _client(work, outbox,
                  {options.suggested_difficulty, options.version_rolling, options.extranonce_subscribe}) {
        _client.set_pool_timeout(std::chrono::milliseconds(int64_t(options.pool_timeout_seconds * 1000)));
        _client.report_to(run.console(), run.stats(), run.stop());
        // The loop's first turn connects: nothing here waits on a pool.
        _client.use_pools(_pools, options.connection_settings());
    }

    void run() override { _client.run(); }
    void send_last_finds(std::chrono::seconds limit) override { _client.send_last_shares(limit); }

private:
    PoolRotation _pools;
    StratumClient _client;
};

int run_pool_miner(const MinerOptions& options, MinerSettings settings, const Console& console) {
    return run_mining(options, settings, console, MiningMode::pool, "Connecting to mining pool " + options.pool_address,
                      [&options](CurrentWork& work, ShareOutbox& outbox, RunControl& run) {
                          return std::make_unique<PoolSide>(options, work, outbox, run);
                      });
}

std::string million_text(double rate) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << rate / 1e6 << " M/s";
    return text.str();
}

std::string fraction_text(double fraction) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << fraction << "x";
    return text.str();
}

// Every engine and shape this CPU runs, each timed on one thread as the
// start-up trial does but for longer, and the chosen one against this
// core's SHA unit. The unit's limit is measured between the rounds and its
// best taken, like the engines', so both see the same moments of the
// machine.
void list_engine_rates(const ScanEngine& chosen) {
    constexpr int rounds = 8;
    std::string error;
    std::vector<const ScanEngine*> engines = scan_engine_candidates("", error);
    std::erase_if(engines, [](const ScanEngine* engine) { return !scan_engine_self_check(*engine); });
    std::vector<double> best(engines.size(), 0);
    double sha_limit = 0;
    for (int round = 0; round < rounds; ++round) {
        const EngineTrial timing = time_scan_engines(engines, std::chrono::milliseconds(250));
        for (size_t i = 0; i < timing.rates.size(); ++i)
            best[i] = std::max(best[i], timing.rates[i].nonces_per_second);
        sha_limit = std::max(sha_limit, sha_unit_limit(chosen));
    }
    double chosen_rate = 0;
    for (size_t i = 0; i < engines.size(); ++i) {
        log_line(std::cout, "[benchmark] " + scan_engine_label(*engines[i]) + ": " + million_text(best[i]) +
                                " on one thread");
        if (engines[i] == &chosen)
            chosen_rate = best[i];
    }
    if (sha_limit > 0 && chosen_rate > 0)
        log_line(std::cout, "[benchmark] chosen " + scan_engine_label(chosen) + ": " + million_text(chosen_rate) +
                                " = " + fraction_text(chosen_rate / sha_limit) +
                                " of this core's SHA unit limit (" + million_text(sha_limit) + ")");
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

int run_after_self_test(const MinerOptions& options, const Console& console) {
    const auto choice_start = std::chrono::steady_clock::now();
    const RememberedSelection chosen = choose_engine(options, console);
    const auto choice_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - choice_start);
    const ScanEngine& engine = *chosen.selection.engine;
    const MinerSettings settings = miner_settings(options, engine);
    console.event(engine_line(chosen, settings.threads));
    if (options.benchmark_seconds > 0) {
        if (!chosen.selection.trial.rates.empty())
            log_line(std::cout, "[benchmark] start-up trial: " + std::to_string(chosen.selection.trial.rates.size()) +
                                    " shapes timed in " +
                                    std::to_string(int(chosen.selection.trial.seconds * 1000 + 0.5)) + " ms (" +
                                    std::to_string(choice_ms.count()) + " ms with their self-checks)");
        list_engine_rates(engine);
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
    const Console console = Console::for_standard_streams(options.quiet);
    if (options.benchmark_seconds == 0 && !options.quiet)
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

    return run_after_self_test(options, console);
}

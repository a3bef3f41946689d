/*
 * Runs the pool check on the calling thread, from engine choice to exit status. The miner is
 * created and given time to measure before the settings are built, because the suggested
 * difficulty is derived from its hash rate. PoolCheck and the driver then share one start time,
 * and the network loop runs passes until the check says it is done. The report is built once, and
 * both the output and the exit status come from it.
 */
#include "app/pool_check_run.h"

#include <unistd.h>

#include <cmath>
#include <iostream>

#include "app/check_miner.h"
#include "app/pool_check.h"
#include "app/pool_check_driver.h"
#include "app/pool_check_report.h"
#include "base/log_text.h"
#include "base/shutdown.h"
#include "crypto/engine_trial.h"
#include "net/network_loop.h"

namespace {

constexpr auto engine_trial_budget = std::chrono::milliseconds(300);
// The idle measurement the miner starts with, and a little more.
constexpr auto first_rate_wait = std::chrono::milliseconds(600);
constexpr double hashes_per_difficulty = 4294967296.0;
// Without --suggest-difficulty: about this many shares in the time checked.
constexpr double wanted_shares = 10;

unsigned hashing_threads(const MinerOptions& options) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // Zero threads in the options means one for each online core, or a single one when sysconf
    // fails with -1.
    return options.threads != 0 ? options.threads : cores > 0 ? unsigned(cores) : 1;
}

// Three significant digits, so the value sent reads as it is printed.
double rounded(double value) {
    // 1234.5 has scale 0.1 and gives 1230; 0.01234 has scale 10000 and gives 0.0123. The value
    // must be above zero for the logarithm.
    const double scale = std::pow(10.0, 2 - std::floor(std::log10(value)));
    return std::round(value * scale) / scale;
}

double suggestion(const MinerOptions& options, double hashrate) {
    if (options.suggested_difficulty)
        return *options.suggested_difficulty;
    if (hashrate <= 0)
        return 0;
    // At 1 MH/s for 60 s: 6e7 hashes / 10 shares / 2^32 is about 0.0014.
    return rounded(hashrate * double(options.check_seconds) / wanted_shares / hashes_per_difficulty);
}

PoolCheckTarget target_of(const MinerOptions& options) {
    // Needs at least one pool, since front() on an empty container is undefined.
    const PoolEntry& pool = options.pools.front();
    return {pool.url, pool.user, pool.password, options.connection_settings()};
}

}  // namespace

int run_pool_check(const MinerOptions& options) {
    // Before any thread starts, so that every thread leaves the signals to it.
    StopRequest stop;
    // With --json the watcher writes to standard error, so standard output holds nothing but the
    // document.
    SignalWatcher signals(stop, {}, options.check_json ? std::cerr : std::cout);
    const EngineSelection engine = select_scan_engine(options.engine, engine_trial_budget);
    if (!engine.engine) {
        log_line(std::cerr, engine.error);
        return 1;
    }
    CheckMiner miner(*engine.engine, hashing_threads(options));
    // Job details are not part of the report.
    const Console job_console(std::cerr, std::cerr, true, false);
    stop.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(first_rate_wait));

    PoolCheckSettings settings;
    settings.check_seconds = std::chrono::seconds(options.check_seconds);
    settings.strict = options.check_strict;
    settings.hashrate = miner.hashrate();
    settings.suggested_difficulty = suggestion(options, settings.hashrate);
    const CheckClock::time_point start = CheckClock::now();
    PoolCheck check(settings, start);
    PoolCheckDriver driver(target_of(options), check, miner, job_console, start);
    const NetworkLoop loop;
    while (!check.done()) {
        loop.pass(driver, CheckClock::time_point::max(), &stop);
        // A stop doesn't leave the loop directly: the check is told, and done() still decides when
        // to end.
        if (stop.requested())
            check.observe(ObsStop{}, CheckClock::now());
    }
    miner.assign(std::nullopt);
    // Read again because the rate in the settings dates from before any pool work.
    check.set_hashrate(miner.hashrate());

    const nlohmann::json report = pool_check_json(check);
    if (options.check_json)
        std::cout << report.dump(2) << std::endl;
    else
        std::cout << pool_check_text(report) << std::flush;
    return pool_check_exit_status(report);
}

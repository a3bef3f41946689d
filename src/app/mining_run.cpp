/*
 * Runs one mining session from start to exit status. The work and the outbox live on this
 * function's stack and the hashing thread refers to them, so it is joined before they go.
 */
#include "app/mining_run.h"

#include <thread>

int run_mining(const MinerOptions& options, MinerSettings settings, const Console& console, MiningMode mode,
               const std::string& opening_line, const MakeNetworkSide& make_side) {
    RunControl run(console, options, settings.engine->name, settings.threads, mode);
    run.stats().set_engine_shape(settings.engine->shape, settings.sha_unit_limit);
    if (!options.api_host.empty() && !run.start_api(options))
        return 1;
    run.report_mining(settings);
    console.event(opening_line);
    CurrentWork work;
    ShareOutbox outbox;
    const std::unique_ptr<NetworkSide> side = make_side(work, outbox, run);
    // The mining thread shares only the work and the outbox with the network side.
    std::thread miner([&work, &outbox, settings] { Miner(work, outbox, settings).run(); });
    side->run();
    // The order matters: the stop lets the hashing thread end, and after the join no more finds
    // can reach the outbox, so the last send misses none.
    work.stop();
    miner.join();
    side->send_last_finds(std::chrono::seconds(1));
    run.finish();
    return 0;
}
